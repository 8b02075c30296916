#include "kova_ha.h"
#include "qlibc_entry.h"
#include "qlibc_file.h"

// The markers are believed only when they are ours: anyone may create a name
// in /tmp, and these decide whether the pre-check runs at all.
extern "C" int KOVAHAIsRunning(void)
{
    if (QLIBCFileIsOwn(KOVA_HA_RUNNING_MARKER)) return 1;
    if (QLIBCFileIsOwn(KOVA_HA_NOT_RUNNING_MARKER)) return 0;
    if (QLIBCFileCheckKeyValue("/etc.defaults/kovainfo.conf", "support_ha", "yes") == 1 &&
        QLIBCFileCheckKeyValue("/etc/kovainfo.conf", "runha", "yes") == 1)
        return 1;
    // Later calls, in this process and others, answer from the marker; an
    // entry of someone else's at its name is replaced by ours.
    QLIBCMarkerSet(KOVA_HA_NOT_RUNNING_MARKER);
    return 0;
}

extern "C" int KOVAHAIsActive(void)
{
    return KOVAHAIsRunning() == 1 && QLIBCFileIsOwn(KOVA_HA_ROLE_ACTIVE_MARKER) ? 1 : 0;
}
