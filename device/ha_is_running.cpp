#include "kova_ha.h"
#include "qlibc_file.h"

extern "C" int KOVAHAIsRunning(void)
{
    if (QLIBCFileIsRegular(KOVA_HA_RUNNING_MARKER)) return 1;
    if (QLIBCFileIsRegular(KOVA_HA_NOT_RUNNING_MARKER)) return 0;
    if (QLIBCFileCheckKeyValue("/etc.defaults/kovainfo.conf", "support_ha", "yes") == 1 &&
        QLIBCFileCheckKeyValue("/etc/kovainfo.conf", "runha", "yes") == 1)
        return 1;
    // Later calls, in this process and others, answer from the marker.
    QLIBCFileTouch(KOVA_HA_NOT_RUNNING_MARKER);
    return 0;
}

extern "C" int KOVAHAIsActive(void)
{
    return KOVAHAIsRunning() == 1 && QLIBCFileIsRegular(KOVA_HA_ROLE_ACTIVE_MARKER) ? 1 : 0;
}
