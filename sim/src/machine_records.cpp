// What the machine's devices and stand-ins recorded, read back by the test:
// syslog, install-flag writes, the UART, sleeps, BIOS requests; and the
// machine's System V semaphores.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "hvxsim/machine.h"
#include "machine_impl.h"
#include "wire.h"

namespace hvxsim {

using detail::Clock;
using detail::readFrom;
using detail::sysFail;

namespace {

// Two lowercase digits per byte, high nibble first: bytes 0x01 0xab give "01ab".
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// An odd trailing character is dropped; stoi throws on a pair that is not hex.
std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

// The recording is a run of frames, each a four-byte length in host byte order followed by that
// many bytes of datagram. Records pile up in logs, so each call returns everything since the last
// clearSyslog.
std::vector<LogRecord> Machine::syslog()
{
    impl_->sync();
    std::string data = readFrom(impl_->syslogRec.get(), impl_->syslogOffset);
    size_t at = 0;
    while (at + 4 <= data.size()) {
        uint32_t len;
        memcpy(&len, data.data() + at, sizeof len);
        // A frame not yet whole is left for the next call: with 12 bytes and a length of 10 it
        // needs 14, so parsing stops and syslogOffset moves only past the whole frames.
        if (at + 4 + len > data.size()) break;
        impl_->logs.push_back(parseSyslogDatagram(data.substr(at + 4, len)));
        at += 4 + len;
    }
    impl_->syslogOffset += static_cast<off_t>(at);
    return impl_->logs;
}

std::vector<std::string> Machine::logMessages()
{
    std::vector<std::string> out;
    for (const auto &r : syslog()) out.push_back(r.message());
    return out;
}

bool Machine::logged(int priority, const std::string &message)
{
    for (const auto &r : syslog()) {
        // A priority with facility bits must match in full; without them only the level is
        // compared, so LOG_ERR matches an error of any facility.
        bool prio = (priority & LOG_FACMASK) ? r.priority == priority : r.level() == priority;
        if (prio && r.message() == message) return true;
    }
    return false;
}

void Machine::clearSyslog()
{
    // Frames already in the recording are parsed first, so they are not returned after the clear.
    syslog();
    impl_->logs.clear();
}

std::string Machine::installFlagWrites()
{
    impl_->sync();
    // Unlike syslog this returns the whole recording from offset 0 on every call.
    return readFrom(impl_->flagRec.get(), 0);
}

std::string Machine::uartBytes()
{
    impl_->sync();
    return readFrom(impl_->uartRec.get(), 0);
}

struct termios Machine::uartSettings()
{
    // O_NONBLOCK keeps the open of the serial device from waiting for a carrier.
    Fd fd = root().open("/dev/ttyS1", O_RDONLY | O_NOCTTY | O_NONBLOCK);
    struct termios t;
    if (tcgetattr(fd.get(), &t) != 0) sysFail("tcgetattr on the machine's /dev/ttyS1");
    return t;
}

std::vector<SleepRecord> Machine::sleeps()
{
    std::vector<SleepRecord> out;
    if (!root().exists(detail::kClockLog)) return out;
    std::istringstream in(root().read(detail::kClockLog));
    SleepRecord r;
    while (in >> r.pid >> r.function >> r.nanoseconds) out.push_back(r);
    return out;
}

std::vector<BiosRequest> Machine::biosRequests()
{
    std::vector<BiosRequest> out;
    if (!root().exists(detail::kBiosLog)) return out;
    std::istringstream in(root().read(detail::kBiosLog));
    std::string request, bytes;
    BiosRequest r;
    // The request is in hex and the bytes are hex pairs, or "-" for none.
    while (in >> r.pid >> request >> bytes) {
        r.request = std::stoul(request, nullptr, 16);
        r.bytes = bytes == "-" ? "" : unhex(bytes);
        out.push_back(r);
    }
    return out;
}

// Answers are kept by request, so a later answer replaces an earlier one and the whole file is
// rewritten in request order. Request 0x1f with result 0, error 0 and no bytes gives the line "1f
// 0 0 -".
void Machine::setBiosAnswer(unsigned long request, int result, int error, const std::string &bytes)
{
    char head[64];
    snprintf(head, sizeof head, "%lx %d %d ", request, result, error);
    impl_->biosAnswers[request] = head + (bytes.empty() ? std::string("-") : hex(bytes));
    std::string text;
    for (const auto &[req, line] : impl_->biosAnswers) text += line + "\n";
    root().write(detail::kBiosAnswers, text);
}

std::optional<SemState> Machine::semaphore(key_t key)
{
    wire::Message req(wire::Op::SemInfo);
    req.num[0] = key;
    wire::Message rep = impl_->call(req);
    // Only 1 in the first number means the semaphore exists.
    if (rep.num[0] != 1) return std::nullopt;
    return SemState{static_cast<int>(rep.num[1]), static_cast<int>(rep.num[2]), static_cast<pid_t>(rep.num[3])};
}

// The holder in the machine reports on a pipe: its write end goes along with the request and the
// read end is kept. It is wrapped as a Process with a ten-second limit, so dropping it kills it.
SemHolder Machine::semaphoreHolder(key_t key, bool create)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) sysFail("pipe");
    Fd readEnd(fds[0]), writeEnd(fds[1]);
    wire::Message req(wire::Op::SemHold);
    req.num[0] = key;
    req.num[1] = create ? 1 : 0;
    // This function's write end closes on return, so once the holder's copy closes the read end
    // sees end of file.
    req.fds = {writeEnd.get()};
    wire::Message rep = impl_->call(req);
    if (rep.num[0] < 0) sysFail("cannot start a semaphore holder", static_cast<int>(rep.num[1]));
    Process p;
    p.machine_ = this;
    p.pid_ = static_cast<pid_t>(rep.num[0]);
    p.limit_ = 10s;
    return SemHolder(std::move(p), std::move(readEnd));
}

SemHolder Machine::holdSemaphore(key_t key, bool create)
{
    SemHolder h = semaphoreHolder(key, create);
    if (!h.waitHeld()) throw std::runtime_error("the semaphore holder did not get the semaphore");
    return h;
}

// Text from the holder accumulates, so a "held" line split across reads is still found. It returns
// false on "error", on end of file or at the deadline.
bool SemHolder::waitHeld(std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    std::string got;
    while (!held_ && pipe_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        struct pollfd p = {pipe_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[64];
        ssize_t n = read(pipe_.get(), buf, sizeof buf);
        if (n <= 0) break;  // the holder ended without the semaphore
        got.append(buf, static_cast<size_t>(n));
        if (got.find("held\n") != std::string::npos) held_ = true;
        if (got.find("error\n") != std::string::npos) break;
    }
    return held_;
}

// held_ is cleared even though the kill and wait happen regardless of whether the semaphore was
// got.
void SemHolder::release()
{
    proc_.kill(SIGKILL);
    proc_.wait(10s);
    held_ = false;
}

}  // namespace hvxsim
