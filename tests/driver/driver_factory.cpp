// Driver actions for the factory partition update.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "driver_actions.h"
#include "boot/factory.h"
#include "base/settings.h"

namespace {

using hvxdriver::print;

int act(char **argv, int argc, int i)
{
    std::string a = argv[i];
    auto has = [&](int n) { return i + n < argc; };
    if (a == "group" && has(1)) return bGroupUpdate = atoi(argv[i + 1]), print(a, bGroupUpdate), 2;
    if (a == "factorypatch") return print(a, KOVAFactoryDoPatch()), 1;
    if (a == "factoryverify" && has(1)) return print(a, KOVAFactoryVerifyPatch(atoi(argv[i + 1]))), 2;
    if (a == "factoryupgrade") {
        // Starts as 7 so the test sees that the call set it.
        int32_t giveUp = 7;
        int r = UPDTFactoryUpgrade(&giveUp);
        return print(a, std::to_string(r) + " " + std::to_string(giveUp)), 1;
    }
    if (a == "factoryupgradenull") return print(a, UPDTFactoryUpgrade(nullptr)), 1;
    return 0;
}

const bool registered = hvxdriver::addActions(act);

}  // namespace
