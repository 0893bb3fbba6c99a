#pragma once

#include <filesystem>
#include <optional>

#include "dialog/strings.h"
#include "ui/tarvik_dlg.h"

namespace tarvik {

// The package a command line names: none for `tarvik`, the file for `tarvik PACKAGE` (made
// absolute, so the language restart finds it from anywhere). Empty (no value) for anything else,
// which is no command line the program takes.
struct ProgramArguments {
    std::optional<std::filesystem::path> packageFile;
};
std::optional<ProgramArguments> parseProgramArguments(int argc, const char* const* argv);

// What the program gives its main dialog: the given package or the one beside the executable,
// the key file beside that package or the executable,
// the executable itself for the language restart, both device objects' links to close, and the
// demo devices when it runs on the simulated platform (TARVIK_PLATFORM=sim, with
// TARVIK_SIM_DEVICES and TARVIK_SIM_FAULT as the command-line tool reads them). Needs a
// QCoreApplication.
DialogSetup programDialogSetup(Language language, const ProgramArguments& arguments);

}  // namespace tarvik
