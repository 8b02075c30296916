/*
 * Builds a null-ended argv: the path, then each variadic string up to the null.
 */
#include <stdlib.h>

#include "qlibc_proc_internal.h"

char **QLIBCProcArgvBuild(const char *szPath, va_list ap)
{
    va_list count;
    va_copy(count, ap);
    size_t n = 0;
    while (va_arg(count, const char *)) ++n;
    va_end(count);
    // The two extra slots hold the path and the zeroed end marker.
    char **argv = static_cast<char **>(calloc(n + 2, sizeof(char *)));
    if (!argv) return nullptr;
    argv[0] = const_cast<char *>(szPath);
    for (size_t i = 1; i <= n; ++i) argv[i] = const_cast<char *>(va_arg(ap, const char *));
    return argv;
}
