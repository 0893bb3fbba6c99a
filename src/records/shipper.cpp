/*
 * Runs a background thread that copies the log's complete lines into a store; poke wakes it, and
 * finish or the destructor stops it. One mutex and condition variable coordinate everything: poked
 * asks for a pass, caughtUp marks a pass that succeeded with no poke during it, draining shortens
 * retry pauses, and stopping ends the loop. Each pass opens the store if needed and calls
 * ingestLogFile. shippedTo keeps the last cursor reached, so linesWaiting can count what is still
 * only on disk.
 */
#include "records/shipper.h"

#include <algorithm>
#include <array>

#include "base/regular_file.h"
#include "records/log_ingest.h"

namespace tarvik::records {

// thread is declared last, so it starts only after every other member, the mutex and flags
// included, has been initialised.
Shipper::Shipper(std::string urlIn, std::filesystem::path logIn, std::string stationIn, StoreOptions optionsIn,
                 Say sayIn)
    : url(std::move(urlIn)),
      log(std::move(logIn)),
      station(std::move(stationIn)),
      options(optionsIn),
      say(std::move(sayIn)),
      thread([this] { loop(); }) {}

// stopping is set under the lock before the notify, so loop sees it in either of its waits. join
// then waits for a pass in progress to end; unshipped lines stay in the log.
Shipper::~Shipper() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

// shift is failures-1, capped at 6: failures 0 and 1 give 500 ms, 2 gives 1 s, 3 gives 2 s, 6
// gives 16 s, and 7 or more give 32 s, cut to 30 s. The cap also keeps 1u << shift small for huge
// counts.
std::chrono::milliseconds Shipper::backOff(unsigned failures) {
    // From half a second, doubling, to half a minute: a short outage ends quickly, a long one
    // costs the server little.
    const unsigned shift = std::min(failures == 0 ? 0u : failures - 1, 6u);
    return std::min(std::chrono::milliseconds(500) * (1u << shift), std::chrono::milliseconds(30000));
}

// Clearing caughtUp makes a waiting finish() hold out for a pass that starts after this poke.
void Shipper::poke() {
    {
        std::lock_guard lock(mutex);
        poked = true;
        caughtUp = false;
    }
    wake.notify_all();
}

// poked forces at least one more pass even when the loop was idle. draining wakes a loop that is
// backing off, because its predicate sees the change, and caps its next pauses at 1 s. The wait
// ends on a clean pass or at the deadline. The count is taken after join, when shippedTo no longer
// changes.
std::size_t Shipper::finish(std::chrono::seconds drain) {
    const auto deadline = std::chrono::steady_clock::now() + drain;
    {
        std::unique_lock lock(mutex);
        poked = true;
        draining = true;
        wake.notify_all();
        wake.wait_until(lock, deadline, [&] { return caughtUp && !poked; });
        stopping = true;
    }
    wake.notify_all();
    thread.join();
    return linesWaiting();
}

// The store is opened lazily and kept across passes; only the loop thread touches it.
bool Shipper::shipOnce(std::string& reason) {
    if (!store) {
        store = openStore(url, options, reason);
        if (!store) {
            return false;
        }
    }
    IngestCounts counts;
    if (!ingestLogFile(*store, log, station, counts, reason)) {
        // The connection may be broken halfway through a statement: start the next pass afresh.
        store.reset();
        return false;
    }
    std::lock_guard lock(mutex);
    shippedTo = counts.readTo;
    return true;
}

// Counts newline bytes at file offsets at or beyond shippedTo, that is, complete lines the store
// has not taken; a trailing line without a newline is not counted. It reads the whole file on
// every call, and an unopenable log counts as 0.
std::size_t Shipper::linesWaiting() const {
    files::RegularFile file;
    if (file.open(log, files::FileAccess::Read) != files::FileResult::Ok) {
        return 0;
    }
    std::size_t lines = 0;
    std::uint64_t at = 0;
    std::array<std::uint8_t, 1 << 16> chunk{};
    while (const auto count = file.read(chunk)) {
        if (*count == 0) {
            break;
        }
        for (std::size_t i = 0; i < *count; ++i, ++at) {
            if (chunk[i] == '\n' && at >= shippedTo) {
                ++lines;
            }
        }
    }
    return lines;
}

// With no failures the loop sleeps until poked or stopping; after a failure it retries after
// backOff without needing a poke. poked is cleared before the pass, so a poke during the pass
// causes another one. Each outage produces one message when it starts and one at the first success
// after it.
void Shipper::loop() {
    unsigned failures = 0;
    bool inOutage = false;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (failures == 0) {
                wake.wait(lock, [&] { return poked || stopping; });
            } else {
                // While the tool waits to exit, a second counts more than the server's rest.
                const bool drainingNow = draining;
                // drainingNow is a snapshot, so the predicate wakes early only when draining turns
                // on during this wait.
                wake.wait_for(lock, drainingNow ? std::min(backOff(failures), std::chrono::milliseconds(1000))
                                                : backOff(failures),
                              [&] { return stopping || (draining && !drainingNow); });
            }
            if (stopping) {
                return;
            }
            poked = false;
        }
        std::string reason;
        if (shipOnce(reason)) {
            failures = 0;
            if (inOutage) {
                inOutage = false;
                say("records: caught up");
            }
            std::lock_guard lock(mutex);
            // caughtUp holds only if no poke came during the pass; otherwise poked is still set
            // and the loop goes round again.
            caughtUp = !poked;
            wake.notify_all();
            continue;
        }
        ++failures;
        if (!inOutage) {
            inOutage = true;
            say("records: " + std::to_string(linesWaiting()) + " waiting, database unreachable: " + reason);
        }
    }
}

}  // namespace tarvik::records
