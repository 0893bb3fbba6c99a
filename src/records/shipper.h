#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "records/store.h"

namespace tarvik::records {

// Sends the complete lines of a log to a store from a thread of its own, so an upgrade never
// waits for the database: the log is the spool, and whatever the database has not taken stays
// there. While the database cannot be reached it tries again after a growing pause, and says so
// once per outage, and once when it has caught up.
class Shipper {
public:
    using Say = std::function<void(const std::string&)>;

    Shipper(std::string url, std::filesystem::path log, std::string station, StoreOptions options, Say say);
    ~Shipper();
    Shipper(const Shipper&) = delete;
    Shipper& operator=(const Shipper&) = delete;

    // A line is on the disk: send it soon.
    void poke();
    // Keeps sending for up to `drain`, then stops. Returns how many complete lines of the log the
    // store has not taken (0: every one is there).
    std::size_t finish(std::chrono::seconds drain);

    // The pause after the n-th failure in a row.
    static std::chrono::milliseconds backOff(unsigned failures);

private:
    void loop();
    // One attempt: true when the store has every complete line.
    bool shipOnce(std::string& reason);
    std::size_t linesWaiting() const;

    const std::string url;
    const std::filesystem::path log;
    const std::string station;
    const StoreOptions options;
    const Say say;

    std::mutex mutex;
    std::condition_variable wake;
    bool poked = false;
    bool stopping = false;
    bool draining = false;  // finish() waits: try again soon, whatever the pause was
    bool caughtUp = false;
    std::uint64_t shippedTo = 0;  // the cursor after the last pass that reached the store

    std::unique_ptr<Store> store;  // the thread's own
    std::thread thread;
};

}  // namespace tarvik::records
