/*
 * Replaces the C library's syslog entry points, including the fortified __syslog_chk variants,
 * with versions that format each message and append it, with its priority, to one process-wide
 * list guarded by a mutex; openlog and closelog do nothing. SyslogCapture is a view of that list:
 * constructing one clears it, records() copies it, and messages() and contains() compare texts
 * with their source prefix stripped. Because the list is global, every live SyslogCapture sees and
 * clears the same records.
 */
#include "syslog_capture.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>

#include <mutex>
#include <regex>

namespace {
std::mutex gMutex;
std::vector<hvxtest::SyslogRecord> gRecords;

void record(int priority, const char *format, va_list ap)
{
    int savedErrno = errno;  // %m must see the caller's errno
    va_list copy;
    va_copy(copy, ap);
    // The length is measured on a copy, because a va_list can be walked only once and ap is needed
    // for the real pass.
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    // When n is zero or negative, an empty text is still recorded with its priority.
    if (n > 0) {
        // One extra byte makes room for the terminator vsnprintf writes; the string is shrunk back
        // afterwards.
        text.resize(static_cast<size_t>(n) + 1);
        errno = savedErrno;
        vsnprintf(text.data(), text.size(), format, ap);
        text.resize(static_cast<size_t>(n));
    }
    std::lock_guard lock(gMutex);
    gRecords.push_back({priority, text});
    errno = savedErrno;
}
}  // namespace

extern "C" {
void openlog(const char *, int, int) {}
void closelog(void) {}
void vsyslog(int priority, const char *format, va_list ap) { record(priority, format, ap); }
void syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    record(priority, format, ap);
    va_end(ap);
}
// The fortification flag is ignored; the message is recorded like a plain syslog call.
void __syslog_chk(int priority, int, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    record(priority, format, ap);
    va_end(ap);
}
void __vsyslog_chk(int priority, int, const char *format, va_list ap) { record(priority, format, ap); }
}

namespace hvxtest {

SyslogCapture::SyslogCapture() { clear(); }
SyslogCapture::~SyslogCapture() = default;

std::vector<SyslogRecord> SyslogCapture::records() const
{
    std::lock_guard lock(gMutex);
    return gRecords;
}

std::vector<std::string> SyslogCapture::messages() const
{
    std::vector<std::string> out;
    for (const auto &r : records()) out.push_back(stripSourcePrefix(r.text));
    return out;
}

bool SyslogCapture::contains(int priority, const std::string &text) const
{
    for (const auto &r : records())
        if (r.priority == priority && stripSourcePrefix(r.text) == text) return true;
    return false;
}

void SyslogCapture::clear()
{
    std::lock_guard lock(gMutex);
    gRecords.clear();
}

std::string stripSourcePrefix(const std::string &text)
{
    // The regex matches "file:line " or "name(line)" with an optional ": " at the start only. For
    // example, "util.c:40 open failed" becomes "open failed", and only the first match is removed.
    static const std::regex prefix(R"(^([A-Za-z0-9_./-]+:[0-9]+ |[A-Za-z0-9_./-]+\([0-9]+\): ?))");
    return std::regex_replace(text, prefix, "", std::regex_constants::format_first_only);
}

}  // namespace hvxtest
