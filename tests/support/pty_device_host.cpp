// Plays a simulated serial device, started in its boot loader, on the master side of a pty while a
// command runs, with a symbolic link to the pty's slave: a wine prefix's dosdevices/comN link makes
// it that prefix's COM port, so the Windows build's tests reach the device through the real
// Windows serial calls. Usage: tarvik-pty-device-host [--reactions FILE] LINK COMMAND [ARGUMENTS...]
// The exit status is the command's. With --reactions, FILE gets the device's view of the command's
// reaction time, in microseconds, one answer a line (see MasterSideDevice::reactions): the
// benchmarks compare the Linux and the Windows serial links with it.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "pty.h"

int main(int argc, char** argv) {
    std::string reactionsFile;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--reactions") == 0) {
        reactionsFile = argv[2];
        first = 3;
    }
    if (argc - first < 2) {
        std::fprintf(stderr, "usage: %s [--reactions FILE] LINK COMMAND [ARGUMENTS...]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path link = argv[first];
    tarvik::testing::Pty pty(tarvik::testing::Pty::Slave::HeldOpen);
    if (!pty.ok()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    tarvik::sim::SerialDeviceConfig config;
    config.startInBootLoader = true;
    tarvik::testing::MasterSideDevice device(pty, config);

    std::error_code error;
    std::filesystem::remove(link, error);
    std::filesystem::create_symlink(pty.slave(), link, error);
    if (error) {
        std::fprintf(stderr, "cannot link %s: %s\n", link.c_str(), error.message().c_str());
        return 1;
    }
    int status = 1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp(argv[first + 1], argv + first + 1);
        std::perror(argv[first + 1]);
        ::_exit(127);
    }
    if (child > 0) {
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    std::filesystem::remove(link, error);
    device.Stop();
    std::fprintf(stderr, "device: %u wake bytes, %u handshakes, %u speed changes, %u garbled bytes\n",
                 device.model().counters().wakeBytes, device.model().counters().handshakes,
                 device.model().counters().speedChanges, device.model().counters().garbledBytes);
    if (!reactionsFile.empty()) {
        std::ofstream out(reactionsFile);
        for (const auto reaction : device.reactions()) {
            out << std::chrono::duration_cast<std::chrono::microseconds>(reaction).count() << '\n';
        }
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", reactionsFile.c_str());
            return 1;
        }
    }
    if (child < 0) {
        return 1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
