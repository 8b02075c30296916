// The power-on schedule and the EuP bits, driven by the library driver on a
// simulated NAS whose BIOS device records every request.
#include <gtest/gtest.h>

#include <syslog.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver_run.h"
#include "hvxsim/machine.h"

namespace {

using hvxsim::Machine;
using Lines = std::vector<std::string>;

constexpr unsigned long kSchedule = 0xC1344B13, kQuery = 0xC0044BDA, kCommand = 0xC0904B01;
// A refused schedule records the bad-parameter code with its source file.
constexpr const char *kRefused = "schedule=-1 3328 external/external_auto_power_on_hw_set.cpp";
constexpr unsigned long kSuperioRead = 0xC0034BD8, kSuperioWrite = 0xC0034BD9;

struct Entry {
    int hour, minute, mask;
};

// The 308 bytes the device reads: count, enabled, then three bytes a time.
std::string scheduleRecord(int32_t count, int32_t enabled, const std::vector<Entry> &entries)
{
    std::string r(308, '\0');
    for (int i = 0; i < 4; ++i) {
        r[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(count) >> (8 * i));
        r[static_cast<size_t>(4 + i)] = static_cast<char>(static_cast<uint32_t>(enabled) >> (8 * i));
    }
    for (size_t k = 0; k < entries.size(); ++k) {
        r[8 + 3 * k] = static_cast<char>(entries[k].minute);
        r[9 + 3 * k] = static_cast<char>(entries[k].hour);
        r[10 + 3 * k] = static_cast<char>(entries[k].mask);
    }
    return r;
}

// The command code of a recorded BIOS_COMMAND.
int64_t commandCode(const hvxsim::BiosRequest &r)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(r.bytes[static_cast<size_t>(i)]);
    return static_cast<int64_t>(v);
}

std::vector<unsigned long> requestNumbers(Machine &m)
{
    std::vector<unsigned long> out;
    for (const auto &r : m.biosRequests()) out.push_back(r.request);
    return out;
}

std::string text(const Entry &e)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%d:%d/0x%x", e.hour, e.minute, e.mask);
    return buf;
}

std::vector<std::string> scheduleAction(int enabled, int count, const std::vector<Entry> &entries)
{
    std::vector<std::string> a = {"schedule", std::to_string(enabled), std::to_string(count),
                                  std::to_string(entries.size())};
    for (const auto &e : entries) a.push_back(text(e));
    return a;
}

hvxsim::RunResult runIn(Machine &m, const std::vector<std::string> &actions, const std::string &tz)
{
    hvxsim::Command c = hvxtest::driverCommand(actions);
    c.env = {"TZ=" + tz};
    return m.run(c);
}

// A rule with daylight saving from twenty days before today to twenty days
// after (wrapping the year's end like a southern-hemisphere rule): UTC+1 in
// winter, UTC+2 while daylight saving runs, so today is always in it.
std::string daylightSavingToday()
{
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    // Julian days of a rule run 1 to 365 and never count 29 February.
    bool leap = (tm.tm_year % 4 == 0 && tm.tm_year % 100 != 0) || (tm.tm_year + 1900) % 400 == 0;
    int day = tm.tm_yday + 1 - (leap && tm.tm_yday >= 59 ? 1 : 0);
    int start = day - 20, end = day + 20;
    if (start < 1) start += 365;
    if (end > 365) end -= 365;
    return "CET-1CEST,J" + std::to_string(start) + ",J" + std::to_string(end);
}

TEST(KOVAExternalAutoPowerOnHwSet, LocalTimesReachTheBoardInUtc)
{
    struct Case {
        std::string tz;
        std::vector<Entry> local, utc;
    } cases[] = {
        // UTC-8: eight hours later, so evenings move to the next day.
        {"PST8", {{20, 30, 0x01}, {6, 0, 0x40}, {16, 0, 0x40}, {15, 59, 0x7F}},
         {{4, 30, 0x02}, {14, 0, 0x40}, {0, 0, 0x01}, {23, 59, 0x7F}}},
        // UTC+5:30: the minutes borrow from the hour.
        {"IST-5:30", {{0, 10, 0x02}, {5, 45, 0x41}, {5, 29, 0x41}, {12, 0, 0x7F}},
         {{18, 40, 0x01}, {0, 15, 0x41}, {23, 59, 0x60}, {6, 30, 0x7F}}},
        // In daylight saving the shift is one hour more than standard time's.
        {daylightSavingToday(), {{1, 30, 0x01}, {10, 0, 0x08}, {2, 0, 0x7F}},
         {{23, 30, 0x40}, {8, 0, 0x08}, {0, 0, 0x7F}}},
        // UTC+8: mornings move to the day before.
        {"XST-8", {{6, 30, 0x01}, {10, 0, 0x40}}, {{22, 30, 0x40}, {2, 0, 0x40}}},
        // UTC-5: late evenings move to the day after, bit 6 wrapping to bit 0.
        {"EST5", {{21, 15, 0x40}, {18, 59, 0x7F}}, {{2, 15, 0x01}, {23, 59, 0x7F}}},
        // UTC: times stay; bit 7 of a mask is dropped.
        {"UTC0", {{12, 0, 0xFF}, {0, 0, 0x80}, {23, 59, 0x55}}, {{12, 0, 0x7F}, {0, 0, 0x00}, {23, 59, 0x55}}},
        // Rules a day or more from UTC, which the C library accepts: the
        // time still lands two days away, not past the week or the clock.
        {"XXX+24:59", {{23, 59, 0x40}, {0, 0, 0x01}}, {{0, 58, 0x02}, {0, 59, 0x02}}},
        {"XXX-24:59", {{0, 0, 0x01}, {23, 59, 0x7F}}, {{23, 1, 0x20}, {23, 0, 0x7F}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tz);
        Machine m;
        hvxtest::installDriver(m);
        auto r = runIn(m, scheduleAction(1, static_cast<int>(c.local.size()), c.local), c.tz);
        EXPECT_EQ(hvxtest::lines(r.out), Lines{"schedule=0"}) << r.err;
        auto reqs = m.biosRequests();
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[0].request, kSchedule);
        EXPECT_EQ(reqs[0].bytes, scheduleRecord(static_cast<int>(c.utc.size()), 1, c.utc));
        EXPECT_EQ(reqs[1].request, kQuery);
        EXPECT_EQ(reqs[1].bytes, "");  // a null argument
        EXPECT_EQ(reqs[2].request, kCommand);
        EXPECT_EQ(commandCode(reqs[2]), 0x5700);
        EXPECT_TRUE(m.syslog().empty());
    }
}

// Only the entries in use are converted; the rest of the record is sent
// zeroed, whatever the caller left there.
TEST(KOVAExternalAutoPowerOnHwSet, EntriesBeyondTheCountAreNotSent)
{
    struct Case {
        int count;
        std::vector<Entry> local, utc;
    } cases[] = {
        {1, {{10, 0, 0x01}, {11, 0, 0x02}}, {{2, 0, 0x01}}},
        {0, {{10, 0, 0x01}}, {}},
        {-3, {{10, 0, 0x01}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        Machine m;
        hvxtest::installDriver(m);
        auto r = runIn(m, scheduleAction(7, c.count, c.local), "XST-8");
        EXPECT_EQ(hvxtest::lines(r.out), Lines{"schedule=0"}) << r.err;
        auto reqs = m.biosRequests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs[0].bytes, scheduleRecord(c.count, 7, c.utc));
        EXPECT_EQ(requestNumbers(m), (std::vector<unsigned long>{kSchedule, kQuery, kCommand}));
    }
}

TEST(KOVAExternalAutoPowerOnHwSet, DisabledScheduleIsSentAsGiven)
{
    Machine m;
    hvxtest::installDriver(m);
    std::vector<Entry> entries = {{6, 30, 0x01}, {23, 0, 0xFF}};
    auto r = runIn(m, scheduleAction(0, 1, entries), "XST-8");
    EXPECT_EQ(hvxtest::lines(r.out), Lines{"schedule=0"}) << r.err;
    auto reqs = m.biosRequests();
    ASSERT_EQ(reqs.size(), 2u);  // no query
    EXPECT_EQ(reqs[0].request, kSchedule);
    EXPECT_EQ(reqs[0].bytes, scheduleRecord(1, 0, entries));
    EXPECT_EQ(reqs[1].request, kCommand);
    EXPECT_EQ(commandCode(reqs[1]), 0x5701);
}

// The query's answer 1 asks for the EuP bits to be cleared; the register is
// read, its bits 1 and 4 cleared and written back before the command.
TEST(KOVAExternalAutoPowerOnHwSet, EupBitsClearedOnlyWhenTheQueryAnswersOne)
{
    struct Case {
        int answer;
        bool cleared;
    } cases[] = {{0, false}, {1, true}, {2, false}, {-1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        Machine m;
        hvxtest::installDriver(m);
        m.setBiosAnswer(kQuery, c.answer, c.answer < 0 ? 5 : 0);
        m.setBiosAnswer(kSuperioRead, 0, 0, std::string("\x04\xfa\x37", 3));
        auto r = runIn(m, scheduleAction(1, 1, {{3, 0, 0x7F}}), "UTC0");
        EXPECT_EQ(hvxtest::lines(r.out), Lines{"schedule=0"}) << r.err;
        auto reqs = m.biosRequests();
        std::vector<unsigned long> expect = {kSchedule, kQuery, kCommand};
        if (c.cleared) expect = {kSchedule, kQuery, kSuperioRead, kSuperioWrite, kCommand};
        ASSERT_EQ(requestNumbers(m), expect);
        if (c.cleared) {
            EXPECT_EQ(reqs[2].bytes, std::string("\x04\xfa\x00", 3));
            EXPECT_EQ(reqs[3].bytes, std::string("\x04\xfa\x25", 3));  // 0x37 without 0x12
        }
        EXPECT_EQ(commandCode(reqs.back()), 0x5700);
    }
}

// A failed EuP step does not fail the schedule.
TEST(KOVAExternalAutoPowerOnHwSet, FailedEupClearingIsNotExamined)
{
    Machine m;
    hvxtest::installDriver(m);
    m.setBiosAnswer(kQuery, 1);
    m.setBiosAnswer(kSuperioRead, -1, 5);
    auto r = runIn(m, scheduleAction(1, 0, {}), "UTC0");
    EXPECT_EQ(hvxtest::lines(r.out), Lines{"schedule=0"}) << r.err;
    EXPECT_EQ(requestNumbers(m), (std::vector<unsigned long>{kSchedule, kQuery, kSuperioRead, kCommand}));
    EXPECT_EQ(m.logMessages(), Lines{"superio read faild."});
}

TEST(KOVAExternalAutoPowerOnHwSet, Failures)
{
    std::vector<Entry> full(100, Entry{23, 59, 0x7F});
    struct Case {
        const char *name;
        std::vector<std::string> action;
        bool device;
        int scheduleAnswer;
        const char *out;
        std::vector<unsigned long> requests;
    } cases[] = {
        {"null", {"schedule", "null"}, true, 0, kRefused, {}},
        {"count 101", scheduleAction(1, 101, {{1, 0, 1}}), true, 0, kRefused, {}},
        {"count 101 disabled", scheduleAction(0, 101, {}), true, 0, kRefused, {}},
        {"minute 60", scheduleAction(1, 2, {{1, 0, 1}, {1, 60, 1}}), true, 0, kRefused, {}},
        {"hour 24", scheduleAction(1, 1, {{24, 0, 1}}), true, 0, kRefused, {}},
        {"hour 24 disabled", scheduleAction(0, 1, {{24, 0, 1}}), true, 0, kRefused, {}},
        // Entries beyond the count are not looked at.
        {"bad entry beyond the count", scheduleAction(1, 1, {{1, 0, 1}, {99, 99, 1}}), true, 0, "schedule=0",
         {kSchedule, kQuery, kCommand}},
        {"count 100", scheduleAction(1, 100, full), true, 0, "schedule=0", {kSchedule, kQuery, kCommand}},
        {"no device", scheduleAction(1, 1, {{1, 0, 1}}), false, 0, "schedule=-1 0 -", {}},
        {"refused", scheduleAction(1, 1, {{1, 0, 1}}), true, -1, "schedule=-1 0 -", {kSchedule}},
        {"refused disabled", scheduleAction(0, 1, {{1, 0, 1}}), true, -1, "schedule=-1 0 -", {kSchedule}},
        // Only a negative answer is a refusal.
        {"answered 3", scheduleAction(0, 1, {{1, 0, 1}}), true, 3, "schedule=0", {kSchedule, kCommand}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxsim::Options o;
        o.biosDevice = c.device;
        Machine m(o);
        hvxtest::installDriver(m);
        if (c.scheduleAnswer) m.setBiosAnswer(kSchedule, c.scheduleAnswer, 22);
        auto r = runIn(m, c.action, "UTC0");
        EXPECT_EQ(hvxtest::lines(r.out), Lines{c.out}) << r.err;
        EXPECT_EQ(requestNumbers(m), c.requests);
        EXPECT_TRUE(m.syslog().empty());
    }
}

TEST(KOVAExternalSuperioEupControl, SetsOrClearsBitsOneAndFour)
{
    struct Case {
        int enable;
        unsigned char before, after;
    } cases[] = {{1, 0x00, 0x12}, {0, 0xFF, 0xED}, {1, 0xED, 0xFF}, {0, 0x12, 0x00}, {7, 0x80, 0x92}, {1, 0x12, 0x12}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.enable) + " " + std::to_string(c.before));
        Machine m;
        hvxtest::installDriver(m);
        m.setBiosAnswer(kSuperioRead, 0, 0, std::string("\x04\xfa", 2) + static_cast<char>(c.before));
        EXPECT_EQ(hvxtest::drive(m, {"eup", std::to_string(c.enable)}), Lines{"eup=0"});
        auto reqs = m.biosRequests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].request, kSuperioRead);
        EXPECT_EQ(reqs[0].bytes, std::string("\x04\xfa\x00", 3));
        EXPECT_EQ(reqs[1].request, kSuperioWrite);
        EXPECT_EQ(reqs[1].bytes, std::string("\x04\xfa", 2) + static_cast<char>(c.after));
        EXPECT_TRUE(m.syslog().empty());
    }
}

TEST(KOVAExternalSuperioEupControl, FailuresAreLogged)
{
    struct Case {
        const char *name;
        bool device;
        int readAnswer, writeAnswer;
        const char *message;
        std::vector<unsigned long> requests;
    } cases[] = {
        {"no device", false, 0, 0, "open kovabios faild.", {}},
        {"read", true, -1, 0, "superio read faild.", {kSuperioRead}},
        {"read answers 1", true, 1, 0, "superio read faild.", {kSuperioRead}},
        {"write", true, 0, -1, "superio write faild.", {kSuperioRead, kSuperioWrite}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxsim::Options o;
        o.biosDevice = c.device;
        Machine m(o);
        hvxtest::installDriver(m);
        if (c.readAnswer) m.setBiosAnswer(kSuperioRead, c.readAnswer, 5);
        if (c.writeAnswer) m.setBiosAnswer(kSuperioWrite, c.writeAnswer, 5);
        EXPECT_EQ(hvxtest::drive(m, {"eup", "1"}), Lines{"eup=-1"});
        EXPECT_EQ(requestNumbers(m), c.requests);
        auto logs = m.syslog();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].level(), LOG_ERR);
        EXPECT_EQ(logs[0].text.rfind("external/external_superio_eup_control.cpp:", 0), 0u) << logs[0].text;
        EXPECT_EQ(logs[0].message(), c.message);
    }
}

}  // namespace
