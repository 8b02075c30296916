/*
 * Builds shell commands into fixed buffers, quotes words for them, and turns system()'s wait
 * status into one exit code. Each formatter refuses text that would be cut, and UPDTShellRunFormat
 * maps a refused command to 255, as for a shell that did not start.
 */
#include "base/shell.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "base/log.h"

std::string UPDTShellQuote(std::string_view word)
{
    // Characters that need no quoting; any other character, such as a blank or a quote, makes the
    // whole word quoted.
    auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    };
    // An empty word is quoted so the shell still sees one argument: ''.
    bool quote = word.empty();
    for (char c : word)
        if (!plain(c)) quote = true;
    if (!quote) return std::string(word);

    std::string out = "'";
    for (char c : word) {
        // Inside single quotes a quote cannot be escaped, so it closes the quoting, adds an
        // escaped quote and reopens: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

namespace {

bool FormatV(char *szBuf, size_t cbBuf, const char *szFormat, va_list ap)
{
    if (!szBuf || cbBuf == 0) return false;
    int n = vsnprintf(szBuf, cbBuf, szFormat, ap);
    // vsnprintf returns the length the full text needs; with cbBuf 8, an 8-character text gives n
    // = 8 and is refused.
    if (n < 0 || static_cast<size_t>(n) >= cbBuf) {
        szBuf[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace

bool UPDTShellFormat(char *szBuf, size_t cbBuf, const char *szFormat, ...)
{
    va_list ap;
    va_start(ap, szFormat);
    const bool bFormatted = FormatV(szBuf, cbBuf, szFormat, ap);
    va_end(ap);
    return bFormatted;
}

namespace {

bool CommandFormatV(char *szCmd, size_t cbCmd, const char *szFormat, va_list ap)
{
    if (FormatV(szCmd, cbCmd, szFormat, ap)) return true;
    // The limit logged leaves out the terminating byte.
    UPDT_LOG(LOG_ERR, "%s:%d command refused: longer than %zu bytes", cbCmd > 0 ? cbCmd - 1 : 0);
    return false;
}

}  // namespace

bool UPDTShellCommandFormat(char *szCmd, size_t cbCmd, const char *szFormat, ...)
{
    va_list ap;
    va_start(ap, szFormat);
    const bool bFormatted = CommandFormatV(szCmd, cbCmd, szFormat, ap);
    va_end(ap);
    return bFormatted;
}

int UPDTShellRunFormat(char *szCmd, size_t cbCmd, const char *szFormat, ...)
{
    va_list ap;
    va_start(ap, szFormat);
    const bool bFormatted = CommandFormatV(szCmd, cbCmd, szFormat, ap);
    va_end(ap);
    return bFormatted ? UPDTShellRun(szCmd) : 255;
}

int UPDTShellExitStatus(int waitStatus)
{
    if (waitStatus == -1) return 255;
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    // Example: a command killed by signal 9 gives 137.
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 255;
}

int UPDTShellSystem(const char *szCommand) { return system(szCommand); }

int UPDTShellRun(const char *szCommand) { return UPDTShellExitStatus(UPDTShellSystem(szCommand)); }

int UPDTExecute(const char *szCommand)
{
    if (!szCommand) return -1;
    int waitStatus = UPDTShellSystem(szCommand);
    // A shell that did not start is logged with ret -1; any other non-zero status is logged as its
    // exit code.
    int ret = waitStatus == -1 ? -1 : UPDTShellExitStatus(waitStatus);
    if (ret != 0) {
        UPDTExecuteFailed(szCommand, ret);
        return -1;
    }
    return 0;
}

void UPDTExecuteFailed(const char *szCommand, int ret)
{
    UPDT_LOG(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCommand, ret);
}
