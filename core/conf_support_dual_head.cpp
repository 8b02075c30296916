#include <stdint.h>
#include <strings.h>
#include <unistd.h>

#include "qlibc_conf.h"
#include "qlibc_file.h"
#include "qlibc_internal.h"

namespace {

int32_t gDualHead = -1;  // not decided yet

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
    const char *szMarker = dual ? "/tmp/.dualhead" : "/tmp/.not.dualhead";
    if (QLIBCFileTouch(szMarker) != 0) QLIBC_LOG(LOG_ERR, "%s:%d Failed to touch '%s'", szMarker);
    return dual;
}

}  // namespace

extern "C" int QLIBCConfSupportDualHead(void)
{
    if (gDualHead == -1) {
        if (access("/tmp/.dualhead", F_OK) == 0)
            gDualHead = 1;
        else if (access("/tmp/.not.dualhead", F_OK) == 0)
            gDualHead = 0;
        else
            gDualHead = DecideFromDefaults();
    }
    return gDualHead;
}
