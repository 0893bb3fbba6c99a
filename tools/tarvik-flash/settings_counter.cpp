#include "settings_counter.h"

#include <cstdint>

#include "app/settings_store.h"

namespace tarvik::flash {
namespace {

// The window's settings live under the name of its executable, not under this tool's.
constexpr const char* kWindowApplication = "tarvik";

}  // namespace

bool countUpgradeInSettings() {
    SettingsStore store(kWindowApplication);
    const int stored = store.readInt(settings_key::kDownCount, settings_default::kDownCount);
    // A 32-bit counter, as the window keeps it: past the largest value it wraps.
    const int next = static_cast<int>(static_cast<std::uint32_t>(stored) + 1U);
    return store.writeInt(settings_key::kDownCount, next);
}

}  // namespace tarvik::flash
