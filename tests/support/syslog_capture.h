// Records every syslog message the code under test sends, in place of the
// host's syslog: the test binary defines syslog() itself, so nothing leaves
// the process.
#pragma once

#include <string>
#include <vector>

namespace hvxtest {

struct SyslogRecord {
    int priority;  // facility | level, as passed
    std::string text;
};

class SyslogCapture {
public:
    SyslogCapture();   // starts empty
    ~SyslogCapture();
    std::vector<SyslogRecord> records() const;
    // Texts with the "file:line " or "name(line): " prefix removed.
    std::vector<std::string> messages() const;
    bool contains(int priority, const std::string &text) const;
    void clear();
};

// Removes a leading "file:line " or "name(line): " / "name(line)" prefix.
std::string stripSourcePrefix(const std::string &text);

}  // namespace hvxtest
