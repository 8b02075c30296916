// The board's identity, the BIOS device and the UART2 link, driven by the
// library driver on a simulated NAS.
#include <gtest/gtest.h>

#include <syslog.h>
#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver_run.h"
#include "hvxsim/machine.h"

namespace {

using hvxsim::Machine;
using hvxtest::drive;
using Lines = std::vector<std::string>;

TEST(KOVAHwVersionGet, FirstLineCutBeforeTheVariant)
{
    // Each row gives the kernel file's content, the size argument passed to the driver and the one
    // line the driver prints: "hwversion=" then the return code, a space and the buffer's text.
    // The "-1" row shows eight '#' fill bytes still in place, while size 0 shows nothing.
    struct Case {
        const char *file, *size, *out;
    } cases[] = {
        {"QB1812+\n", "32", "hwversion=0 QB1812+\\n"},
        {"QB1812+-j\nsecond\n", "32", "hwversion=0 QB1812+"},
        {"QB1812+-j2-j3\n", "32", "hwversion=0 QB1812+"},
        {"QB1812+\n", "4", "hwversion=0 QB1"},  // cut to the buffer, NUL-ended
        {"", "32", "hwversion=-1 "},            // nothing to read
        {"QB1812+\n", "0", "hwversion=-1 "},    // no buffer
        {"QB1812+\n", "-1", "hwversion=-1 ########"},
    };
    for (const Case &c : cases) {
        // The trace names the file content and size, so a failing row can be told apart inside the
        // loop.
        SCOPED_TRACE(c.file + std::string(" / ") + c.size);
        hvxsim::Options o;
        o.hwVersion = c.file;
        Machine m(o);
        hvxtest::installDriver(m);
        EXPECT_EQ(drive(m, {"hwversion", c.size}), Lines{c.out});
        // Checked on every row, failures included: the hardware version reader writes nothing to
        // syslog.
        EXPECT_TRUE(m.syslog().empty());
    }
}

// The buffer is cleared only once the file is open.
TEST(KOVAHwVersionGet, MissingFileFailsWithTheBufferUntouched)
{
    Machine m;
    m.root().remove("/proc/sys/kernel/kova_hw_version");
    hvxtest::installDriver(m);
    // All 32 fill bytes survive, so a failed open returns -1 before anything is written to the
    // buffer.
    EXPECT_EQ(drive(m, {"hwversion", "32"}), Lines{"hwversion=-1 " + std::string(32, '#')});
}

TEST(KOVAHwVersionGet, EveryPathClosesTheFile)
{
    for (const char *file : {"QB1812+\n", ""}) {
        SCOPED_TRACE(file);
        hvxsim::Options o;
        o.hwVersion = file;
        Machine m(o);
        hvxtest::installDriver(m);
        // "fds" prints the process's open descriptors. Matching lines before and after "hwversion"
        // show the file was closed, both when a line was read and when the file was empty.
        auto out = drive(m, {"fds", "hwversion", "32", "fds"});
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], out[2]);
    }
}

// What the revision reader logged, each message whole (prefix included).
std::vector<std::string> texts(Machine &m)
{
    std::vector<std::string> out;
    for (const auto &r : m.syslog()) {
        EXPECT_EQ(r.level(), LOG_ERR) << r.text;
        out.push_back(r.text);
    }
    return out;
}

// The prefix names the source file; the line number varies with the code.
std::string unprefixed(const std::string &text, const std::string &file)
{
    // rfind(prefix, 0) is a prefix test. On a mismatch the returned text cannot equal an expected
    // message, so the comparison fails and shows the whole logged line.
    if (text.rfind(file + ":", 0) != 0) return "no prefix " + file + ": " + text;
    size_t space = text.find(' ');
    // Everything after the first space is kept. For example,
    // "external/external_hw_revision_get.cpp:42 parameter error." becomes "parameter error.", so
    // the source path must itself contain no space.
    return space == std::string::npos ? text : text.substr(space + 1);
}

TEST(KOVAExternalHwRevisionGet, TrimmedRevisionOrTheFirstOneWhenEmpty)
{
    const std::string src = "external/external_hw_revision_get.cpp";
    struct Case {
        // A null message means the row expects an empty syslog, and anything else expects exactly
        // one LOG_ERR record with that text after the prefix.
        const char *file, *size, *out, *message;
    } cases[] = {
        {"r2\n", "4", "hwrevision=0 r2", nullptr},
        {"  r3\t\n", "8", "hwrevision=0 r3", nullptr},
        {"\"r2\"\nsecond\n", "8", "hwrevision=0 r2", nullptr},
        {"r20\n", "4", "hwrevision=0 r20", nullptr},  // cut to the buffer
        {"\n", "4", "hwrevision=0 ", nullptr},         // a blank line: trimmed to nothing
        {"", "4", "hwrevision=0 ", "file is empty, assuming the first revision."},
        {"r2\n", "0", "hwrevision=-1 ", "parameter error."},
        {"r2\n", "-1", "hwrevision=-1 ########", "parameter error."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file + std::string(" / ") + c.size);
        hvxsim::Options o;
        o.hwRevision = c.file;
        Machine m(o);
        hvxtest::installDriver(m);
        // "hwrevision" sits between two "fds" probes, so out[1] is its result and out[0] and
        // out[2] are the descriptor lists.
        auto out = drive(m, {"fds", "hwrevision", c.size, "fds"});
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[1], c.out);
        EXPECT_EQ(out[0], out[2]) << "a descriptor left open";
        auto logged = texts(m);
        if (c.message) {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(unprefixed(logged[0], src), c.message);
        } else {
            EXPECT_TRUE(logged.empty());
        }
    }
}

TEST(KOVAExternalHwRevisionGet, MissingFileFailsWithTheBufferUntouched)
{
    Machine m;
    m.root().remove("/proc/sys/kernel/kova_hw_revision");
    hvxtest::installDriver(m);
    // Unlike the size-0 row above, a missing file leaves all four fill bytes in the output, and
    // the return is still -1.
    EXPECT_EQ(drive(m, {"hwrevision", "4"}), Lines{"hwrevision=-1 ####"});
    auto logged = texts(m);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(unprefixed(logged[0], "external/external_hw_revision_get.cpp"),
              "can't open /proc/sys/kernel/kova_hw_revision.");
}

TEST(KOVABiosOpen, ReadWriteAndClosedOnExec)
{
    for (bool present : {true, false}) {
        SCOPED_TRACE(present);
        hvxsim::Options o;
        o.biosDevice = present;
        Machine m(o);
        hvxtest::installDriver(m);
        // Without the device the call returns -1. With it, the driver reports the descriptor as
        // open and marked close-on-exec.
        EXPECT_EQ(drive(m, {"biosopen"}), Lines{present ? "biosopen=open cloexec=1" : "biosopen=-1"});
        // Opening alone sends no request to the BIOS device.
        EXPECT_TRUE(m.biosRequests().empty());
    }
}

// A machine whose defaults information file chooses the road.
struct Board {
    // A null supportUart2 installs the system with no defaults-info entry at all, which the BIOS
    // road tests rely on.
    explicit Board(const char *supportUart2, hvxsim::Options o = {}) : m(o)
    {
        hvxsim::SystemSpec sys;
        if (supportUart2) sys.defaultsInfo = {{"supportuart2", supportUart2}};
        m.installSystem(sys);
        hvxtest::installDriver(m);
    }
    Machine m;
};

// Turns each call string into driver actions: "uart2" followed by its space-separated words. For
// example, "0x5205 0 null" becomes "uart2", "0x5205", "0", "null".
std::vector<std::string> uart2(const std::vector<std::string> &calls)
{
    std::vector<std::string> actions;
    for (const auto &c : calls) {
        actions.push_back("uart2");
        size_t p = 0;
        // Each space found ends one word and p moves past it. The last word has no trailing space,
        // so the push after the loop adds it, and two adjacent spaces would yield an empty word.
        for (size_t q; (q = c.find(' ', p)) != std::string::npos; p = q + 1) actions.push_back(c.substr(p, q - p));
        actions.push_back(c.substr(p));
    }
    return actions;
}

Lines results(const std::vector<int> &rcs)
{
    Lines out;
    // One "uart2=<rc>" line per call, in call order, which is the shape drive returns for a run of
    // uart2 actions.
    for (int rc : rcs) out.push_back("uart2=" + std::to_string(rc));
    return out;
}

TEST(KOVAUart2WriteSerial, EveryCodeOfTheTableAndTheDelays)
{
    struct {
        const char *code, *chars;
    } table[] = {
        {"0x4002", "4"}, {"0x4003", "5"}, {"0x5100", "B"}, {"0x5101", "@"}, {"0x5102", "A"},
        {"0x5200", "8"}, {"0x5201", ":"}, {"0x5202", ";"}, {"0x5203", "7"}, {"0x5204", "9"},
        {"0x5205", "LA1"}, {"0x5206", "LA2"}, {"0x5207", "LA3"}, {"0x5301", "3"}, {"0x5302", "2"},
        {"0x5400", "1"}, {"0x5500", "q"}, {"0x5600", "p"}, {"0x5700", "s"}, {"0x5701", "r"},
        {"0x5800", "u"}, {"0x5801", "t"},
    };
    Board b("yes");
    std::vector<std::string> calls;
    std::string bytes, writes;
    for (const auto &t : table) {
        // Every table code is sent with length 0 and no data. All 22 run on one Board, so the line
        // bytes, write sizes and sleeps accumulate across them.
        calls.push_back(std::string(t.code) + " 0 null");
        bytes += t.chars;
        // The expected write list holds one length per code, comma-separated. A one-character
        // entry adds "1", and the "LA1" row adds "3".
        writes += (writes.empty() ? "" : ",") + std::to_string(strlen(t.chars));
    }
    auto actions = uart2(calls);
    actions.push_back("ttywrites");
    Lines expect = results(std::vector<int>(calls.size(), 0));
    // One write per command, on a descriptor closed on exec.
    expect.push_back("ttywrites=" + writes + " cloexec=1");
    EXPECT_EQ(drive(b.m, actions), expect);
    EXPECT_EQ(b.m.uartBytes(), bytes);
    EXPECT_TRUE(b.m.biosRequests().empty());
    EXPECT_TRUE(b.m.syslog().empty());

    // Only the two delayed codes wait, in their order.
    std::vector<uint64_t> waits;
    for (const auto &s : b.m.sleeps()) waits.push_back(s.nanoseconds);
    // Across all 22 codes only two sleeps happen, 1.2 s then 0.6 s, in the order their codes
    // appear in the table.
    EXPECT_EQ(waits, (std::vector<uint64_t>{1200000000u, 600000000u}));

    // The line is set to 9600 baud in both directions with 8 data bits, no parity and one stop
    // bit.
    struct termios t = b.m.uartSettings();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
}

TEST(KOVAUart2WriteSerial, CodesOutsideTheTableGoByTheirSecondByte)
{
    Board b("yes");
    // 0x52ff and 0x5300 lie in families of the table but are not in it.
    auto out = drive(b.m, uart2({"0x0812 0 null", "0x0800 0 null", "0x1000 0 null", "0x0900 0 null",
                                 "0x1100 0 null", "0x1234 0 null", "0x52ff 0 null", "0x5300 0 null",
                                 "-1 0 null"}));
    // All nine calls succeed, each puts exactly one byte on the line, and none of them sleeps.
    EXPECT_EQ(out, results({0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A NUL byte is a byte of its own on the line.
    EXPECT_EQ(b.m.uartBytes(), std::string("888;;\0\0\0\0", 9));
    EXPECT_TRUE(b.m.sleeps().empty());
}

TEST(KOVAUart2WriteSerial, LengthAndDataRules)
{
    Board b("yes");
    auto out = drive(b.m, uart2({"0x5500 -1 abc", "0x5500 -1 null", "0x5500 3 null", "0x5600 3 abc"}));
    // Negative: nothing sent; without data: refused; data: not sent on this road.
    EXPECT_EQ(out, results({0, -1, -1, 0}));
    // Only the fourth call reached the line, and it sent just the table character for 0x5600. Its
    // data "abc" never appears.
    EXPECT_EQ(b.m.uartBytes(), "p");
}

TEST(KOVAUart2WriteSerial, ShortWritesAreContinuedAndFailedWritesReported)
{
    struct Case {
        std::vector<std::string> mode;
        int rc;
        const char *bytes, *writes, *message;
    } cases[] = {
        {{"ttyshort"}, 0, "LA1", "1,1,1", nullptr},
        {{"ttyfail", "5"}, -1, "", "fail", "write to uart2 error, error=(5)Input/output error"},
        // An interrupted write is tried three times in all.
        {{"ttyfail", "4"}, -1, "", "fail,fail,fail", "write to uart2 error, error=(4)Interrupted system call"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode[0]);
        Board b("yes");
        // The tty mode action goes before the uart2 call so that it is already in force for that
        // call's writes.
        auto actions = c.mode;
        for (const auto &w : uart2({"0x5205 0 null"})) actions.push_back(w);
        actions.push_back("ttywrites");
        auto out = drive(b.m, actions);
        // Three lines are expected: the mode action's own line, the uart2 result and the ttywrites
        // report.
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[1], "uart2=" + std::to_string(c.rc));
        EXPECT_EQ(out[2], std::string("ttywrites=") + c.writes + " cloexec=1");
        EXPECT_EQ(b.m.uartBytes(), c.bytes);
        std::vector<std::string> logged;
        for (const auto &r : b.m.syslog()) logged.push_back(r.text);
        EXPECT_EQ(logged, c.message ? Lines{c.message} : Lines{});
    }
}

// The delay comes before the line is opened: it is taken even when the
// line cannot be.
TEST(KOVAUart2WriteSerial, LineThatCannotBeOpened)
{
    hvxsim::Options o;
    o.uart = false;
    Board b("yes", o);
    // With no UART in the machine the open fails with ENOENT and the call returns -1, yet the
    // 0x5301 delay has already been taken.
    EXPECT_EQ(drive(b.m, uart2({"0x5301 0 null"})), results({-1}));
    auto sleeps = b.m.sleeps();
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0].nanoseconds, 1200000000u);
    auto logs = b.m.syslog();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, "open uart2 error, error=(2)No such file or directory");
    EXPECT_EQ(logs[0].level(), LOG_ERR);
}

// The record the device reads: code and length as 64-bit little-endian
// integers, then the 128-byte data field.
std::string record(int64_t code, int64_t length, const std::string &data)
{
    // 144 bytes: 8 for the code, 8 for the length and a 128-byte data field, zero-filled.
    std::string r(144, '\0');
    for (int i = 0; i < 8; ++i) {
        // Byte i holds bits 8i to 8i+7 of each value. Code 0x5600 gives bytes 0x00, 0x56, then
        // zeros. Code -2, cast through uint64_t, gives 0xFE followed by seven 0xFF.
        r[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint64_t>(code) >> (8 * i));
        r[static_cast<size_t>(8 + i)] = static_cast<char>(static_cast<uint64_t>(length) >> (8 * i));
    }
    // Data shorter than 128 bytes leaves the rest of the field NUL. The 200-byte row expects only
    // 127 'a', so the field's last byte stays NUL.
    r.replace(16, data.size(), data);
    return r;
}

TEST(KOVAUart2WriteBios, TheRecordAsTheDeviceSeesIt)
{
    const std::string long200(200, 'a');
    struct Case {
        const char *supportUart2;  // anything but exactly "yes" takes this road
        std::string call;
        int64_t code, length;
        std::string data;
    } cases[] = {
        {nullptr, "0x5600 0 null", 0x5600, 0, ""},
        {"no", "0x5500 0 null", 0x5500, 0, ""},
        {"YES", "0x5700 0 null", 0x5700, 0, ""},
        {nullptr, "-2 0 null", -2, 0, ""},  // sign-extended
        {nullptr, "0x5701 200 " + long200, 0x5701, 200, std::string(127, 'a')},
        {nullptr, "0x5800 5 ab", 0x5800, 5, "ab"},      // the copy ends at the NUL
        {nullptr, "0x5801 2 abcdef", 0x5801, 2, "ab"},  // and at the length
        {nullptr, "0x5801 0 abcdef", 0x5801, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call.substr(0, 20));
        Board b(c.supportUart2);
        EXPECT_EQ(drive(b.m, uart2({c.call})), results({0}));
        auto reqs = b.m.biosRequests();
        ASSERT_EQ(reqs.size(), 1u);
        // Every BIOS-road call issues this one request number, and the record it carries must
        // match byte for byte.
        EXPECT_EQ(reqs[0].request, 0xC0904B01ul);
        EXPECT_EQ(reqs[0].bytes, record(c.code, c.length, c.data));
        // On this road nothing is written to the UART.
        EXPECT_EQ(b.m.uartBytes(), "");
    }
}

TEST(KOVAUart2WriteBios, ResultIsTheRequestsOwn)
{
    struct Case {
        int answer, error;
        int rc;
    } cases[] = {{7, 0, 7}, {-1, 5, -1}, {-3, 22, -3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        Board b(nullptr);
        // The simulated ioctl answer and errno are set here. The driver returns the answer
        // unchanged, as in 7 to 7 and -3 to -3, and logs nothing even on failure.
        b.m.setBiosAnswer(0xC0904B01, c.answer, c.error);
        EXPECT_EQ(drive(b.m, uart2({"0x5600 0 null"})), results({c.rc}));
        EXPECT_EQ(b.m.biosRequests().size(), 1u);
        EXPECT_TRUE(b.m.syslog().empty());
    }
}

TEST(KOVAUart2WriteBios, NothingIsSent)
{
    struct Case {
        const char *name;
        bool device;
        const char *call;
        int rc;
    } cases[] = {
        {"negative length", true, "0x5600 -5 abc", 0},
        {"length without data", true, "0x5600 4 null", -1},
        {"no device", false, "0x5600 0 null", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxsim::Options o;
        o.biosDevice = c.device;
        Board b(nullptr, o);
        EXPECT_EQ(drive(b.m, uart2({c.call})), results({c.rc}));
        // In none of the three cases does a request reach the device. A negative length still
        // returns 0, while missing data or a missing device return -1.
        EXPECT_TRUE(b.m.biosRequests().empty());
    }
}

}  // namespace
