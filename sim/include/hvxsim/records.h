// What the machine's stand-ins record, as the test reads it back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace hvxsim {

// One message received on the machine's /dev/log.
struct LogRecord {
    int priority = 0;   // facility | level, as sent
    std::string tag;    // the sender's tag, such as "updater" or "updater[12]"
    std::string text;   // the message after the tag
    int level() const { return priority & 7; }
    std::string message() const;  // text without its source prefix
};

// Removes a leading "file:line " or "name(line): " (or "name(line)") prefix.
std::string stripSourcePrefix(const std::string &text);
// Parses one datagram as the C library's syslog() sends it.
LogRecord parseSyslogDatagram(const std::string &datagram);

// One sleep that the clock stand-in skipped.
struct SleepRecord {
    pid_t pid;              // as the machine sees it
    std::string function;   // "sleep", "usleep", "nanosleep", "clock_nanosleep"
    uint64_t nanoseconds;   // as requested
};

// One request that reached the BIOS driver stand-in.
struct BiosRequest {
    pid_t pid;
    unsigned long request;
    std::string bytes;  // the argument record as passed (empty for a null argument)
};

}  // namespace hvxsim
