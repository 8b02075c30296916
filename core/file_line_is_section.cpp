/*
 * A line is a section header when it starts with '[' and its last non-blank character, past index
 * zero, is ']'.
 */
#include "qlibc_file.h"

extern "C" int QLIBCFileLineIsSection(const char *szLine, int32_t cbLine)
{
    if (!szLine || cbLine < 1 || szLine[0] != '[') return 0;
    for (int32_t i = cbLine - 1; i > 0; --i) {
        switch (szLine[i]) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
            continue;
        case ']':
            return 1;
        default:
            return 0;
        }
    }
    return 0;
}
