// Driver actions for the BIOS image staging and its rollback, run in the
// working directory the test chose ("chdir DIR" first).
#include <string>

#include "driver_actions.h"
#include "boot/bios.h"

namespace {

using hvxdriver::print;

// The record of the driver's last staging, as a caller keeps it.
UPDTBiosStaging staging{};

int act(char **argv, int, int i)
{
    std::string a = argv[i];
    if (a == "biosupgrade") return print(a, UPDTBiosUpgrade(&staging)), 1;
    if (a == "biosbegun") return print(a, staging.bBegun), 1;
    if (a == "biosentry") return print(a, UPDTBiosUpgradeEntry()), 1;
    if (a == "biosrollback") return print(a, UPDTBiosRollBack()), 1;
    return 0;
}

const bool registered = hvxdriver::addActions(act);

}  // namespace
