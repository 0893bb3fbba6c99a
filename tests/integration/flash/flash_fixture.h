#pragma once

#include <QJsonObject>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace tarvik::testing {

// A directory of its own for one test, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return root; }
    std::filesystem::path operator/(const std::string& name) const { return root / name; }

private:
    std::filesystem::path root;
};

void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readFile(const std::filesystem::path& path);

// Firmware bytes that differ from test to test but not from run to run.
std::string firmware(std::size_t size, std::uint8_t seed);

// Builds a package with tarvik-pack and the test key: `linkArgs` is {"--hid", "1234:5678"} or
// {"--serial", "115200"}; `extra` adds options such as --password. Empty on failure.
std::optional<std::filesystem::path> makePackage(const TempDir& dir, const std::string& name,
                                                 const std::vector<std::string>& linkArgs,
                                                 const std::vector<std::string>& extra = {},
                                                 std::size_t size = 3000);

// Runs tarvik-flash with the test key (unless `args` names one), on the simulated platform
// unless `environment` sets TARVIK_PLATFORM, with the settings kept under `dir`.
ChildResult runFlash(const TempDir& dir, std::vector<std::string> args,
                     std::map<std::string, std::string> environment = {}, ChildOptions options = {});
// The same, started and left running.
std::vector<std::string> flashCommand(std::vector<std::string> args);
ChildOptions flashOptions(const TempDir& dir, std::map<std::string, std::string> environment);

std::vector<std::string> lines(const std::string& text);
// Every line of `text` as a JSON object; empty when one of them is not.
std::optional<std::vector<QJsonObject>> jsonLines(const std::string& text);

inline const std::vector<std::string> kHid{"--hid", "1234:5678"};
inline const std::vector<std::string> kSerial{"--serial", "115200"};

}  // namespace tarvik::testing
