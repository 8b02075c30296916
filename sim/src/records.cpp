/*
 * Pulls apart log lines: parseSyslogDatagram splits a syslog datagram into priority,
 * timestamp-free tag and text, and LogRecord::message then trims a leading source-position prefix
 * from that text through stripSourcePrefix. Every part is optional, and whatever is not recognised
 * stays in the text.
 */
#include "hvxsim/records.h"

#include <ctype.h>

namespace hvxsim {

namespace {
bool nameChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '-'; }

size_t digitsFrom(const std::string &t, size_t i)
{
    while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) ++i;
    return i;
}
}  // namespace

std::string stripSourcePrefix(const std::string &t)
{
    size_t i = 0;
    while (i < t.size() && nameChar(t[i])) ++i;
    // With no name characters, or nothing after them, there is no prefix to strip.
    if (i == 0 || i == t.size()) return t;
    if (t[i] == ':') {
        size_t j = digitsFrom(t, i + 1);
        // "main.cpp:42 hello" becomes "hello"; "a:b" and "x: y" stay whole because both digits and
        // a following space are required.
        if (j > i + 1 && j < t.size() && t[j] == ' ') return t.substr(j + 1);
    } else if (t[i] == '(') {
        size_t j = digitsFrom(t, i + 1);
        // "init(7): started" becomes "started"; the space after the colon is optional here.
        if (j > i + 1 && j + 1 < t.size() && t[j] == ')' && t[j + 1] == ':') {
            size_t k = j + 2;
            if (k < t.size() && t[k] == ' ') ++k;
            return t.substr(k);
        }
    }
    return t;
}

std::string LogRecord::message() const { return stripSourcePrefix(text); }

LogRecord parseSyslogDatagram(const std::string &d)
{
    LogRecord r;
    size_t at = 0;
    if (d.size() > 2 && d[0] == '<') {
        size_t end = digitsFrom(d, 1);
        if (end > 1 && end < d.size() && d[end] == '>') {
            r.priority = std::stoi(d.substr(1, end - 1));
            at = end + 1;
        }
    }
    // "Mmm dd hh:mm:ss " as the C library writes the time.
    if (d.size() >= at + 16 && d[at + 3] == ' ' && d[at + 6] == ' ' && d[at + 9] == ':' && d[at + 12] == ':' &&
        d[at + 15] == ' ')
        at += 16;
    size_t colon = d.find(':', at);
    size_t space = d.find(' ', at);
    // The tag is taken only when its colon comes before the first space and is followed by a
    // space, so "<13>Jan  2 03:04:05 sshd: ok" gives priority 13, tag "sshd" and text "ok".
    if (colon != std::string::npos && colon > at && colon + 1 < d.size() && d[colon + 1] == ' ' &&
        (space == std::string::npos || space > colon)) {
        r.tag = d.substr(at, colon - at);
        at = colon + 2;
    }
    r.text = d.substr(at);
    return r;
}

}  // namespace hvxsim
