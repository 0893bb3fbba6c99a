#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::testing_links {

// Generous: only a hang reaches it.
inline constexpr std::chrono::seconds kHangDeadline{15};

// What a link delivered, in order, recorded from its threads and read from the test's.
class EventLog {
public:
    void Record(std::string event) {
        {
            const std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }

    std::vector<std::string> events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }

    // False only after the deadline.
    bool WaitForEvents(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kHangDeadline, [&] { return events_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

}  // namespace tarvik::testing_links
