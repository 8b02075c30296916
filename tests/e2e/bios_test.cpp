// The BIOS image staged on the second boot partition of a simulated NAS, its
// RC power step and its rollback, driven through the library driver and
// through option -b of the real updater.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver_run.h"
#include "end_state.h"
#include "fake_program.h"
#include "hvxsim/machine.h"
#include "hvxsim/update.h"
#include "temp_dir.h"

namespace {

using namespace hvxsim;
using Lines = std::vector<std::string>;

constexpr const char *kPatchDir = "/volume1/upd@te";
constexpr const char *kMarker = "/var/.updater_enable_rcpower";
constexpr unsigned long kQuery = 0xC0044BDA;
constexpr unsigned long kCommand = 0xC0904B01;

const std::string &romImage()
{
    static const std::string rom = sampleBytes(256 << 10, 21);
    return rom;
}
const std::string &r2Image()
{
    static const std::string rom = sampleBytes(256 << 10, 22);
    return rom;
}

// The record of a command with no data, as the BIOS device reads it.
std::string commandRecord(int64_t code)
{
    std::string r(144, '\0');
    for (int i = 0; i < 8; ++i) r[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint64_t>(code) >> (8 * i));
    return r;
}

// How the machine and its patch are made.
struct NasSetup {
    int build = 2000;
    std::string model = "HVXSIM\n";
    std::optional<std::string> revision = "";  // nullopt: no revision file
    std::optional<int> answer = 1;             // the query's answer; nullopt: the request fails
    bool uart2 = false;                        // "supportuart2" is "yes"
    std::optional<std::string> rcPower;        // "enableRCPower"; nullopt: absent
    bool rom = true, romR2 = false;            // images in the patch
    uint64_t partitionBytes = 8ull << 20;
    bool partition = true;  // /dev/kovaboot2 exists
    bool biosDevice = true;
};

Options machineOptions(const NasSetup &s)
{
    Options o;
    o.hwVersion = s.model;
    o.hwRevision = s.revision.value_or("");
    o.biosDevice = s.biosDevice;
    return o;
}

class Nas {
public:
    explicit Nas(const NasSetup &s) : m(machineOptions(s))
    {
        if (!s.revision) m.root().remove("/proc/sys/kernel/kova_hw_revision");
        SystemSpec sys;
        sys.build = s.build;
        if (s.uart2) sys.defaultsInfo = {{"supportuart2", "yes"}};
        if (s.rcPower) sys.info = {{"enableRCPower", *s.rcPower}};
        m.installSystem(sys);
        m.addVolume("/volume1", 32ull << 20);
        if (s.partition) m.attachFilesystem("/dev/kovaboot2", {"ext2", s.partitionBytes, {{"/zImage", "kernel"}}});
        Patch p;
        if (s.rom) p.file("bios.ROM", romImage(), false);
        if (s.romR2) p.file("bios_r2.ROM", r2Image(), false);
        program = m.installPatch(p, kPatchDir);
        if (s.answer)
            m.setBiosAnswer(kQuery, *s.answer);
        else
            m.setBiosAnswer(kQuery, -1, 5);
        hvxtest::installDriver(m);
    }

    // The staging (or other driver actions) run in the patch directory; the
    // result lines after the change into it.
    Lines drive(const Lines &actions = {"biosupgrade"})
    {
        Lines all = {"chdir", kPatchDir};
        all.insert(all.end(), actions.begin(), actions.end());
        Lines out = hvxtest::drive(m, all);
        if (out.empty() || out[0] != "chdir=1") {
            ADD_FAILURE() << "cannot enter the patch directory";
            return out;
        }
        return Lines(out.begin() + 1, out.end());
    }

    // -b and the rest of the arguments; faults for the test hooks.
    Command commandB(const Lines &args, const std::string &faults = "")
    {
        Command c;
        c.program = program;
        c.args = args;
        c.timeLimit = std::chrono::seconds(30);
        if (!faults.empty()) {
            installHooks(m);
            c.preload = {kHooksLib};
            c.env.push_back("HVX_SIM_FAULTS=" + faults);
        }
        return c;
    }
    RunResult runB(const Lines &args, const std::string &faults = "") { return m.run(commandB(args, faults)); }

    // The names in the partition's root, read while nothing in the machine
    // has it mounted.
    Lines partitionNames() { return m.inspect("/dev/kovaboot2").tree().list("/"); }

    // An image and the RC power marker left by an earlier staging.
    void stageEarlier(const std::string &image)
    {
        m.inspect("/dev/kovaboot2").tree().write("/bios.ROM", image);
        m.root().write(kMarker, "");
    }

    // bios.ROM on the partition, read while nothing in the machine has it
    // mounted; nullopt when absent.
    std::optional<std::string> staged()
    {
        Machine::Mounted p = m.inspect("/dev/kovaboot2");
        if (!p.tree().exists("/bios.ROM")) return std::nullopt;
        return p.tree().read("/bios.ROM");
    }

    // The updater's messages in order, without their source prefixes and
    // without the library's own.
    Lines messages()
    {
        Lines out;
        for (const auto &r : m.syslog()) {
            if (r.text.rfind("updater/", 0) != 0) continue;
            EXPECT_EQ(r.level(), LOG_ERR) << r.text;
            out.push_back(r.message());
        }
        return out;
    }
    bool logged(const std::string &message) { return m.logged(LOG_ERR, message); }

    // The requests of the RC power command, on whichever road.
    std::vector<std::string> commandRecords()
    {
        std::vector<std::string> out;
        for (const auto &r : m.biosRequests())
            if (r.request == kCommand) out.push_back(r.bytes);
        return out;
    }

    void expectReleased()
    {
        auto sem = m.semaphore(hvxtest::kBootSemKey);
        if (sem) {
            EXPECT_EQ(sem->value, 1);
        }
        EXPECT_EQ(m.sh("grep -q ' /tmp/bootmnt ' /proc/mounts").exitCode(), 1);
    }

    Machine m;
    std::string program;
};

TEST(BiosUpgrade, ThresholdsByQueryAnswerAndModel)
{
    struct Model {
        const char *file;
        bool special;
    } models[] = {{"HVXSIM\n", false}, {"QB1812+\n", true}, {"QB1812+XS-j2\n", true}, {"QB1812\n", false}};
    for (std::optional<int> answer : {std::optional<int>(2), std::optional<int>(1), std::optional<int>()}) {
        for (const Model &model : models) {
            int threshold = answer == 2 && !model.special ? 2656 : 3761;
            for (int build : {threshold - 1, threshold}) {
                SCOPED_TRACE(std::string(model.file) + " answer " + (answer ? std::to_string(*answer) : "failed") +
                             " build " + std::to_string(build));
                NasSetup s;
                s.answer = answer;
                s.model = model.file;
                s.build = build;
                Nas nas(s);
                bool stage = build < threshold;
                // Begun only when it mounted the partition for the copy.
                EXPECT_EQ(nas.drive({"biosupgrade", "biosbegun"}),
                          (Lines{"biosupgrade=" + std::to_string(stage ? 1 : 0), "biosbegun=" + std::to_string(stage)}));

                // One query with a null argument.
                auto reqs = nas.m.biosRequests();
                ASSERT_EQ(reqs.size(), 1u);
                EXPECT_EQ(reqs[0].request, kQuery);
                EXPECT_EQ(reqs[0].bytes, "");

                Lines expect = {"file is empty, assuming the first revision."};
                if (stage) {
                    expect.push_back("Current HW Revision=");
                    if (answer != 2) expect.push_back("Enable RC Power");  // setting absent: nothing more
                    expect.push_back("BIOS upgrade finished!");
                } else {
                    expect.push_back("BIOS is up to date");
                }
                EXPECT_EQ(nas.m.logMessages(), expect);
                EXPECT_EQ(nas.staged(), stage ? std::optional<std::string>(romImage()) : std::nullopt);
                // Up to date: the boot lock was never taken.
                EXPECT_EQ(nas.m.installFlagWrites(), stage ? "10" : "");
                nas.expectReleased();
            }
        }
    }
}

TEST(BiosUpgrade, ImageChosenByRevision)
{
    struct Case {
        std::optional<std::string> revision;
        bool romR2;
        int rc;
        std::optional<std::string> staged;
        const char *message;
    } cases[] = {
        {"r2\n", true, 1, r2Image(), "Current HW Revision=r2"},
        {"r2", true, 1, r2Image(), "Current HW Revision=r2"},
        {"r2\n", false, -1, std::nullopt, "BIOS upgrade needed file is not exist"},
        {"r20\n", true, 1, romImage(), "Current HW Revision=r20"},
        {"R2\n", true, 1, romImage(), "Current HW Revision=R2"},
        {"r3\n", true, 1, romImage(), "Current HW Revision=r3"},
        {"", true, 1, romImage(), "Current HW Revision="},
        {std::nullopt, true, 1, romImage(), "find no hw revision file, assuming the first revision."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.revision ? "revision " + *c.revision : std::string("no revision file"));
        NasSetup s;
        s.revision = c.revision;
        s.romR2 = c.romR2;
        Nas nas(s);
        EXPECT_EQ(nas.drive(), Lines{"biosupgrade=" + std::to_string(c.rc)});
        EXPECT_TRUE(nas.logged(c.message)) << c.message;
        EXPECT_EQ(nas.staged(), c.staged);
        nas.expectReleased();
    }
}

TEST(BiosUpgrade, MissingImageFailsEvenWhenTheBiosIsUpToDate)
{
    NasSetup s;
    s.rom = false;
    s.romR2 = true;  // only for the second revision
    s.build = 9000;
    Nas nas(s);
    EXPECT_EQ(nas.drive({"biosupgrade", "biosentry"}), (Lines{"biosupgrade=-1", "biosentry=-1"}));
    EXPECT_EQ(nas.messages(), (Lines{"Bios upgrade needed file does not existed", "Bios upgrade needed file does not existed"}));
    EXPECT_TRUE(nas.m.biosRequests().empty());
}

TEST(BiosUpgrade, WhatIsUnavailableBeforeTheCopy)
{
    struct Case {
        const char *name;
        const char *message;
    } cases[] = {
        {"VERSION missing", "Failed to get build number"},
        {"build number of 16 characters", "Failed to get build number"},
        {"empty hardware version", "Failed to get HW version"},
        {"no BIOS device", "Read kovabios fail!"},
        {"no second boot partition", "Failed to mount boot partition"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        NasSetup s;
        if (name == "empty hardware version") s.model = "";
        if (name == "no BIOS device") s.biosDevice = false;
        if (name == "no second boot partition") s.partition = false;
        Nas nas(s);
        const std::string version = "/etc.defaults/VERSION";
        if (name == "VERSION missing") nas.m.root().remove(version);
        if (name == "build number of 16 characters") nas.m.root().write(version, "buildnumber=\"0000000000002000\"\n");

        // The BIOS device is not left open on the way out either.
        // Nothing begun: a caller's rollback has nothing of this staging to undo.
        Lines out = nas.drive({"fds", "biosupgrade", "biosbegun", "biosentry", "fds"});
        ASSERT_EQ(out.size(), 5u);
        EXPECT_EQ(Lines(out.begin() + 1, out.begin() + 4), (Lines{"biosupgrade=-1", "biosbegun=0", "biosentry=-1"}));
        EXPECT_EQ(out[0], out[4]) << "a descriptor left open";
        EXPECT_EQ(nas.messages(), (Lines{c.message, c.message}));
        EXPECT_FALSE(nas.m.root().exists(kMarker));
        if (s.partition) {
            EXPECT_EQ(nas.staged(), std::nullopt);
        }
        nas.expectReleased();
    }
}

// The build text as the 16-byte buffer holds it: an absent or empty value
// reads as build 0, fifteen characters still fit.
TEST(BiosUpgrade, InstalledBuildText)
{
    struct Case {
        const char *name, *version;
        int rc;
    } cases[] = {
        {"no build number", "majorversion=\"6\"\nminorversion=\"2\"\n", 1},
        {"empty build number", "buildnumber=\"\"\n", 1},
        {"15 characters below the threshold", "buildnumber=\"000000000003760\"\n", 1},
        {"15 characters at the threshold", "buildnumber=\"000000000003761\"\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Nas nas(NasSetup{});
        nas.m.root().write("/etc.defaults/VERSION", c.version);
        Lines out = nas.drive({"fds", "biosupgrade", "fds"});
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[1], "biosupgrade=" + std::to_string(c.rc));
        EXPECT_EQ(out[0], out[2]) << "a descriptor left open";
        Lines expect = {"BIOS is up to date"};
        if (c.rc) expect = {"Current HW Revision=", "Enable RC Power", "BIOS upgrade finished!"};
        EXPECT_EQ(nas.messages(), expect);
        std::optional<std::string> staged = nas.staged();
        ASSERT_EQ(staged.has_value(), c.rc == 1);
        if (staged) {
            EXPECT_TRUE(*staged == romImage()) << "the staged image differs";
        }
        nas.expectReleased();
    }
}

TEST(BiosUpgrade, RcPowerStepOnBothRoads)
{
    struct Case {
        std::optional<std::string> setting;
        bool switched;  // command sent and marker created
    } cases[] = {{"no", true}, {"No", false}, {"yes", false}, {std::nullopt, false}};
    for (bool uart2 : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE((uart2 ? "uart2, " : "bios device, ") + c.setting.value_or("absent"));
            NasSetup s;
            s.uart2 = uart2;
            s.rcPower = c.setting;
            Nas nas(s);
            EXPECT_EQ(nas.drive(), Lines{"biosupgrade=1"});
            Lines expect = {"Current HW Revision=", "Enable RC Power"};
            if (c.switched) expect.push_back("Set RCpower on");
            expect.push_back("BIOS upgrade finished!");
            EXPECT_EQ(nas.messages(), expect);

            if (uart2) {
                EXPECT_EQ(nas.m.uartBytes(), c.switched ? "q" : "");
                EXPECT_TRUE(nas.commandRecords().empty());
                if (c.switched) {
                    struct termios t = nas.m.uartSettings();
                    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
                    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
                }
            } else {
                EXPECT_EQ(nas.m.uartBytes(), "");
                EXPECT_EQ(nas.commandRecords(),
                          c.switched ? std::vector<std::string>{commandRecord(0x5500)} : std::vector<std::string>{});
            }
            EXPECT_EQ(nas.m.root().exists(kMarker), c.switched);
            if (c.switched) {
                EXPECT_EQ(nas.m.root().read(kMarker), "");
            }
            EXPECT_EQ(nas.staged(), romImage());
            nas.expectReleased();
        }
    }
}

TEST(BiosUpgrade, RcPowerFailuresKeepTheResult)
{
    struct Case {
        const char *name;
        const char *message;
        bool marker;
    } cases[] = {
        {"no information file", "Failed to get RCPower status...", false},
        {"command fails", "Failed to set RCPower to on", false},
        {"marker cannot be made", "Fail to touch file for enable RCPower", false},
        {"marker already there", nullptr, true},
        // The query answers 2: no RC power step at all.
        {"answer 2", nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        NasSetup s;
        s.rcPower = "no";
        if (name == "answer 2") s.answer = 2;
        Nas nas(s);
        if (name == "no information file") nas.m.root().remove("/etc/kovainfo.conf");
        if (name == "command fails") nas.m.setBiosAnswer(kCommand, -1, 5);
        if (name == "marker cannot be made") nas.m.root().mkdirs(kMarker);
        if (name == "marker already there") nas.m.root().write(kMarker, "");

        EXPECT_EQ(nas.drive(), Lines{"biosupgrade=1"});
        if (c.message) {
            EXPECT_TRUE(nas.logged(c.message)) << c.message;
        }
        EXPECT_EQ(nas.logged("Enable RC Power"), name != "answer 2");
        EXPECT_TRUE(nas.logged("BIOS upgrade finished!"));
        if (name != "marker cannot be made") {
            EXPECT_EQ(nas.m.root().exists(kMarker), c.marker);
        }
        EXPECT_EQ(nas.staged(), romImage());
        nas.expectReleased();
    }
}

// A copy that does not finish stages nothing; the RC power step still runs.
TEST(BiosUpgrade, FailedCopy)
{
    hvxtest::TempDir host;
    const std::string killer = host / "cp";
    // Ends the shell that runs it and then itself, both by SIGTERM.
    hvxtest::writeFile(killer, "#!/bin/sh\n"
                               "case \"$(cat /proc/$PPID/comm)\" in sh|dash|bash) kill -TERM $PPID;; esac\n"
                               "kill -TERM $$\n");
    ASSERT_EQ(chmod(killer.c_str(), 0755), 0);

    struct Case {
        const char *name;
        int err;
        std::optional<std::string> earlier;  // an image staged before
    } cases[] = {{"full partition", 1, std::nullopt},
                 {"full partition, an earlier image", 1, sampleBytes(48 << 10, 24)},
                 {"ended by a signal", 128 + SIGTERM, std::nullopt},
                 {"ended by a signal, an earlier image", 128 + SIGTERM, sampleBytes(48 << 10, 24)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NasSetup s;
        s.rcPower = "no";
        s.uart2 = true;
        bool full = std::string(c.name).rfind("full partition", 0) == 0;
        if (full) s.partitionBytes = 128 << 10;  // smaller than the image
        Nas nas(s);
        if (!full) nas.m.installProgram(killer, "/usr/bin/cp");
        if (c.earlier) nas.m.inspect("/dev/kovaboot2").tree().write("/bios.ROM", *c.earlier);

        // Begun: what the failed copy left may be this staging's.
        EXPECT_EQ(nas.drive({"biosupgrade", "biosbegun"}), (Lines{"biosupgrade=0", "biosbegun=1"}));
        EXPECT_EQ(nas.messages(), (Lines{"Failed to move bios rom, Err[" + std::to_string(c.err) + "]",
                                         "Current HW Revision=", "Enable RC Power", "Set RCpower on",
                                         "BIOS upgrade finished!"}));
        EXPECT_EQ(nas.m.uartBytes(), "q");
        EXPECT_TRUE(nas.m.root().exists(kMarker));
        // No truncated image is left for the board: the one that was there
        // stays byte for byte, and nothing of the copy.
        EXPECT_TRUE(nas.staged() == c.earlier) << "the image differs";
        EXPECT_EQ(nas.partitionNames(), c.earlier ? (Lines{"bios.ROM", "lost+found", "zImage"})
                                                  : (Lines{"lost+found", "zImage"}));
        nas.expectReleased();
    }
}

// The rollback on the mounted partition: what it sends, what it removes.
TEST(BiosRollBack, SettingMarkerAndImage)
{
    struct Case {
        std::optional<std::string> setting;  // "-" for no information file
        bool marker;
        int rc;
        bool off;  // RC power off sent
    } cases[] = {
        {"no", true, 1, true},       {"no", false, 0, true},          {"No", true, 1, false},
        {"yes", false, 0, false},    {std::nullopt, true, 1, false},  {std::nullopt, false, 0, false},
    };
    for (bool uart2 : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(uart2 ? "uart2, " : "bios device, ") + c.setting.value_or("absent") +
                         (c.marker ? ", marker" : ", no marker"));
            NasSetup s;
            s.uart2 = uart2;
            s.rcPower = c.setting;
            s.answer = 2;  // the staging never switched RC power on
            Nas nas(s);
            EXPECT_EQ(nas.drive({"biosupgrade"}), Lines{"biosupgrade=1"});
            if (c.marker) nas.m.root().write(kMarker, "");

            EXPECT_EQ(nas.drive({"mount2", "biosrollback", "umount2"}),
                      (Lines{"mount2=0", "biosrollback=" + std::to_string(c.rc), "umount2=0"}));
            Lines expect = {"Recover the RCpower setting"};
            if (c.off) expect.push_back("Set RCPower off");
            if (!c.marker) expect.push_back("Can't remove /var/.updater_enable_rcpower");
            expect.push_back("Remove new bios ROM");
            Lines logged = nas.messages();
            auto from = std::find(logged.begin(), logged.end(), "Recover the RCpower setting");
            EXPECT_EQ(Lines(from, logged.end()), expect);

            if (uart2)
                EXPECT_EQ(nas.m.uartBytes(), c.off ? "p" : "");
            else
                EXPECT_EQ(nas.commandRecords(),
                          c.off ? std::vector<std::string>{commandRecord(0x5600)} : std::vector<std::string>{});
            EXPECT_FALSE(nas.m.root().exists(kMarker));
            // Taken out in every case, the partition's other files kept.
            EXPECT_EQ(nas.staged(), std::nullopt);
            EXPECT_EQ(nas.m.inspect("/dev/kovaboot2").tree().read("/zImage"), "kernel");
            nas.expectReleased();
        }
    }
}

TEST(BiosRollBack, FailedStepsStopBeforeTheImage)
{
    struct Case {
        const char *name;
        const char *message;
        bool imageKept, markerKept;
    } cases[] = {
        {"no information file", "Failed to get RCPower status...", true, true},
        {"command fails", "Failed to set RCPower off", true, true},
        // The image cannot be removed: a directory in its place.
        {"image not removable", "Fail to remove new bios ROM", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        NasSetup s;
        s.rcPower = "no";
        Nas nas(s);
        if (name == "image not removable") {
            Machine::Mounted p = nas.m.inspect("/dev/kovaboot2");
            p.tree().mkdirs("/bios.ROM");
            p.tree().write("/bios.ROM/x", "x");
        } else {
            EXPECT_EQ(nas.drive({"biosupgrade"}), Lines{"biosupgrade=1"});
        }
        nas.m.root().write(kMarker, "");
        if (name == "no information file") nas.m.root().remove("/etc/kovainfo.conf");
        if (name == "command fails") nas.m.setBiosAnswer(kCommand, -1, 5);
        nas.m.clearSyslog();

        EXPECT_EQ(nas.drive({"mount2", "biosrollback", "umount2"}), (Lines{"mount2=0", "biosrollback=0", "umount2=0"}));
        EXPECT_EQ(nas.messages().back(), c.message);
        EXPECT_EQ(nas.m.root().exists(kMarker), c.markerKept);
        Machine::Mounted p = nas.m.inspect("/dev/kovaboot2");
        EXPECT_EQ(p.tree().exists("/bios.ROM"), c.imageKept);
    }
}

// Option -b of the real updater in the patch directory.
TEST(BiosOption, ExitCodes)
{
    struct Case {
        const char *name;
        Lines args;
        int status;
        Lines messages;
        std::optional<std::string> staged;
    } cases[] = {
        {"staged", {"-b", kPatchDir}, 0,
         {"Current HW Revision=r3", "Enable RC Power", "Set RCpower on", "BIOS upgrade finished!"}, romImage()},
        {"up to date", {"-b", kPatchDir}, 0, {"BIOS is up to date"}, std::nullopt},
        {"copy fails", {"-b", kPatchDir}, 0,
         {"Failed to move bios rom, Err[1]", "Current HW Revision=r3", "Enable RC Power", "Set RCpower on",
          "BIOS upgrade finished!"},
         std::nullopt},
        {"no directory", {"-b", "/volume1/missing"}, 3, {"fail to chdir, errno = 2, No such file or directory"},
         std::nullopt},
        // Nothing was staged yet: there is nothing of this run to undo.
        {"no image", {"-b", kPatchDir}, 21, {"Bios upgrade needed file does not existed", "fail to upgrade BIOS"},
         std::nullopt},
        {"no image, marker there", {"-b", kPatchDir}, 21,
         {"Bios upgrade needed file does not existed", "fail to upgrade BIOS"}, std::nullopt},
        // -b acts at once: the refused option after it is never read.
        {"option after it", {"-b", kPatchDir, "-z"}, 21,
         {"Bios upgrade needed file does not existed", "fail to upgrade BIOS"}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        NasSetup s;
        s.rcPower = "no";
        s.uart2 = true;
        s.revision = "r3\n";
        if (name == "up to date") s.build = 3761;
        if (name == "copy fails") s.partitionBytes = 128 << 10;
        if (name.rfind("no image", 0) == 0 || name == "option after it") s.rom = false;
        Nas nas(s);
        if (name == "no image, marker there") nas.m.root().write(kMarker, "");

        RunResult r = nas.runB(c.args);
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), c.status);
        Lines expect = {"Start of the updater..."};
        expect.insert(expect.end(), c.messages.begin(), c.messages.end());
        EXPECT_EQ(nas.messages(), expect);
        EXPECT_FALSE(nas.m.root().exists("/tmp/update.progress"));
        EXPECT_EQ(nas.staged(), c.staged);
        bool switchedOn = name == "staged" || name == "copy fails";
        EXPECT_EQ(nas.m.root().exists(kMarker), switchedOn || name == "no image, marker there");
        EXPECT_EQ(nas.m.uartBytes(), switchedOn ? "q" : "");
        nas.expectReleased();
    }
}


// What -b may change on the machine, whole: both volumes, /tmp, /var (the
// marker among it), the settings in /etc and the second boot partition.
// Left out is what every run leaves: its update-log line, the run lock and
// the mount point, which are never removed.
upgradetest::Files wholeState(Nas &nas)
{
    upgradetest::Files out = upgradetest::machineFiles(nas.m);
    upgradetest::collect(nas.m.root(), "/etc", "/etc", out);
    upgradetest::collect(nas.m.inspect("/dev/kovaboot2").tree(), "/", "kovaboot2:", out);
    return upgradetest::without(out, {"/var/log/kovaupdate.log", "/var/run/kovaupdate.lock", "/tmp/bootmnt"});
}

// -b failing before its copy staged nothing of its own: on a machine where
// an earlier upgrade staged an image, the marker and RC power, all three
// stay as they are and nothing is sent to the board. One that failed once
// its copy had begun (the copy's shell could not start, after the RC power
// step) undoes on a mount of its own only what it changed: its copy left
// the earlier image, and the marker was there before it, so RC power (which
// it switched on again) stays on with the marker.
TEST(BiosOption, EarlyFailureLeavesAnEarlierStaging)
{
    const std::string earlier = sampleBytes(64 << 10, 23);
    struct Case {
        const char *name;
        std::string faults;
        bool undone;
        std::string uart;  // the bytes sent: "q" on, "p" off
        Lines messages;    // after the start
    } cases[] = {
        {"no image", "", false, "", {"Bios upgrade needed file does not existed", "fail to upgrade BIOS"}},
        {"build unreadable", "", false, "", {"Failed to get build number", "fail to upgrade BIOS"}},
        {"no BIOS device", "", false, "", {"Read kovabios fail!", "fail to upgrade BIOS"}},
        {"partition not mountable", "", false, "", {"Failed to mount boot partition", "fail to upgrade BIOS"}},
        {"shell of the copy not started", "system=/bin/cp -af bios.ROM /tmp/bootmnt/.bios.ROM.tmp", false, "q",
         {"Failed to move bios rom, Err[255]", "Current HW Revision=", "Enable RC Power", "Set RCpower on",
          "BIOS upgrade finished!", "fail to upgrade BIOS", "Recover the RCpower setting"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        NasSetup s;
        s.rcPower = "no";
        s.uart2 = true;
        s.rom = name != "no image";
        s.biosDevice = name != "no BIOS device";
        Nas nas(s);
        nas.stageEarlier(earlier);
        if (name == "build unreadable") nas.m.root().remove("/etc.defaults/VERSION");
        // The mount point cannot be made: a file held by a mount stands in
        // its place.
        if (name == "partition not mountable") {
            nas.m.root().write("/root/held", "");
            nas.m.root().write("/tmp/bootmnt", "");
            nas.m.bind("/root/held", "/tmp/bootmnt");
        }
        upgradetest::Files expected = wholeState(nas);

        RunResult r = nas.runB({"-b", kPatchDir}, c.faults);
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), 21);
        Lines expect = {"Start of the updater..."};
        expect.insert(expect.end(), c.messages.begin(), c.messages.end());
        EXPECT_EQ(nas.messages(), expect);
        EXPECT_EQ(nas.m.uartBytes(), c.uart);
        if (c.undone) {
            expected.erase("kovaboot2:/bios.ROM");
            expected.erase("/var/.updater_enable_rcpower");
        }
        EXPECT_EQ(upgradetest::filesDiff(wholeState(nas), expected), "");
        if (name == "partition not mountable") {
            nas.m.unmount("/tmp/bootmnt");
            nas.m.root().remove("/tmp/bootmnt");
        }
        nas.expectReleased();
    }
}

// Another process holds the second boot partition mounted on /tmp/bootmnt
// and the boot lock: -b failing before its copy neither waits for the lock
// nor reaches through that mount, and the staging there stays.
TEST(BiosOption, EarlyFailureNeverReachesAnotherProcesssMount)
{
    NasSetup s;
    s.rcPower = "no";
    s.uart2 = true;
    s.rom = false;
    Nas nas(s);
    const std::string earlier = sampleBytes(64 << 10, 23);
    nas.stageEarlier(earlier);
    auto hold = nas.m.holdSemaphore(hvxtest::kBootSemKey);
    ASSERT_EQ(nas.m.sh("mkdir -p /tmp/bootmnt && mount /dev/kovaboot2 /tmp/bootmnt").exitCode(), 0);

    RunResult r = nas.runB({"-b", kPatchDir});
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), 21);
    EXPECT_EQ(nas.m.root().read("/tmp/bootmnt/bios.ROM"), earlier);
    EXPECT_TRUE(nas.m.root().exists(kMarker));
    EXPECT_EQ(nas.m.uartBytes(), "");

    ASSERT_EQ(nas.m.sh("umount /tmp/bootmnt").exitCode(), 0);
    hold.release();
    EXPECT_EQ(nas.staged(), earlier);
    nas.expectReleased();
}

// Leaves about roomKb free on the second boot partition: a filler (which the
// end state leaves out) takes the rest, root's reserve included.
void leaveRoom(Nas &nas, unsigned roomKb)
{
    RunResult r = nas.m.sh("mkdir -p /mnt/fill && mount /dev/kovaboot2 /mnt/fill && "
                           "{ dd if=/dev/zero of=/mnt/fill/.filler bs=1024 2>/dev/null; "
                           "truncate -s -" + std::to_string(roomKb) + "K /mnt/fill/.filler; sync -f /mnt/fill; "
                           "stat -f -c '%f %S' /mnt/fill; umount /mnt/fill; }");
    ASSERT_EQ(r.exitCode(), 0) << r.err;
}

// -b over an image an earlier run staged, on a partition with room for the
// new image only in the old one's place: it is staged and verified, with
// nothing left over, also after a run killed in its copy; with less room
// than that, nothing changes and the earlier image stays byte for byte (the
// copy's failure yields 0).
TEST(BiosOption, ImageFitsWhereTheEarlierOneWas)
{
    const std::string earlier = sampleBytes(192 << 10, 23);  // the new image has 256 KiB
    struct Case {
        const char *name;
        unsigned roomKb;
        bool staged;
    } cases[] = {{"room only in place", 128, true}, {"too little even in place", 40, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NasSetup s;
        s.uart2 = true;  // enableRCPower absent: the RC power step only logs
        Nas nas(s);
        nas.m.inspect("/dev/kovaboot2").tree().write("/bios.ROM", earlier);
        leaveRoom(nas, c.roomKb);
        upgradetest::Files expected = wholeState(nas);
        if (c.staged) expected["kovaboot2:/bios.ROM"] = "file of 0:" + romImage();

        if (c.staged) {
            // Killed while the new image is copied: no cut image is ever at
            // the name the board flashes from, and the next run that mounts
            // the partition starts from the earlier one.
            nas.m.installProgram("/usr/bin/cp", "/root/cp");
            hvxtest::FakeProgram cp(nas.m, "/usr/bin/cp",
                                    "p=$$\n"
                                    "while [ \"$p\" -gt 1 ]; do\n"
                                    "  read -r comm < /proc/$p/comm\n"
                                    "  [ \"$comm\" = updater ] &&\n"
                                    "    { head -c 1000 \"$2\" > \"$3\"; kill -KILL $p; exit 1; }\n"
                                    "  set -- \"$1\" \"$2\" \"$3\" $(cat /proc/$p/stat); p=$7\n"
                                    "done\n"
                                    "exit 1");
            RunResult killed = nas.runB({"-b", kPatchDir});
            // Lazily: the script's shell may not have closed it yet.
            nas.m.unmount("/usr/bin/cp", true);
            ASSERT_TRUE(killed.signaled()) << killed.err;
            nas.m.sh("umount /tmp/bootmnt");
            EXPECT_EQ(nas.staged().value_or(earlier), earlier) << "a cut image at bios.ROM";
            EXPECT_TRUE(nas.m.root().exists("/var/.updater_kovaboot2.replace"));
        }
        RunResult r = nas.runB({"-b", kPatchDir});
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_EQ(nas.logged("Failed to move bios rom, Err[1]"), !c.staged);
        EXPECT_EQ(upgradetest::filesDiff(wholeState(nas), expected), "");
        EXPECT_EQ(nas.m.uartBytes(), "");
        nas.expectReleased();
    }
}

}  // namespace
