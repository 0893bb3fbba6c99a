/*
 * Delivers the simulated world's device changes to a callback on a thread of its own. Start
 * registers a MonitorSink with the WorldCore under the core's mutex, and the thread then pops the
 * sink's queue one change at a time. Stop marks the sink stopped, wakes the thread and joins or
 * detaches it. A monitor starts only once until it is stopped.
 */
#include "sim/sim_device_monitor.h"

#include <thread>
#include <utility>

#include "sim/world_core.h"

namespace tarvik::sim {
namespace {

class SimDeviceMonitor final : public DeviceMonitor {
public:
    explicit SimDeviceMonitor(std::shared_ptr<WorldCore> coreIn) : core(std::move(coreIn)) {}
    ~SimDeviceMonitor() override { Stop(); }

    bool Start(Callback callback) override {
        if (sink || !callback) {
            return false;
        }
        sink = std::make_shared<MonitorSink>();
        {
            std::lock_guard lock(core->m);
            core->monitors.push_back(sink);
        }
        // The thread holds its own shared_ptr to the sink, so the sink outlives the monitor's
        // reset copy when the thread is detached.
        thread = std::thread([sinkIn = sink, callbackIn = std::move(callback)] {
            std::unique_lock lock(sinkIn->m);
            while (true) {
                sinkIn->wake.wait(lock, [&] { return sinkIn->stopped || !sinkIn->queue.empty(); });
                // The stop flag is checked before the queue, so changes still queued when Stop
                // runs are never delivered.
                if (sinkIn->stopped) {
                    return;
                }
                DeviceChange change = std::move(sinkIn->queue.front());
                sinkIn->queue.pop_front();
                // The sink's lock is released around the callback so that a callback calling Stop,
                // which takes the same mutex, does not deadlock.
                lock.unlock();
                callbackIn(change);
                lock.lock();
            }
        });
        return true;
    }

    void Stop() override {
        if (!sink) {
            return;
        }
        {
            std::lock_guard lock(sink->m);
            sink->stopped = true;
        }
        sink->wake.notify_all();
        // Stopped from its own callback: the thread ends once the callback returns, and it holds
        // the sink itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
        sink.reset();
    }

private:
    std::shared_ptr<WorldCore> core;
    std::shared_ptr<MonitorSink> sink;
    std::thread thread;
};

}  // namespace

std::unique_ptr<DeviceMonitor> makeSimDeviceMonitor(std::shared_ptr<WorldCore> core) {
    return std::make_unique<SimDeviceMonitor>(std::move(core));
}

}  // namespace tarvik::sim
