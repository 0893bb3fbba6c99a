// The cost of loading a 16 MiB package: finding it, reading it whole, deciphering it in place and
// parsing it into the package record, as the window does at start.
//
//   package_load_bench make DIR   writes the package (bench.gini) into DIR
//   package_load_bench once DIR   loads it once and checks it: run under callgrind with
//                                 --toggle-collect='tarvik::loadPackage(*' for instructions per byte
//   package_load_bench time DIR   prints the wall time of the load against reading the same file

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "package/package.h"
#include "package/tea.h"
#include "package_writer.h"
#include "support/bench_support.h"

namespace tarvik::bench {
namespace {

constexpr std::size_t kPackageBytes = 16 * 1024 * 1024;
constexpr int kRepetitions = 15;
const char* const kFileName = "bench.gini";

// The benchmark's own key material; nothing else uses it.
InstallationKey benchKey() {
    InstallationKey key;
    key.packageKey = {0x03C1A2B4u, 0x9F00E17Du, 0x5A5AC3C3u, 0x81234567u};
    key.tailMask = {'b', 'c', 'h', 0, 0, 0, 0};
    return key;
}

// The package's plain content: a serial package whose image is one segment filling the rest of
// 16 MiB.
PackageInfo benchPackage() {
    PackageInfo info;
    info.title = u"Package load benchmark";
    info.linkMode = 1;
    info.serialBaudRate = 115200;
    const std::size_t header = pack::serializePackage(info).size();
    const std::size_t imageBytes = kPackageBytes - header;
    const std::size_t data = imageBytes - 8;
    info.image = {0x08, 0, 0, 0, static_cast<std::uint8_t>(data >> 24), static_cast<std::uint8_t>(data >> 16),
                  static_cast<std::uint8_t>(data >> 8), static_cast<std::uint8_t>(data)};
    info.image.reserve(imageBytes);
    std::uint32_t state = 0x2545F491;
    while (info.image.size() < imageBytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        info.image.push_back(static_cast<std::uint8_t>(state));
    }
    info.imageSize = static_cast<std::uint32_t>(data);
    std::uint32_t sum = 0;
    for (std::size_t i = 8; i < info.image.size(); ++i) {
        sum += info.image[i];
    }
    info.checksum = static_cast<std::uint16_t>(sum);
    return info;
}

bool make(const std::filesystem::path& directory) {
    const InstallationKey key = benchKey();
    std::vector<std::uint8_t> bytes = pack::serializePackage(benchPackage());
    tea::encipher(bytes, key.packageKey, key.tailMask);
    std::ofstream out(directory / kFileName, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Loads the package and compares it with what was written.
bool loadAndCheck(const std::filesystem::path& directory) {
    PackageInfo info;
    std::string error;
    if (!loadPackage(directory, benchKey(), info, &error)) {
        std::fprintf(stderr, "the package did not load: %s\n", error.c_str());
        return false;
    }
    const PackageInfo expected = benchPackage();
    if (info.image != expected.image || info.title != expected.title || info.checksum != expected.checksum) {
        std::fprintf(stderr, "the package loaded differs from the one written\n");
        return false;
    }
    return true;
}

// The least a program does to have the file's bytes in memory: one buffer of the file's size, not
// initialised, filled by read.
bool readWhole(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat status {};
    bool ok = ::fstat(fd, &status) == 0;
    const auto size = static_cast<std::size_t>(status.st_size);
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[size]);
    std::size_t done = 0;
    while (ok && done < size) {
        const ssize_t n = ::read(fd, buffer.get() + done, size - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ::close(fd);
    return ok;
}

int timeLoad(const std::filesystem::path& directory) {
    const std::string load = loadAverage();
    const std::filesystem::path file = directory / kFileName;
    const std::uintmax_t size = std::filesystem::file_size(file);
    // The first of each brings the file into the page cache and the allocator up to size.
    if (!readWhole(file) || !loadAndCheck(directory)) {
        return 1;
    }
    std::vector<double> readMs;
    std::vector<double> loadMs;
    const InstallationKey key = benchKey();
    for (int i = 0; i < kRepetitions; ++i) {
        Clock::time_point start = Clock::now();
        if (!readWhole(file)) {
            return 1;
        }
        readMs.push_back(toMicroseconds(Clock::now() - start) / 1000);
        PackageInfo info;
        start = Clock::now();
        if (!loadPackage(directory, key, info)) {
            return 1;
        }
        loadMs.push_back(toMicroseconds(Clock::now() - start) / 1000);
    }
    const double loaded = percentile(loadMs, 50);
    const double read = percentile(readMs, 50);
    printRow({"Package load, " + fixed(static_cast<double>(size) / (1 << 20), 1) +
                  " MiB (find, read, decipher, parse): wall time, median of " +
                  std::to_string(kRepetitions),
              fixed(loaded, 1) + " ms", "reading the same file into memory " + fixed(read, 1) + " ms",
              fixed(loaded / read, 2) + "x", "(reported)", ""});
    std::printf("- Package load wall time (load average before: %s): load min %.1f ms, max %.1f ms; reading min %.1f "
                "ms, max %.1f ms.\n",
                load.c_str(), percentile(loadMs, 0), percentile(loadMs, 100), percentile(readMs, 0),
                percentile(readMs, 100));
    return 0;
}

}  // namespace
}  // namespace tarvik::bench

int main(int argc, char** argv) {
    using namespace tarvik::bench;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s make|once|time DIR\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::filesystem::path directory = argv[2];
    if (mode == "make") {
        return make(directory) ? 0 : 1;
    }
    if (mode == "once") {
        return loadAndCheck(directory) ? 0 : 1;
    }
    if (mode == "time") {
        return timeLoad(directory);
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
