/*
 * Sends a UART2 command either over the serial line or through the BIOS device, as configuration
 * chooses. On the serial road the code maps to one to three characters, first through the table
 * and then through a fallback by high byte. Those characters are written after an optional pause.
 * On the BIOS road the code, the length and up to 127 data bytes go in one BIOS_COMMAND ioctl, so
 * data is used only there.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "kova_external.h"
#include "qlibc_conf.h"
#include "qlibc_raii.h"
#include "qlibc_tty.h"

namespace {

using namespace std::string_view_literals;

struct SerialCode {
    UART2_COMMAND code;
    std::string_view chars;
    long pauseUs;  // before the line is opened
};

constexpr SerialCode kSerialCodes[] = {
    {0x4002, "4"sv, 0},   {0x4003, "5"sv, 0},   {0x5100, "B"sv, 0},   {0x5101, "@"sv, 0},
    {0x5102, "A"sv, 0},   {0x5200, "8"sv, 0},   {0x5201, ":"sv, 0},   {0x5202, ";"sv, 0},
    {0x5203, "7"sv, 0},   {0x5204, "9"sv, 0},   {0x5205, "LA1"sv, 0}, {0x5206, "LA2"sv, 0},
    {0x5207, "LA3"sv, 0}, {0x5301, "3"sv, 1200000}, {0x5302, "2"sv, 600000}, {0x5400, "1"sv, 0},
    {UART2_CMD_RCPOWER_ON, "q"sv, 0},   {UART2_CMD_RCPOWER_OFF, "p"sv, 0},
    {UART2_CMD_SCHEDULE_ON, "s"sv, 0},  {UART2_CMD_SCHEDULE_OFF, "r"sv, 0},
    {0x5800, "u"sv, 0},   {0x5801, "t"sv, 0},
};

SerialCode serialCode(UART2_COMMAND code)
{
    // The table takes precedence over the high-byte fallback, and a code found in neither sends a
    // single NUL byte.
    for (const SerialCode &c : kSerialCodes)
        if (c.code == code) return c;
    switch (code & 0xFF00) {
    case 0x0800:
    case 0x1000:
        return {code, "8"sv, 0};
    case 0x0900:
    case 0x1100:
        return {code, ";"sv, 0};
    default:
        return {code, "\0"sv, 0};  // one NUL byte
    }
}

void pause(long us)
{
    struct timespec left = {us / 1000000, (us % 1000000) * 1000};
    // nanosleep writes the time still left back into left, so after a signal the loop sleeps only
    // the remainder and the pause keeps its full length.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Every byte, continuing after a short write; an interrupted write is tried
// again up to three times in a row. false with the failed write's errno in
// *pErr.
bool writeAll(int fd, std::string_view bytes, int *pErr)
{
    int interrupted = 0;
    while (!bytes.empty()) {
        errno = 0;
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            interrupted = 0;
        } else if (n < 0 && errno == EINTR && ++interrupted < 3) {
            continue;
        } else {
            *pErr = n == 0 ? EIO : errno;
            return false;
        }
    }
    return true;
}

int biosRoad(UART2_COMMAND code, int length, const char *data)
{
    BIOS_COMMAND cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.code = code;
    cmd.length = length;
    // At most 127 bytes are copied, and the last byte of cmd.data is then set to NUL, so the
    // payload ends terminated whatever length says.
    if (data) strncpy(cmd.data, data, static_cast<size_t>(std::min(length, 127)));
    cmd.data[sizeof cmd.data - 1] = '\0';
    qlibc::UniqueFd fd(KOVABiosOpen());
    if (!fd) return -1;
    return ioctl(fd.get(), KOVA_BIOS_REQ_COMMAND, &cmd);
}

int serialRoad(UART2_COMMAND code)
{
    SerialCode c = serialCode(code);
    if (c.pauseUs) pause(c.pauseUs);
    qlibc::UniqueFd fd(open(KOVA_UART2_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", err, strerror(err));
        return -1;
    }
    if (QLIBCTtySetup9600(fd.get()) < 0) return -1;
    int err = 0;
    if (!writeAll(fd.get(), c.chars, &err)) {
        syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", err, strerror(err));
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int KOVAUart2Write(UART2_COMMAND code, int length, const char *data)
{
    // A nonzero length needs data; this check comes before the negative-length case, which sends
    // nothing and returns 0.
    if (length != 0 && !data) return -1;
    bool serial = QLIBCConfSupportUart2() != 0;
    if (length < 0) return 0;
    return serial ? serialRoad(code) : biosRoad(code, length, data);
}
