#include <ctype.h>
#include <limits.h>
#include <stdio.h>

#include "qlibc_proc.h"
#include "qlibc_raii.h"

extern "C" int QLIBCProcPidRead(const char *szPath)
{
    if (!szPath) return -1;
    qlibc::UniqueFile fp(fopen(szPath, "re"));
    if (!fp) return -1;
    // Read as an unsigned decimal: blanks, an optional plus sign, digits. A
    // value that does not fit a pid (a minus sign wraps around) is refused
    // rather than cut.
    int c;
    do c = fgetc(fp.get());
    while (c != EOF && isspace(c));
    if (c == '+') c = fgetc(fp.get());
    unsigned long long value = 0;
    bool digits = false;
    for (; c != EOF && isdigit(c); c = fgetc(fp.get())) {
        digits = true;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > INT_MAX) return 0;
    }
    return digits ? static_cast<int>(value) : 0;
}
