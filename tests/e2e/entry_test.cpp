// The program's entry on the simulated NAS: start steps, options, refusals,
// the mode order and the exit codes.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "hvxsim/machine.h"

namespace {

using namespace std::chrono_literals;

const char *const kUsage =
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
    " -g: for group update\n"
    " -v: specify an avaible volume for upgrade task.\n"
    " -x: decompress hda1.tgz to KovaUpgrade.tar, default to mv hda1.tgz to KovaUpgrade.tar.gz\n"
    " -d: specify an upd@ter path and check version of system on disk.\n"
    " -a: check the recover patch is available or not.\n"
    " -k: execute pre/post hook\n"
    " -f: update factory partition.\n"
    " -b: update bios.\n"
    " exit code 75: another update is running, nothing was done.\n";

const std::regex kBanner(R"(HVX NAS OS Updater [0-9]{4} edition; built by the HVX NAS team\.\n)");

hvxsim::Options MachineOptions(bool installed)
{
    hvxsim::Options o;
    o.installed = installed;
    return o;
}

// An installed (or network-installation) machine with its system records and
// the program in its patch directory.
struct Nas {
    explicit Nas(bool installed = true, hvxsim::KeyValues defaultsInfo = {})
        : m(MachineOptions(installed))
    {
        hvxsim::SystemSpec sys;
        sys.defaultsInfo = std::move(defaultsInfo);
        m.installSystem(sys);
        m.addVolume("/volume1", 32 << 20);  // room for the sanitized program
        program = m.installPatch(hvxsim::Patch{});
    }
    hvxsim::RunResult run(const std::vector<std::string> &args)
    {
        hvxsim::Command c;
        c.program = program;
        c.args = args;
        c.timeLimit = 30s;
        return m.run(c);
    }
    bool progressWritten() { return m.root().exists("/tmp/update.progress"); }
    std::string progress() { return m.root().read("/tmp/update.progress"); }
    // Messages of the updater after the start line, which every run logs.
    std::vector<std::string> modeMessages()
    {
        std::vector<std::string> out;
        for (const auto &msg : m.logMessages())
            if (msg != "Start of the updater...") out.push_back(msg);
        return out;
    }

    hvxsim::Machine m;
    std::string program;
};

std::string Join(const std::vector<std::string> &args)
{
    std::string s;
    for (const auto &a : args) s += "[" + a + "]";
    return s;
}

// The upgrade run was the mode carried out: whatever stopped it on this bare
// machine, it ended in its failure epilogue, with that code as the status
// and on the progress file.
void ExpectUpgradeRan(Nas &nas, const hvxsim::RunResult &r)
{
    const std::string kFailed = "Failed to accomplish the update! (errno = ";
    auto messages = nas.modeMessages();
    ASSERT_FALSE(messages.empty());
    ASSERT_EQ(messages.back().rfind(kFailed, 0), 0u) << messages.back();
    int code = std::stoi(messages.back().substr(kFailed.size()));
    EXPECT_EQ(r.exitCode(), code);
    ASSERT_TRUE(nas.progressWritten());
    EXPECT_EQ(nas.progress().substr(1), ":-" + std::to_string(code) + ":      ");
}

TEST(EntryHelp, BannerAndUsageWithTheStartLines)
{
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"-h"}},
        // Acts at once: what follows is not read.
        {{"-h", "-z"}},
        {{"-g", "-h", "-k", "PRE"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Join(c.args));
        Nas nas;
        auto r = nas.run(c.args);
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), 0);
        std::string out = r.out;
        std::smatch banner;
        ASSERT_TRUE(std::regex_search(out, banner, kBanner, std::regex_constants::match_continuous)) << out;
        EXPECT_EQ(out.substr(static_cast<size_t>(banner.length())), kUsage);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(nas.m.logged(LOG_ERR, "Start of the updater..."));
        EXPECT_TRUE(nas.modeMessages().empty());
        EXPECT_FALSE(nas.progressWritten());

        std::string log = nas.m.root().read("/var/log/kovaupdate.log");
        EXPECT_TRUE(std::regex_match(
            log, std::regex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\tStart of the update\.\.\.\n)")))
            << log;
    }
}

const std::string kVolume31 = "/volume1/" + std::string(22, 'v');
const std::string kVolume32 = kVolume31 + "w";

TEST(EntryRefusals, StatusMinusOneAndProgressAMinus21)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-z"}, "updater: invalid option [?]"},
        {{"-v"}, "updater: invalid option [?]"},
        {{"-g", "-l"}, "updater: invalid option [?]"},
        {{"-k", "PRE"}, "updater: invalid option for -k [pre/post]"},
        {{"-k", "pre-"}, "updater: invalid option for -k [pre/post]"},
        // Ends the reading: neither the usage nor a mode follows.
        {{"-z", "-h"}, "updater: invalid option [?]"},
        {{"-k", "Post", "-f", "/volume1"}, "updater: invalid option for -k [pre/post]"},
        // A directory cut to the 31 characters of the setting is another
        // one: the argument is refused, whichever option brings it.
        {{"-v", kVolume32}, "updater: argument of -v longer than 31 characters"},
        {{"-r", kVolume32}, "updater: argument of -r longer than 31 characters"},
        {{"-d", kVolume32}, "updater: argument of -d longer than 31 characters"},
        {{"-v", "/volume2", "-d", kVolume32 + "/upd@te"}, "updater: argument of -d longer than 31 characters"},
        // A relative data volume names another directory once the run has
        // changed into the patch and when its children start in "/".
        {{"-v", "volume1"}, "updater: argument of -v is not an absolute path"},
        {{"-r", "volume1"}, "updater: argument of -r is not an absolute path"},
        {{"-v", ""}, "updater: argument of -v is not an absolute path"},
        {{"-g", "-v", "./volume1", "-x"}, "updater: argument of -v is not an absolute path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Join(c.args));
        Nas nas;
        // A longer earlier text: the refusal is written over its start.
        nas.m.root().write("/tmp/update.progress", "P:100:      ");
        auto r = nas.run(c.args);
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), 255);
        EXPECT_EQ(nas.progress(), "A:-21:      ");
        EXPECT_EQ(nas.modeMessages(), std::vector<std::string>{c.message});
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(nas.m.logged(LOG_ERR, "Start of the updater..."));
        // getopt's own diagnostic stays on; a bad -k word is ours alone.
        bool fromGetopt = c.message == std::string("updater: invalid option [?]");
        EXPECT_EQ(r.err.rfind(nas.program + ": ", 0) == 0, fromGetopt) << r.err;
    }
}

TEST(EntryRefusals, CheckOnDiskRefusedOnAnInstalledSystemWithoutMounting)
{
    Nas nas;
    auto r = nas.run({"-d", "/volume1/upd@te"});
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), 255);
    EXPECT_EQ(nas.modeMessages(), std::vector<std::string>{"Bad parameters: is network install: 0"});
    EXPECT_FALSE(nas.progressWritten());
    EXPECT_FALSE(nas.m.root().exists("/tmpRoot"));
    EXPECT_EQ(nas.m.sh("grep -c tmpRoot /proc/mounts").out, "0\n");
}

TEST(EntrySettings, VolumeAsTheOptionsLeaveIt)
{
    const hvxsim::KeyValues emmc = {{"support_emmc_boot", "yes"}};
    const hvxsim::KeyValues emmcUpper = {{"support_emmc_boot", "YES"}};
    const hvxsim::KeyValues noEmmc = {{"support_emmc_boot", "no"}};
    struct Case {
        hvxsim::KeyValues defaults;
        std::vector<std::string> args;
        std::string volume;
    } cases[] = {
        {{}, {}, "/volume1"},
        {emmc, {"-g", "-v", "/volume2"}, "/volume2"},
        {emmc, {"-v", "/volume2", "-g"}, "/tmp"},
        {emmcUpper, {"-v", "/volume2", "-g"}, "/tmp"},
        {noEmmc, {"-v", "/volume2", "-g"}, "/volume2"},
        {{}, {"-g"}, "/volume1"},
        {{}, {"-v", kVolume31}, kVolume31},
        {{}, {"-r", kVolume31}, kVolume31},
        {{}, {"-v", "/volume2", "-r", "/volume3"}, "/volume3"},
        {{}, {"-r", "/volume3", "-v", "/volume2", "-x", "-i", "-s"}, "/volume2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Join(c.args));
        Nas nas(true, c.defaults);
        // Started without a directory in its name, the upgrade looks for its
        // patch in the volume's "upd@te": entered only when the volume is right.
        nas.m.root().write(c.volume + "/upd@te/VERSION", hvxsim::PatchVersion{}.text());
        hvxsim::Command cmd;
        cmd.program = nas.program;
        cmd.argv0 = "updater";
        cmd.args = c.args;
        cmd.timeLimit = 30s;
        auto r = nas.m.run(cmd);
        ASSERT_TRUE(r.exited()) << r.err;
        for (const auto &msg : nas.modeMessages()) EXPECT_EQ(msg.find("fail to chdir"), std::string::npos) << msg;
        ExpectUpgradeRan(nas, r);
        EXPECT_NE(r.exitCode(), 3);
    }
}

// The language is read by the pre-check only: it names the folder of its
// interface texts, which this machine does not have.
TEST(EntrySettings, LanguageAsTheOptionsLeaveIt)
{
    struct Case {
        std::vector<std::string> args;
        std::string lang;
    } cases[] = {
        {{}, "enu"},
        {{"-l", "abcdefghij"}, "abcdefg"},
        {{"-l", "ger", "-l", ""}, "ger"},
        // A language names a folder later: one with a slash is ignored.
        {{"-l", "ger", "-l", "../../etc"}, "ger"},
        {{"-l", "a/b"}, "enu"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Join(c.args));
        Nas nas;
        std::vector<std::string> args = c.args;
        args.push_back("-p");
        auto r = nas.run(args);
        ASSERT_TRUE(r.exited()) << r.err;
        const std::string missing = "Failed to get strings! /volume1/upd@te/texts/" + c.lang + "/strings[";
        auto messages = nas.modeMessages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string &m) { return m.rfind(missing, 0) == 0; }))
            << ::testing::PrintToString(messages);
    }
}

TEST(EntryModes, OneModeChosenInOrder)
{
    // -a on a volume without a recovery patch.
    const std::vector<std::string> kNoRecoverPatch = {"fail to copy checksum file.",
                                                      "fail to verify recover patch at /volume1/.kova/patch"};
    const std::vector<std::string> kUpgrade = {"(the upgrade run)"};
    struct Case {
        bool installed;
        std::vector<std::string> args;
        std::vector<std::string> messages;
    } cases[] = {
        {true, {}, kUpgrade},
        {true, {"-p", "-a", "/volume1"}, kNoRecoverPatch},
        {true, {"-d", "/volume1/upd@te", "-a", "/volume1"}, {"Bad parameters: is network install: 0"}},
        {false, {}, kUpgrade},
        {false, {"-p", "-a", "/volume1"}, kNoRecoverPatch},
        // Without "/initrd" the pre-check and the hooks give way to the upgrade.
        {false, {"-p"}, kUpgrade},
        {false, {"-k", "pre"}, kUpgrade},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE((c.installed ? "installed " : "network ") + Join(c.args));
        Nas nas(c.installed);
        auto r = nas.run(c.args);
        ASSERT_TRUE(r.exited()) << r.err;
        if (c.messages == kUpgrade) {
            ExpectUpgradeRan(nas, r);
            continue;
        }
        EXPECT_EQ(r.exitCode(), 255);
        EXPECT_EQ(nas.modeMessages(), c.messages);
        EXPECT_FALSE(nas.progressWritten());
        EXPECT_EQ(r.out, "");
    }
}

TEST(EntryModes, NetworkInstallationRunsTheNcqScriptFirst)
{
    const char *const kScript = "/usr/kova/etc/rc.d/J30DisableNCQ.sh";
    struct Case {
        const char *name;
        bool installed;
        const char *body;  // null: no script
        bool ran;
        std::vector<std::string> messages;
    } cases[] = {
        {"exit 0 is reported", false, "exit 0", true, {"Disable NCQ done"}},
        {"failure is not reported", false, "exit 1", true, {}},
        {"killed is not reported", false, "kill -9 $$", true, {}},
        {"no script", false, nullptr, false, {}},
        {"installed system does not run it", true, "exit 0", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Nas nas(c.installed);
        if (c.body) {
            // The script belongs under the host's read-only /usr: a writable
            // layer over it, inside the machine only.
            nas.m.mountTmpfs("/.ncq", 1 << 20);
            auto layer = nas.m.sh("mkdir /.ncq/up /.ncq/work && mount -t overlay overlay "
                                  "-o lowerdir=/usr,upperdir=/.ncq/up,workdir=/.ncq/work /usr");
            ASSERT_TRUE(layer.exited() && layer.exitCode() == 0) << layer.err;
            nas.m.root().write(kScript, std::string("#!/bin/sh\necho ran >> /tmp/ncq.ran\n") + c.body + "\n", 0755);
        }
        auto r = nas.run({});
        ASSERT_TRUE(r.exited()) << r.err;
        // The script's line comes before anything of the upgrade run.
        auto messages = nas.modeMessages();
        messages.resize(std::min(messages.size(), c.messages.size()));
        EXPECT_EQ(messages, c.messages);
        if (c.messages.empty()) {
            for (const auto &msg : nas.modeMessages()) EXPECT_NE(msg, "Disable NCQ done");
        }
        ExpectUpgradeRan(nas, r);
        EXPECT_EQ(nas.m.root().exists("/tmp/ncq.ran") ? nas.m.root().read("/tmp/ncq.ran") : "", c.ran ? "ran\n" : "");
    }
}

// Directories of 255 and 256 characters on the data volume.
const std::string kDir255 = "/volume1/" + std::string(200, 'p') + "/" + std::string(45, 'q');
const std::string kDir256 = kDir255.substr(0, kDir255.size() - 1) + "rr";

TEST(EntryPatchDir, FactoryAndBiosEnterTheSecondWordOfTheCommandLine)
{
    const std::string noEntry = "fail to chdir, errno = 2, No such file or directory";
    const std::string tooLong = "/volume1/" + std::string(250, 'd');  // 259 characters
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        // The word after the first argument is "-f" itself.
        {{"-x", "-f", "/volume1/upd@te"}, 3, noEntry},
        {{"-x", "-b", "/volume1/upd@te"}, 3, noEntry},
        // Attached to the option there is no such word at all.
        {{"-f/volume1/upd@te"}, 3, noEntry},
        {{"-b/volume1/upd@te"}, 3, noEntry},
        {{"-f", "/volume1/missing"}, 3, noEntry},
        {{"-b", "/volume1/upd@te/updater"}, 3, "fail to chdir, errno = 20, Not a directory"},
        // Cut to the setting's size it would name another directory.
        {{"-f", tooLong}, 3, "fail to chdir, errno = 36, File name too long"},
        // The setting holds 255 characters: a directory of that length is
        // entered (the mode then runs), an existing one of 256 is refused.
        {{"-f", kDir255}, -1, ""},
        {{"-b", kDir255}, -1, ""},
        {{"-f", kDir256}, 3, "fail to chdir, errno = 36, File name too long"},
        {{"-b", kDir256}, 3, "fail to chdir, errno = 36, File name too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(Join(c.args));
        Nas nas;
        nas.m.root().mkdirs(kDir255);
        nas.m.root().mkdirs(kDir256);
        auto r = nas.run(c.args);
        ASSERT_TRUE(r.exited()) << r.err;
        if (c.status < 0) {
            EXPECT_NE(r.exitCode(), 3);
            for (const auto &msg : nas.modeMessages()) EXPECT_EQ(msg.find("fail to chdir"), std::string::npos) << msg;
        } else {
            EXPECT_EQ(r.exitCode(), c.status);
            EXPECT_EQ(nas.modeMessages(), std::vector<std::string>{c.message});
        }
        EXPECT_FALSE(nas.progressWritten());
    }
}

// The SIGCHLD bit of a "SigIgn:" line of /proc/<pid>/status.
bool IgnoresSigchld(const std::string &status)
{
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGCHLD - 1)) & 1;
    throw std::runtime_error("no SigIgn line in: " + status);
}

TEST(EntryStart, SigchldIgnoredByTheCallerIsReset)
{
    Nas nas;
    // bash (not dash) passes an ignored SIGCHLD on through exec: the check
    // can see it.
    ASSERT_TRUE(IgnoresSigchld(nas.m.sh("/bin/bash -c \"trap '' CHLD; exec cat /proc/self/status\"").out));

    // Its standard output is a fifo whose buffer the test has filled: the
    // program's first write, made at its exit and so after the reset, holds
    // it until the test drains the fifo.
    nas.m.root().mkfifo("/tmp/out.fifo");
    hvxsim::Fd out = nas.m.root().open("/tmp/out.fifo", O_RDWR | O_NONBLOCK);
    const std::string block(4096, 'f');
    while (write(out.get(), block.data(), block.size()) > 0) {
    }
    hvxsim::Command c;
    c.program = "/bin/bash";
    c.args = {"-c", "trap '' CHLD; exec " + nas.program + " -h 1<>/tmp/out.fifo"};
    c.timeLimit = 30s;
    hvxsim::Process p = nas.m.start(c);

    // Blocked in write(2) on descriptor 1: "1 0x1 ..." on x86-64.
    const std::string syscallFile = "/proc/" + std::to_string(p.pid()) + "/syscall";
    ASSERT_TRUE(hvxtest::eventually(
        [&] { return nas.m.sh("cat " + syscallFile + " 2>/dev/null").out.rfind("1 0x1 ", 0) == 0; }, 20s))
        << "the program never wrote its output";
    std::string status = nas.m.sh("cat /proc/" + std::to_string(p.pid()) + "/status").out;
    EXPECT_FALSE(IgnoresSigchld(status)) << status;

    char drain[4096];
    for (auto end = std::chrono::steady_clock::now() + 20s; p.running() && std::chrono::steady_clock::now() < end;)
        if (read(out.get(), drain, sizeof drain) <= 0) std::this_thread::sleep_for(5ms);
    auto r = p.wait();
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), 0);
}

}  // namespace
