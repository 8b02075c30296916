#include "base/shell.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

std::string UPDTShellQuote(std::string_view word)
{
    auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    };
    bool quote = word.empty();
    for (char c : word)
        if (!plain(c)) quote = true;
    if (!quote) return std::string(word);

    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

bool UPDTShellFormat(char *szBuf, size_t cbBuf, const char *szFormat, ...)
{
    if (!szBuf || cbBuf == 0) return false;
    va_list ap;
    va_start(ap, szFormat);
    int n = vsnprintf(szBuf, cbBuf, szFormat, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= cbBuf) {
        szBuf[0] = '\0';
        return false;
    }
    return true;
}

int UPDTShellExitStatus(int waitStatus)
{
    if (waitStatus == -1) return 255;
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 255;
}

int UPDTShellSystem(const char *szCommand) { return system(szCommand); }

int UPDTShellRun(const char *szCommand) { return UPDTShellExitStatus(UPDTShellSystem(szCommand)); }
