#include <stdint.h>
#include <string.h>

#include "qlibc_conf.h"
#include "qlibc_file.h"

namespace {

// Value and read mark per flag; the mark goes up before the read, so a
// failed read stays false for the rest of the process.
struct CachedFlag {
    int32_t value;
    int32_t read;
};
CachedFlag gUsbpod, gSupportRaid, gSupportUart2;

}  // namespace

extern "C" int QLIBCConfIsUsbpod(void)
{
    if (!gUsbpod.read) {
        gUsbpod.read = 1;
        gUsbpod.value = QLIBCConfKeyIsYes("usbpod");
    }
    return gUsbpod.value;
}

extern "C" int QLIBCConfSupportRaid(void)
{
    if (!gSupportRaid.read) {
        gSupportRaid.read = 1;
        gSupportRaid.value = QLIBCConfKeyIsYes("supportraid");
    }
    return gSupportRaid.value;
}

extern "C" int QLIBCConfSupportUart2(void)
{
    if (!gSupportUart2.read) {
        gSupportUart2.read = 1;
        char szValue[512] = {};
        if (QLIBCFileGetKeyValue(QLIBC_CONF_DEFAULTS_FILE, "supportuart2", szValue, sizeof szValue, 0) >= 1 &&
            strcmp(szValue, "yes") == 0)
            gSupportUart2.value = 1;
    }
    return gSupportUart2.value;
}
