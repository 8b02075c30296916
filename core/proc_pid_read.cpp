#include <limits.h>
#include <stdio.h>

#include <string_view>

#include "qlibc_number.h"
#include "qlibc_proc.h"
#include "qlibc_raii.h"

extern "C" int QLIBCProcPidRead(const char *szPath)
{
    if (!szPath) return -1;
    qlibc::UniqueFile fp(fopen(szPath, "re"));
    if (!fp) return -1;
    // A pid file holds one number: its first 4095 bytes are read.
    char text[4096];
    size_t n = fread(text, 1, sizeof text - 1, fp.get());
    // Read as an unsigned decimal: blanks, an optional plus sign, digits. A
    // value that does not fit a pid (a minus sign wraps around) is refused
    // rather than cut.
    qlibc::Number pid =
        qlibc::ParseNumber(std::string_view(text, n), {.skipBlanks = true, .plus = true, .wholeField = false, .max = INT_MAX});
    return pid.ok() ? static_cast<int>(pid.magnitude) : 0;
}
