#include <strings.h>

#include "qlibc_conf.h"
#include "qlibc_file.h"

extern "C" int QLIBCConfKeyIsYes(const char *szKey)
{
    if (!szKey) return 0;
    char szValue[5] = {};
    if (QLIBCFileGetKeyValue(QLIBC_CONF_DEFAULTS_FILE, szKey, szValue, sizeof szValue, 0) < 0) return 0;
    // A missing key leaves the buffer empty.
    return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}
