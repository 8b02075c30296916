// What the machine's devices and kernel files record for the test: syslog
// with priorities, the install flag's writes, skipped sleeps, UART bytes and
// BIOS requests.
#include <gtest/gtest.h>

#include <errno.h>
#include <syslog.h>
#include <termios.h>

#include <string>
#include <vector>

#include "hvxsim/machine.h"

namespace {

using namespace hvxsim;
using namespace std::chrono_literals;

const std::string kProbe = "/opt/probe";

class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override { m.installProgram(builtFile("sim/probe/sim_probe"), kProbe); }
    RunResult probe(std::vector<std::string> args, bool fakeClock = true, bool bios = true)
    {
        Command c;
        c.program = kProbe;
        c.args = std::move(args);
        c.fakeClock = fakeClock;
        c.biosStandIn = bios;
        return m.run(c);
    }
    Machine m;
};

// Only a leading "file:digits " or "name(digits):" is removed. The blank after the colon is
// optional, as "KOVABootDoPatch(301):no blank" shows. "file.cpp:x" has no digits and "name(12)"
// has no colon, so both lines come back whole, and so does the empty string.
TEST(SourcePrefix, IsStrippedOnlyWhenItIsOne)
{
    struct Case {
        const char *text, *message;
    } cases[] = {
        {"updater.cpp:120 Start of the updater...", "Start of the updater..."},
        {"boot/boot_lock.cpp:88 failed", "failed"},
        {"boot/boot_lock(57): failed to open /proc/sys/kernel/kova_install_flag",
         "failed to open /proc/sys/kernel/kova_install_flag"},
        {"KOVABootDoPatch(301):no blank", "no blank"},
        {"KOVABootSemGet fail\n", "KOVABootSemGet fail\n"},
        {"semop fail semid 3 errno 22\n", "semop fail semid 3 errno 22\n"},
        {"open uart2 error, error=(2)No such file", "open uart2 error, error=(2)No such file"},
        {"file.cpp:x not a line", "file.cpp:x not a line"},
        {"name(12) no colon", "name(12) no colon"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stripSourcePrefix(c.text), c.message);
    }
}

// The tag runs up to the first ": " after the timestamp, so "a: b: c" gives tag "a" and text "b:
// c". A line with no such separator gets an empty tag and keeps all of its text.
TEST(SyslogDatagram, TagAndPriorityAreParsed)
{
    struct Case {
        const char *datagram;
        int priority;
        const char *tag, *text;
    } cases[] = {
        {"<11>Jan  5 10:00:01 updater[42]: main.cpp:9 hello", 11, "updater[42]", "main.cpp:9 hello"},
        {"<35>Dec 31 23:59:59 updater: ERROR: x", 35, "updater", "ERROR: x"},
        {"<14>Feb 10 01:02:03 a: b: c", 14, "a", "b: c"},
        {"<11>Jan  5 10:00:01 no tag here", 11, "", "no tag here"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.datagram);
        LogRecord r = parseSyslogDatagram(c.datagram);
        EXPECT_EQ(r.priority, c.priority);
        EXPECT_EQ(r.tag, c.tag);
        EXPECT_EQ(r.text, c.text);
    }
}

TEST_F(RecordsTest, SyslogRecordsEveryMessageWithItsPriority)
{
    struct Case {
        int priority;
        const char *text, *message;
    } cases[] = {
        {LOG_ERR, "updater.cpp:120 Start of the updater...", "Start of the updater..."},
        {LOG_INFO, "boot/boot_lock(57): retry", "retry"},
        {LOG_AUTH | LOG_ERR, "ERROR: credential", "ERROR: credential"},
        {LOG_DEBUG, "KOVABootSemGet fail\n", "KOVABootSemGet fail\n"},
    };
    // Each run logs one message through the probe; the records must come back in this order.
    for (const auto &c : cases) ASSERT_EQ(probe({"log", std::to_string(c.priority), c.text}).exitCode(), 0);
    // A fifth message, logged under the tag "updater", whose record is checked below by tag alone.
    ASSERT_EQ(probe({"log", "3", "tagged", "updater"}).exitCode(), 0);

    auto records = m.syslog();
    ASSERT_EQ(records.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        // The C library adds the user facility when none is given.
        int expected = (cases[i].priority & LOG_FACMASK) ? cases[i].priority : (LOG_USER | cases[i].priority);
        EXPECT_EQ(records[i].priority, expected);
        EXPECT_EQ(records[i].text, cases[i].text);
        EXPECT_EQ(records[i].message(), cases[i].message);
        EXPECT_EQ(records[i].tag, "probe");
    }
    // rfind at position 0 tests for a prefix: the tag starts with "updater[" and may carry more
    // after it.
    EXPECT_EQ(records.back().tag.rfind("updater[", 0), 0u) << records.back().tag;

    // The expectations here show logged() giving a bare severity the user facility before it
    // compares: LOG_ERR matches the record stored as 11, LOG_INFO does not, and 35 is matched only
    // by LOG_AUTH | LOG_ERR.
    EXPECT_TRUE(m.logged(LOG_ERR, "Start of the updater..."));
    EXPECT_TRUE(m.logged(LOG_USER | LOG_ERR, "Start of the updater..."));
    EXPECT_FALSE(m.logged(LOG_INFO, "Start of the updater..."));
    EXPECT_TRUE(m.logged(LOG_AUTH | LOG_ERR, "ERROR: credential"));
    EXPECT_FALSE(m.logged(LOG_USER | LOG_ERR, "ERROR: credential"));
    // logMessages() lists the messages with their source prefixes stripped, in the order they were
    // logged.
    EXPECT_EQ(m.logMessages().front(), "Start of the updater...");

    // After clearSyslog() only later messages are listed.
    m.clearSyslog();
    EXPECT_TRUE(m.syslog().empty());
    ASSERT_EQ(probe({"log", "3", "after"}).exitCode(), 0);
    EXPECT_EQ(m.logMessages(), std::vector<std::string>{"after"});
}

TEST_F(RecordsTest, InstallFlagShowsEveryWriteInOrder)
{
    const std::string flag = "/proc/sys/kernel/kova_install_flag";
    EXPECT_EQ(m.installFlagWrites(), "");
    // Each successful write adds its single character to the record, so five writes give five
    // characters in order.
    for (const char *v : {"1", "0", "1", "1", "0"}) ASSERT_EQ(probe({"write", flag, v}).exitCode(), 0);
    EXPECT_EQ(m.installFlagWrites(), "10110");
}

TEST_F(RecordsTest, BindInjectsAFailingInstallFlag)
{
    const std::string flag = "/proc/sys/kernel/kova_install_flag";
    // With /dev/full bound over the flag, writes fail with ENOSPC and leave nothing in the record
    // of writes.
    m.bind("/dev/full", flag);
    RunResult r = probe({"write", flag, "1"});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, "write failed: No space left on device\n");
    m.unmount(flag);
    EXPECT_EQ(probe({"write", flag, "0"}).exitCode(), 0);
    // Only the write made after unmount is recorded; the failed one left no trace.
    EXPECT_EQ(m.installFlagWrites(), "0");
    // Nothing is bound at the flag any more, so a second unmount throws.
    EXPECT_THROW(m.unmount(flag), std::runtime_error);
}

TEST(InstallFlag, MissingFileCannotBeOpened)
{
    Options o;
    // With installFlag off the flag file does not exist, so opening it fails with ENOENT and no
    // write is recorded.
    o.installFlag = false;
    Machine m(o);
    m.installProgram(builtFile("sim/probe/sim_probe"), kProbe);
    Command c;
    c.program = kProbe;
    c.args = {"write", "/proc/sys/kernel/kova_install_flag", "1"};
    RunResult r = m.run(c);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.out, "open failed: No such file or directory\n");
    EXPECT_EQ(m.installFlagWrites(), "");
}

TEST_F(RecordsTest, SleepsAreSkippedAndRecorded)
{
    RunResult r = probe({"sleeps"});
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    // The probe prints the elapsed milliseconds. It asked for 5 s + 337 µs + 1.5 s, about 6500 ms,
    // so anything under 1000 ms shows the sleeps were skipped.
    EXPECT_LT(std::stol(r.out), 1000) << "the waits took real time";
    auto s = m.sleeps();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].function, "sleep");
    EXPECT_EQ(s[0].nanoseconds, 5000000000ull);
    EXPECT_EQ(s[1].function, "usleep");
    EXPECT_EQ(s[1].nanoseconds, 337000ull);
    EXPECT_EQ(s[2].function, "nanosleep");
    EXPECT_EQ(s[2].nanoseconds, 1500000000ull);
    // The first and last sleeps were made by the same process.
    EXPECT_EQ(s[0].pid, s[2].pid);

    // Children started through the shell inherit the stand-in.
    // Ten minutes asked, a minute at most allowed: only the stand-in can
    // end it in time, however loaded the machine.
    auto start = std::chrono::steady_clock::now();
    // The shell's sleep adds one record, bringing the total to four.
    ASSERT_EQ(m.sh("sleep 600", 60s).exitCode(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
    EXPECT_EQ(m.sleeps().size(), 4u);
}

TEST_F(RecordsTest, RealClockWhenAsked)
{
    // fakeClock false: 300000 µs is 300 ms. The output must show at least 290 ms, and nothing is
    // recorded as skipped.
    RunResult r = probe({"usleep", "300000"}, false);
    ASSERT_EQ(r.exitCode(), 0);
    EXPECT_GE(std::stol(r.out), 290);
    EXPECT_TRUE(m.sleeps().empty());
}

TEST_F(RecordsTest, UartBytesAndSettingsReachTheTest)
{
    ASSERT_EQ(probe({"uart", "LA1"}).exitCode(), 0);
    ASSERT_EQ(probe({"uart", "q"}).exitCode(), 0);
    // The bytes of both runs are kept and joined in order.
    EXPECT_EQ(m.uartBytes(), "LA1q");
    // The program closed the device; its settings stay.
    struct termios t = m.uartSettings();
    // The probe set 9600 baud in both directions; the machine still reports that speed after the
    // device was closed.
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
}

TEST_F(RecordsTest, BiosRequestsAreRecordedAndAnswered)
{
    // A 144-byte argument that is all zero except its first two bytes.
    std::string record(144, '\0');
    record[0] = 0x00;
    record[1] = 0x56;  // 0x5600 little-endian
    // Each byte becomes two lowercase hex digits, giving 288 characters that start "0056".
    std::string hexRecord;
    for (unsigned char ch : record) {
        char b[3];
        snprintf(b, sizeof b, "%02x", ch);
        hexRecord += b;
    }
    // As the outputs below show, an answer gives the call's result, the errno to set and,
    // optionally, bytes copied into the argument. Requests with no answer return 0.
    m.setBiosAnswer(0xC0044BDA, 2);
    // Seven answer bytes, the same length as the seven-byte argument that case passes.
    m.setBiosAnswer(0xC0074B05, 0, 0, std::string("\x26\x05\x14\x0a\x1e\x00\x03", 7));
    // The call returns -1 with EIO (5), and the three-byte argument stays zero.
    m.setBiosAnswer(0xC0034BD8, -1, EIO);

    // The probe prints the result, errno and the argument after the call.
    struct Case {
        std::string request, arg, output;
    } cases[] = {
        {"c0904b01", hexRecord, "0 0 " + hexRecord + "\n"},  // unanswered: 0, argument unchanged
        {"c0044bda", "null", "2 0 \n"},
        {"c0074b05", "00000000000000", "0 0 2605140a1e0003\n"},
        {"c0034bd8", "000000", "-1 5 000000\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        RunResult r = probe({"ioctl", "/dev/kovabios", c.request, c.arg});
        ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
        EXPECT_EQ(r.out, c.output);
    }
    auto reqs = m.biosRequests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].request, 0xC0904B01ul);
    EXPECT_EQ(reqs[0].bytes, record);
    EXPECT_EQ(reqs[1].request, 0xC0044BDAul);
    EXPECT_EQ(reqs[1].bytes, "");
    // Requests are recorded with the argument as it was passed, before the answer was copied in.
    EXPECT_EQ(reqs[2].bytes, std::string(7, '\0'));  // as passed, before the answer
    EXPECT_EQ(reqs[3].bytes, std::string(3, '\0'));
}

TEST_F(RecordsTest, OnlyTheBiosDeviceIsAnswered)
{
    // Any other file, and the device itself without the stand-in, reach the
    // kernel, which knows no such request on them.
    RunResult other = probe({"ioctl", "/dev/null", "c0044bda", "null"});
    // 25 is ENOTTY.
    EXPECT_EQ(other.out, "-1 25 \n");
    RunResult plain = probe({"ioctl", "/dev/kovabios", "c0044bda", "null"}, true, false);
    EXPECT_EQ(plain.out, "-1 25 \n");
    EXPECT_TRUE(m.biosRequests().empty());
}

}  // namespace
