#include <stdint.h>
#include <strings.h>

#include "qlibc_conf.h"
#include "qlibc_entry.h"
#include "qlibc_file.h"
#include "qlibc_internal.h"

namespace {

int32_t gDualHead = -1;  // not decided yet

constexpr const char *kDualMarker = "/tmp/.dualhead";
constexpr const char *kNotDualMarker = "/tmp/.not.dualhead";

int DecideFromDefaults(void)
{
    char szValue[512] = {};
    int rc = QLIBCFileGetKeyValue(QLIBC_CONF_DEFAULTS_FILE, "support_dual_head", szValue, sizeof szValue, 0);
    if (rc < 0) {
        // No marker: the marker speaks for every later process, so it must
        // not record a read that failed only now.
        QLIBC_LOG(LOG_DEBUG, "%s:%d QLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", "support_dual_head",
                  static_cast<unsigned>(QLIBCErrGet()), QLIBCErrGetFile(), QLIBCErrGetLine());
        return 0;
    }
    int dual = rc > 0 && strcasecmp(szValue, "yes") == 0;
    const char *szMarker = dual ? kDualMarker : kNotDualMarker;
    // Another user's entry at either name was not believed; it goes, and
    // the decision is left in a marker of ours.
    QLIBCEntryRemove(dual ? kNotDualMarker : kDualMarker);
    if (QLIBCMarkerSet(szMarker) != 0) QLIBC_LOG(LOG_ERR, "%s:%d Failed to touch '%s'", szMarker);
    return dual;
}

}  // namespace

extern "C" int QLIBCConfSupportDualHead(void)
{
    if (gDualHead == -1) {
        // Only a marker of ours speaks for an earlier process: anyone may
        // create a name in /tmp.
        if (QLIBCFileIsOwn(kDualMarker))
            gDualHead = 1;
        else if (QLIBCFileIsOwn(kNotDualMarker))
            gDualHead = 0;
        else
            gDualHead = DecideFromDefaults();
    }
    return gDualHead;
}
