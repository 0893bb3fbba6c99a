#pragma once

#include "app/strings.h"
#include "ui/tarvik_dlg.h"

namespace tarvik {

// What the program gives its main dialog: the package and the key file beside the executable,
// the executable itself for the language restart, both device objects' links to close, and the
// demo devices when it runs on the simulated platform (TARVIK_PLATFORM=sim, with
// TARVIK_SIM_DEVICES and TARVIK_SIM_FAULT as the command-line tool reads them). Needs a
// QCoreApplication.
DialogSetup programDialogSetup(Language language);

}  // namespace tarvik
