// The reboot replacement, its restore and the next power-on, driven by the
// library driver on a simulated NAS whose reboot, halt and poweroff only
// record their calls.
#include <gtest/gtest.h>

#include <signal.h>
#include <syslog.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver_run.h"
#include "hvxsim/machine.h"
#include "hvxsim/periphery.h"

namespace {

using hvxsim::Machine;
using Lines = std::vector<std::string>;
using State = std::map<std::string, std::string>;

// Every drive runs with this directory as its current directory, and the constructor writes the
// updater's program file here.
constexpr const char *kWork = "/volume1/upd@te";
// These are the two BIOS request codes the tests pick out: schedules() keeps only kSchedule
// records, and setBiosAnswer is aimed at one or the other to answer or refuse it.
constexpr unsigned long kSchedule = 0xC1344B13, kClock = 0xC0074B05;

// Only the installed flag differs between the machines built here; the cases with installed false
// are the ones the tests describe as without "/initrd".
hvxsim::Options options(bool installed)
{
    hvxsim::Options o;
    o.installed = installed;
    return o;
}

// A machine as a real one is laid out: halt and poweroff link to reboot,
// and the updater's program file waits in the working directory.
struct Nas {
    // The driver is installed before reboot's bytes are captured, so command holds the reboot the
    // driver will later move aside. Halt and poweroff are removed first so their names are free
    // for the links.
    explicit Nas(bool installed) : m(options(installed))
    {
        hvxtest::installDriver(m);
        // state() recognises the original by content alone, so any regular file with the same
        // bytes reads as "command", including the copies made of it under halt and poweroff.
        command = m.root().read("/sbin/reboot");
        for (const char *tool : {"/sbin/halt", "/sbin/poweroff"}) {
            m.root().remove(tool);
            m.root().symlink("/sbin/reboot", tool);
        }
        // The content must match the literal state() tests for "updater", and mode 0755 lets it be
        // run.
        m.root().write(std::string(kWork) + "/updater", "the updater's program\n", 0755);
    }

    // What each of the four names is now: "-" (absent), "link <target>",
    // "command" (the original reboot), "updater" or "other".
    State state()
    {
        State s;
        for (const char *p : {"/sbin/reboot", "/sbin/reboot.bak", "/sbin/halt", "/sbin/poweroff"}) {
            // lstat rather than stat, so a linked halt reads as "link /sbin/reboot" instead of as
            // the file it points at.
            auto st = m.root().lstat(p);
            if (!st)
                s[p] = "-";
            else if (S_ISLNK(st->st_mode))
                s[p] = "link " + m.root().readlink(p);
            else {
                std::string content = m.root().read(p);
                s[p] = content == command ? "command" : content == "the updater's program\n" ? "updater" : "other";
            }
        }
        return s;
    }

    Lines drive(const std::vector<std::string> &actions, const std::vector<std::string> &env = {})
    {
        // Each action given to the driver prints one "name=result" line, which lines() splits out
        // of standard output.
        hvxsim::Command c = hvxtest::driverCommand(actions);
        c.cwd = kWork;
        c.env = env;
        hvxsim::RunResult r = m.run(c);
        // EXPECT rather than ASSERT, so a non-zero exit is reported with stderr while the caller
        // still checks the lines returned.
        EXPECT_EQ(r.exitCode(), 0) << r.err;
        return hvxtest::lines(r.out);
    }

    Machine m;
    std::string command;
};

// The arguments follow the same four keys state() fills, so a layout compares with state() using
// ==.
State layout(const char *reboot, const char *bak, const char *halt, const char *poweroff)
{
    return {{"/sbin/reboot", reboot}, {"/sbin/reboot.bak", bak}, {"/sbin/halt", halt}, {"/sbin/poweroff", poweroff}};
}

// This is what Nas builds: nothing is moved aside yet, so reboot.bak is absent.
const State kOriginal = layout("command", "-", "link /sbin/reboot", "link /sbin/reboot");

// Nothing run in a machine reaches the host's power state: its commands are
// files of the machine that only record their calls.
TEST(MachinePowerCommands, OnlyRecord)
{
    // A plain machine with no driver installed: its three power commands start out as regular
    // files, not links.
    Machine m;
    for (const char *tool : {"/sbin/reboot", "/sbin/halt", "/sbin/poweroff"}) {
        auto st = m.root().lstat(tool);
        ASSERT_TRUE(st) << tool;
        EXPECT_TRUE(S_ISREG(st->st_mode)) << tool;
    }
    // Chained with &&, all three calls are recorded only if each exits 0; poweroff is found by its
    // bare name.
    EXPECT_EQ(m.sh("/sbin/reboot -f && /sbin/halt && poweroff -p now").exitCode(), 0);
    EXPECT_EQ(hvxsim::powerCalls(m), (Lines{"reboot -f", "halt", "poweroff -p now"}));
}

TEST(UPDTReplaceReboot, InstalledAndWithoutInitrd)
{
    // With installed true, halt and poweroff become copies of the command moved into reboot.bak,
    // and reboot holds the updater.
    struct Case {
        bool installed;
        State replaced;
    } cases[] = {
        {true, layout("updater", "command", "command", "command")},
        // Without "/initrd" halt and poweroff are left as they are.
        {false, layout("updater", "command", "link /sbin/reboot", "link /sbin/reboot")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.installed);
        Nas nas(c.installed);
        EXPECT_EQ(nas.drive({"replacereboot"}), Lines{"replacereboot=0"});
        EXPECT_EQ(nas.state(), c.replaced);
        // A successful replacement or restore logs nothing.
        EXPECT_TRUE(nas.m.syslog().empty());
        EXPECT_EQ(nas.drive({"restorereboot"}), Lines{"restorereboot=0"});
        EXPECT_EQ(nas.state(), kOriginal);
        EXPECT_TRUE(nas.m.syslog().empty());
        // The restored commands are the machine's own again.
        EXPECT_EQ(nas.m.sh("/sbin/halt; /sbin/poweroff; /sbin/reboot").exitCode(), 0);
        EXPECT_EQ(hvxsim::powerCalls(nas.m), (Lines{"halt", "poweroff", "reboot"}));
    }
}

// Each step that fails stops the replacement there; nothing before it is
// undone.
TEST(UPDTReplaceReboot, FailureStopsAtItsStep)
{
    // inject holds driver actions run before replacereboot: failop takes an operation, a path and
    // a number, and failcmd a copy target and the status it exits with. The cases give the step
    // order: rename reboot to reboot.bak, remove poweroff, remove halt, copy poweroff, copy halt,
    // then copy the updater to reboot.
    struct Case {
        const char *name;
        std::vector<std::string> inject;
        std::string rc;
        const char *message;
        State after;
    } cases[] = {
        {"rename", {"failop", "rename", "/sbin/reboot", "13"}, "-1", "failed to backup reboot binary.", kOriginal},
        // A second replacement keeps the command the first moved aside.
        {"replaced already", {"replacereboot"}, "-1", "failed to backup reboot binary.",
         layout("updater", "command", "command", "command")},
        {"remove poweroff", {"failop", "unlink", "/sbin/poweroff", "13"}, "-1", "failed to remove original poweroff.",
         layout("-", "command", "link /sbin/reboot", "link /sbin/reboot")},
        {"remove halt", {"failop", "unlink", "/sbin/halt", "13"}, "-1", "failed to remove original halt.",
         layout("-", "command", "link /sbin/reboot", "-")},
        {"copy poweroff", {"failcmd", "/sbin/poweroff", "3"}, "3", "failed to create new poweroff.",
         layout("-", "command", "-", "-")},
        {"copy halt", {"failcmd", "/sbin/halt", "4"}, "4", "failed to create new halt.",
         layout("-", "command", "-", "command")},
        {"copy updater", {"failcmd", "updater", "5"}, "5", "failed to create new reboot.",
         layout("-", "command", "command", "command")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Nas nas(true);
        auto actions = c.inject;
        actions.push_back("replacereboot");
        auto out = nas.drive(actions);
        // One line comes from the injected action and one from replacereboot.
        ASSERT_EQ(out.size(), 2u);
        // File operations that fail give -1, while a failed copy gives the copy's own status, such
        // as 3 for poweroff.
        EXPECT_EQ(out[1], "replacereboot=" + c.rc);
        EXPECT_EQ(nas.state(), c.after);
        EXPECT_EQ(nas.m.logMessages(), Lines{c.message});
        // The restore is the way back from wherever it stopped.
        nas.m.clearSyslog();
        // Restore gives -1 only when nothing was moved aside. For example, "rename" fails with -1
        // and leaves kOriginal, so restore finds no reboot.bak. "replaced already" also gives -1,
        // but it leaves reboot.bak present, so restore gives 0.
        EXPECT_EQ(nas.drive({"restorereboot"}), Lines{std::string("restorereboot=") + (c.rc == "-1" && c.after == kOriginal ? "-1" : "0")});
        EXPECT_EQ(nas.state(), kOriginal);
    }
}

// A real failing copy: the program file is not in the working directory.
TEST(UPDTReplaceReboot, MissingProgramFileGivesTheCopysStatus)
{
    // Nothing is injected here: the copy fails for real, and the driver passes on its status 1.
    // Reboot is already moved aside, while halt and poweroff stay links because this machine is
    // not installed.
    Nas nas(false);
    nas.m.root().remove(std::string(kWork) + "/updater");
    EXPECT_EQ(nas.drive({"replacereboot"}), Lines{"replacereboot=1"});
    EXPECT_EQ(nas.state(), layout("-", "command", "link /sbin/reboot", "link /sbin/reboot"));
    EXPECT_EQ(nas.m.logMessages(), Lines{"failed to create new reboot."});
}

TEST(UPDTRestoreReboot, FailureStopsAtItsStep)
{
    // This is the layout a successful replacement leaves on an installed machine, and every case
    // starts its restore from it.
    const State replaced = layout("updater", "command", "command", "command");
    struct Case {
        const char *name;
        std::vector<std::string> inject;
        std::string rc;
        const char *message;
        State after;
    } cases[] = {
        {"remove reboot", {"failop", "unlink", "/sbin/reboot", "13"}, "-1", "failed to remove replaced reboot.",
         replaced},
        {"rename", {"failop", "rename", "/sbin/reboot.bak", "13"}, "-1", "failed to restore reboot binary.",
         layout("-", "command", "command", "command")},
        {"remove poweroff", {"failop", "unlink", "/sbin/poweroff", "13"}, "-1", "failed to remove replaced poweroff.",
         layout("command", "-", "command", "command")},
        {"remove halt", {"failop", "unlink", "/sbin/halt", "13"}, "-1", "failed to remove replaced halt.",
         layout("command", "-", "command", "-")},
        {"link poweroff", {"failcmd", "/sbin/poweroff", "6"}, "6", "failed to restore poweroff.",
         layout("command", "-", "-", "-")},
        {"link halt", {"failcmd", "/sbin/halt", "7"}, "7", "failed to restore halt.",
         layout("command", "-", "-", "link /sbin/reboot")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Nas nas(true);
        // The replacement runs first with nothing injected, so the failures below come from
        // restorereboot alone.
        EXPECT_EQ(nas.drive({"replacereboot"}), Lines{"replacereboot=0"});
        auto actions = c.inject;
        actions.push_back("restorereboot");
        auto out = nas.drive(actions);
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[1], "restorereboot=" + c.rc);
        EXPECT_EQ(nas.state(), c.after);
        EXPECT_EQ(nas.m.logMessages(), Lines{c.message});
    }
}

TEST(UPDTRestoreReboot, WithoutTheMovedCommandNothingChanges)
{
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed);
        Nas nas(installed);
        // Without reboot.bak the restore gives -1, logs why, and leaves all four names as they
        // were, whether or not the machine is installed.
        EXPECT_EQ(nas.drive({"restorereboot"}), Lines{"restorereboot=-1"});
        EXPECT_EQ(nas.state(), kOriginal);
        EXPECT_EQ(nas.m.logMessages(), Lines{"backup file does not exist."});
    }
}

// The schedule entry the board received, in the record's order.
struct Sent {
    // The fields are decoded from the raw request bytes by schedules(); the defaulted == lets
    // whole vectors be compared.
    int count, enabled, minute, hour, mask;
    bool operator==(const Sent &) const = default;
};

std::vector<Sent> schedules(Machine &m)
{
    std::vector<Sent> out;
    for (const auto &r : m.biosRequests()) {
        if (r.request != kSchedule) continue;
        // The cast to unsigned char keeps bytes of 0x80 and above from sign-extending into
        // negative ints.
        auto b = [&](size_t i) { return static_cast<unsigned char>(r.bytes[i]); };
        // << binds tighter than |, so bytes 0 and 1 form a little-endian 16-bit count; for
        // example, 01 00 gives 1. Minute, hour and mask are single bytes at offsets 8, 9 and 10.
        out.push_back({b(0) | b(1) << 8, b(4) | b(5) << 8, b(8), b(9), b(10)});
    }
    return out;
}

// Seconds since the epoch of a UTC time today.
long long todayAt(int hour, int minute, int second)
{
    time_t now = time(nullptr);
    // now - now % 86400 is today's UTC midnight in POSIX time. For example, todayAt(10, 0, 29) is
    // midnight plus 36029.
    return static_cast<long long>(now - now % 86400 + hour * 3600 + minute * 60 + second);
}

TEST(UPDTSetNextPowerOn, TwoMinutesAheadOfTheSystemClock)
{
    // The power-on is set to local time plus two minutes, rounded to the minute with 30 seconds
    // rounding up, and is sent in UTC. For example, 10:00:29 gives 10:02 but 10:00:30 gives 10:03,
    // and 23:58:40 gives 00:00:40, which rounds to 00:01. IST-5:30 turns 04:30:29 UTC into
    // 10:00:29 local, then 10:02 local, sent as 04:32.
    struct Case {
        const char *tz;
        long long now;  // UTC
        Sent sent;
    } cases[] = {
        {"UTC0", todayAt(23, 58, 40), {1, 1, 1, 0, 0x7F}},
        {"UTC0", todayAt(10, 0, 29), {1, 1, 2, 10, 0x7F}},
        {"UTC0", todayAt(10, 0, 30), {1, 1, 3, 10, 0x7F}},
        {"UTC0", todayAt(10, 58, 0), {1, 1, 0, 11, 0x7F}},
        // Local 10:00:29 is 10:02 local, sent in UTC.
        {"PST8", todayAt(18, 0, 29), {1, 1, 2, 18, 0x7F}},
        {"IST-5:30", todayAt(4, 30, 29), {1, 1, 32, 4, 0x7F}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.now));
        Nas nas(true);
        // The "now" action sets the driver's clock to the given seconds and echoes it back.
        EXPECT_EQ(nas.drive({"now", std::to_string(c.now), "nextpoweron"}, {std::string("TZ=") + c.tz}),
                  (Lines{"now=" + std::to_string(c.now), "nextpoweron=0"}));
        EXPECT_EQ(schedules(nas.m), std::vector<Sent>{c.sent});
        EXPECT_TRUE(nas.m.syslog().empty());
    }
}

TEST(UPDTSetNextPowerOn, OneMinuteAheadOfTheBiosClockWithoutInitrd)
{
    // Without "/initrd" the time is the BIOS clock plus one minute, rounded the same way. For
    // example, 10:00:29 gives 10:01, 10:00:30 gives 10:02, and 23:59:30 gives 00:00:30, which
    // rounds to 00:01.
    struct Case {
        int second, minute, hour;
        Sent sent;
    } cases[] = {
        {29, 0, 10, {1, 1, 1, 10, 0x7F}},
        {30, 0, 10, {1, 1, 2, 10, 0x7F}},
        {30, 59, 23, {1, 1, 1, 0, 0x7F}},
        {0, 58, 10, {1, 1, 59, 10, 0x7F}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.hour) + ":" + std::to_string(c.minute) + ":" + std::to_string(c.second));
        Nas nas(false);
        // The seven bytes put second, minute and hour first as plain numbers, followed by four
        // zeros.
        std::string rtc = {static_cast<char>(c.second), static_cast<char>(c.minute), static_cast<char>(c.hour), 0, 0, 0, 0};
        nas.m.setBiosAnswer(kClock, 0, 0, rtc);
        // The system clock is far from the BIOS clock: it is not the one read.
        EXPECT_EQ(nas.drive({"now", std::to_string(todayAt(3, 3, 3)), "nextpoweron"}, {"TZ=UTC0"}).back(),
                  "nextpoweron=0");
        auto reqs = nas.m.biosRequests();
        ASSERT_FALSE(reqs.empty());
        // The clock is read before anything is scheduled, as the first BIOS request, with a
        // seven-byte answer.
        EXPECT_EQ(reqs[0].request, kClock);
        EXPECT_EQ(reqs[0].bytes.size(), 7u);
        EXPECT_EQ(schedules(nas.m), std::vector<Sent>{c.sent});
    }
}

TEST(UPDTSetNextPowerOn, Failures)
{
    struct Case {
        const char *name;
        bool installed, device;
        unsigned long failing;
        const char *message;
    } cases[] = {
        {"no BIOS device", false, false, 0, "Failed to get device."},
        {"clock request", false, true, kClock, "Failed to get current time."},
        {"schedule refused", true, true, kSchedule, "Failed to set next power-on. please do it manually."},
        {"schedule refused, BIOS clock", false, true, kSchedule, "Failed to set next power-on. please do it manually."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxsim::Options o;
        o.installed = c.installed;
        o.biosDevice = c.device;
        Machine m(o);
        hvxtest::installDriver(m);
        // A failing code of 0 injects nothing; the "no BIOS device" case fails only because the
        // machine has no device.
        if (c.failing) m.setBiosAnswer(c.failing, -1, 5);
        // Every failure gives -1 and logs exactly one message saying which step stopped.
        EXPECT_EQ(hvxtest::drive(m, {"nextpoweron"}), Lines{"nextpoweron=-1"});
        EXPECT_EQ(m.logMessages(), Lines{c.message});
    }
}

// A program of the machine under the name envctld, which never ends by
// itself (the machine's sleeps are real for it).
hvxsim::Process startDaemon(Machine &m, const std::string &name)
{
    // The program is a copy of sleep under the given name. fakeClock is false, so sleep 1000
    // really lasts, and the process outlives all of the driver's waits.
    m.installProgram("/usr/bin/sleep", "/root/" + name);
    hvxsim::Command c;
    c.program = "/root/" + name;
    c.args = {"1000"};
    c.fakeClock = false;
    return m.start(c);
}

std::vector<uint64_t> driverSleeps(Machine &m, pid_t notOf)
{
    std::vector<uint64_t> out;
    // Every process's sleeps are recorded, so the daemon's own sleep is dropped. A notOf of -1
    // matches no pid and drops nothing.
    for (const auto &s : m.sleeps())
        if (s.pid != notOf) out.push_back(s.nanoseconds);
    return out;
}

TEST(UPDTSetNextPowerOn, EnvctldThatNeverEndsIsKilledAfterFiveChecks)
{
    Nas nas(true);
    hvxsim::Process daemon = startDaemon(nas.m, "envctld");
    nas.m.root().write("/var/run/envctld.pid", std::to_string(daemon.pid()) + "\n");
    EXPECT_EQ(nas.drive({"nextpoweron"}).back(), "nextpoweron=0");
    // The driver checks five times, counting down from 5 to 1, before it sends SIGKILL.
    EXPECT_EQ(nas.m.logMessages(),
              (Lines{"Waiting for envctld terminatation --- 5", "Waiting for envctld terminatation --- 4",
                     "Waiting for envctld terminatation --- 3", "Waiting for envctld terminatation --- 2",
                     "Waiting for envctld terminatation --- 1", "Send SIGKILL to Envctld"}));
    // The waits are in nanoseconds: five one-second waits between checks, then three seconds after
    // the kill.
    EXPECT_EQ(driverSleeps(nas.m, daemon.pid()),
              (std::vector<uint64_t>{1000000000, 1000000000, 1000000000, 1000000000, 1000000000, 3000000000}));
    // The wait is bounded, so a daemon that survived fails the test instead of hanging it.
    hvxsim::RunResult r = daemon.wait(std::chrono::seconds(10));
    EXPECT_TRUE(r.signaled());
    EXPECT_EQ(r.signal(), SIGKILL);
    // Killing the daemon does not stop the schedule from being sent, exactly once.
    EXPECT_EQ(schedules(nas.m).size(), 1u);
}

// No wait and no signal: a pid file naming no process, a process that is
// not envctld (a stale file whose number was reused), or no file.
TEST(UPDTSetNextPowerOn, NothingToWaitFor)
{
    struct Case {
        const char *name;
        const char *daemon;  // a program started under this name, its pid in the file
        const char *pidFile;  // else this content
    } cases[] = {
        {"stale pid file", "sleeper", nullptr},
        {"ended", nullptr, "99999\n"},
        {"empty", nullptr, ""},
        {"no file", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Nas nas(true);
        std::optional<hvxsim::Process> other;
        // -1 matches no pid, so driverSleeps keeps every sleep when no other process is started.
        pid_t otherPid = -1;
        if (c.daemon) {
            other.emplace(startDaemon(nas.m, c.daemon));
            otherPid = other->pid();
            nas.m.root().write("/var/run/envctld.pid", std::to_string(otherPid) + "\n");
        } else if (c.pidFile) {
            nas.m.root().write("/var/run/envctld.pid", c.pidFile);
        }
        EXPECT_EQ(nas.drive({"nextpoweron"}).back(), "nextpoweron=0");
        EXPECT_TRUE(nas.m.logMessages().empty());
        EXPECT_TRUE(driverSleeps(nas.m, otherPid).empty());
        if (other) {
            // A live process whose pid fills the file is not enough: the driver must also see the
            // name envctld before it waits or signals.
            EXPECT_TRUE(other->running()) << "a process that is not envctld was signalled";
        }
        EXPECT_EQ(schedules(nas.m).size(), 1u);
    }
}

TEST(UPDTRebootEntry, OnlyTheNameRebootPowersOff)
{
    struct Case {
        const char *argv0;
        const char *rc;
        bool poweredOff;
    } cases[] = {
        {"/sbin/reboot", "0", true},   {"reboot", "0", true},       {"./reboot", "0", true},
        {"updater", "1", false},       {"/sbin/reboot.bak", "1", false}, {"/sbin/rebootx", "1", false},
        {"/sbin/reboot/", "1", false}, {"", "1", false},            {"null", "-1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argv0);
        Nas nas(true);
        EXPECT_EQ(nas.drive({"rebootentry", c.argv0}), Lines{std::string("rebootentry=") + c.rc});
        EXPECT_EQ(hvxsim::powerCalls(nas.m), c.poweredOff ? Lines{"poweroff"} : Lines{});
        // The schedule is sent before powering off, once for each accepted name.
        EXPECT_EQ(schedules(nas.m).size(), c.poweredOff ? 1u : 0u);
        EXPECT_EQ(nas.m.logMessages(), std::string(c.argv0) == "null" ? Lines{"Invalid parameter."} : Lines{});
    }
}

// Without a schedule the machine would not come back: it stays on.
TEST(UPDTRebootEntry, NoPowerOffWithoutTheSchedule)
{
    Nas nas(true);
    nas.m.setBiosAnswer(kSchedule, -1, 5);
    // The entry still gives 0 when the schedule is refused, but no power call is made, and the
    // refusal is logged.
    EXPECT_EQ(nas.drive({"rebootentry", "/sbin/reboot"}), Lines{"rebootentry=0"});
    EXPECT_TRUE(hvxsim::powerCalls(nas.m).empty());
    EXPECT_EQ(nas.m.logMessages(), Lines{"Failed to set next power-on. please do it manually."});
}

}  // namespace
