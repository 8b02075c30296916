// Bad records on the simulated NAS: version records, information files and
// checksum files that are empty, cut short or binary, lines of 1 MiB and
// keys given twice (the first one counts). No crash, no hang, the code the
// mode gives for such a file, and nothing written but what the mode writes
// on a clean run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hvxsim/machine.h"

namespace {

using namespace hvxsim;
using namespace std::chrono_literals;

constexpr const char *kPatchDir = "/volume1/upd@te";
constexpr uint64_t kMiB = 1ull << 20;

std::string binary(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 131 + 7) % 256);
    return s;
}

const std::string kMiBLine = "comment=\"" + std::string(kMiB, 'c') + "\"\n";

std::string patchVersion(int build) { PatchVersion v; v.build = build; return v.text(); }

// Entries of the machine's /tmp and the update log's texts (time cut off).
std::set<std::string> tmpEntries(Machine &m)
{
    auto list = m.root().list("/tmp");
    return {list.begin(), list.end()};
}

std::vector<std::string> logTexts(Machine &m)
{
    std::vector<std::string> out;
    if (!m.root().exists("/var/log/kovaupdate.log")) return out;
    std::istringstream in(m.root().read("/var/log/kovaupdate.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find('\t') + 1));
    return out;
}

// -d on a network installation: the patch's VERSION and the installed
// system's records on the system partition.
struct DiskCase {
    const char *name;
    std::string patchVersion;       // the patch's VERSION as written
    std::string installedVersion;   // empty: the installed system's own
    std::string installedInfo;      // empty: its own kovainfo.conf
    int exitCode;
};

std::vector<DiskCase> diskCases()
{
    const std::string ok = patchVersion(7600);
    const std::string cut = ok.substr(0, ok.find("minorversion") + 8);
    SystemSpec sys;
    return {
        {"clean", ok, "", "", 0},
        {"patch VERSION empty", "", "", "", 7},
        {"patch VERSION cut short", cut, "", "", 7},
        {"patch VERSION binary", binary(4096), "", "", 9},
        {"patch VERSION with a 1 MiB line first", kMiBLine + ok, "", "", 0},
        {"patch unique of 1 MiB", "unique=\"" + std::string(kMiB, 'u') + "\"\n" + ok, "", "", 9},
        {"patch build given twice, older first", "buildnumber=\"7400\"\n" + ok, "", "", 10},
        {"patch build given twice, newer first", ok + "buildnumber=\"7400\"\n", "", "", 0},
        // What cannot be read on the disk is no system to check against.
        {"installed VERSION empty", ok, "\n", "", 0},
        {"installed VERSION binary", ok, binary(4096), "", 0},
        {"installed VERSION cut short", ok, sys.versionText().substr(0, 40), "", 0},
        {"installed information file binary", ok, "", binary(2048), 0},
        {"installed build given twice, newer first", ok, "buildnumber=\"7700\"\n" + sys.versionText(), "", 10},
    };
}

TEST(HardeningRecords, CheckOnDiskWithBadRecords)
{
    std::set<std::string> cleanTmp;
    std::vector<std::string> cleanLog;
    for (const DiskCase &c : diskCases()) {
        SCOPED_TRACE(c.name);
        Options o;
        o.installed = false;
        Machine m(o);
        m.installSystem(SystemSpec{});
        DiskSpec disk;
        disk.bytes = 24 * kMiB;
        disk.partitions = {{0, 32768, 0x83, true, FsSpec{"ext4", 16 * kMiB, {}}}};
        m.attachDisk("/dev/sda", disk);
        std::string installedVersion, installedInfo;
        {
            auto root = m.inspect("/dev/sda1", "ext4");
            installSystemFiles(root.tree(), SystemSpec{});
            if (!c.installedVersion.empty()) root.tree().write("/etc.defaults/VERSION", c.installedVersion);
            if (!c.installedInfo.empty()) root.tree().write("/etc.defaults/kovainfo.conf", c.installedInfo);
            installedVersion = root.tree().read("/etc.defaults/VERSION");
            installedInfo = root.tree().read("/etc.defaults/kovainfo.conf");
        }
        Patch p;
        p.versionText(c.patchVersion);
        Command cmd;
        cmd.program = m.installPatch(p, kPatchDir);
        cmd.args = {"-d", kPatchDir};
        cmd.timeLimit = 30s;
        std::string patchBefore = m.root().read(std::string(kPatchDir) + "/VERSION");
        RunResult r = m.run(cmd);
        ASSERT_FALSE(r.timedOut);
        ASSERT_TRUE(r.exited()) << "signal " << r.signal();
        EXPECT_EQ(r.exitCode(), c.exitCode) << r.err;

        // Nothing written but the update log: the records stay, /tmp holds
        // what a clean run leaves, no progress line, /tmpRoot unmounted.
        EXPECT_EQ(m.root().read(std::string(kPatchDir) + "/VERSION"), patchBefore);
        EXPECT_NE(m.sh("mountpoint -q /tmpRoot").exitCode(), 0);
        {
            auto root = m.inspect("/dev/sda1", "ext4");
            EXPECT_EQ(root.tree().read("/etc.defaults/VERSION"), installedVersion);
            EXPECT_EQ(root.tree().read("/etc.defaults/kovainfo.conf"), installedInfo);
        }
        EXPECT_FALSE(m.root().exists("/tmp/update.progress"));
        if (std::string(c.name) == "clean") {
            cleanTmp = tmpEntries(m);
            cleanLog = logTexts(m);
            continue;
        }
        for (const auto &e : tmpEntries(m)) EXPECT_TRUE(cleanTmp.count(e)) << "/tmp/" << e;
        std::vector<std::string> log = logTexts(m);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0], "Start of the update...");
        for (size_t i = 1; i < log.size(); ++i)
            EXPECT_TRUE(c.exitCode == 0 && log[i].rfind("Upgrade from version ", 0) == 0) << log[i];
    }
}

// -a: the recovery patch's checksum file.
TEST(HardeningRecords, RecoverPatchWithBadChecksumFiles)
{
    const std::string image = sampleBytes(4096, 51);
    const std::string line = checksumLine("zImage", image) + "\n";
    struct Case {
        const char *name;
        std::string sums;
        int exitCode;
    } cases[] = {
        {"clean", line, 0},
        {"empty", "", 255},
        {"cut inside the line", line.substr(0, line.size() / 2), 255},
        {"cut before the line feed", line.substr(0, line.size() - 1), 0},
        {"binary", binary(4096), 255},
        {"a line of 1 MiB", std::string(kMiB, '7') + "\n" + line, 255},
        {"a NUL inside the line", line.substr(0, 5) + std::string(1, '\0') + line.substr(5), 255},
        {"the line twice", line + line, 0},
        {"a blank line after", line + "\n", 255},
        {"totals that do not add up", line + "#Kovacksum 1 2 3\n", 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.installSystem(SystemSpec{});
        m.addVolume("/volume1", 64 * kMiB);
        m.root().write("/volume1/.kova/patch/zImage", image);
        m.root().write("/volume1/.kova/patch/checksum.kova", c.sums);
        Command cmd;
        cmd.program = m.installPatch(Patch{}, kPatchDir);
        cmd.args = {"-a", "/volume1"};
        cmd.timeLimit = 30s;
        RunResult r = m.run(cmd);
        ASSERT_FALSE(r.timedOut);
        ASSERT_TRUE(r.exited()) << "signal " << r.signal();
        EXPECT_EQ(r.exitCode(), c.exitCode) << r.err;
        EXPECT_EQ(m.root().read("/volume1/.kova/patch/checksum.kova"), c.sums);
        EXPECT_EQ(m.root().read("/volume1/.kova/patch/zImage"), image);
        EXPECT_FALSE(m.root().exists("/tmp/update.progress"));
        for (const auto &e : tmpEntries(m)) EXPECT_TRUE(e == "cksum.tmp" || e.rfind(".", 0) == 0) << "/tmp/" << e;
        EXPECT_EQ(logTexts(m), std::vector<std::string>{"Start of the update..."});
    }
}

// The pre-check's look at the directory server's service files on the
// active node of a pair: main, override and runtime files that are empty,
// cut short or binary. A main file that cannot be read is no enabled
// service; a layer that is no JSON counts as empty and stays as it is; a
// layer that is JSON but no object is removed.
TEST(HardeningRecords, PreCheckWithBadServiceFiles)
{
    const std::string kMain = "/usr/kova/etc/kovaservice.d/ldap-server.cfg";
    const std::string kOverride = "/usr/kova/etc/kovaservice.override/ldap-server.cfg";
    const std::string kRuntime = "/run/kovaservice/service/ldap-server.cfg";
    const std::string enabled = "{ \"auto_start\": \"yes\", \"init_job_map\": { \"upstart\": [ \"ldap-server\" ] } }\n";
    const std::string blocked = "can_continue=no\nreason=Disable the LDAP server first.<br>\n";
    const std::string nothing = "can_continue=yes\nreason=\n";
    const std::string longMember =
        "{ \"display_name\": \"" + std::string(kMiB, 'd') + "\", \"auto_start\": \"yes\", \"init_job_map\": { \"upstart\": [ \"x\" ] } }";
    struct Case {
        const char *name;
        std::string main, override_, runtime;  // empty: no such file
        std::string reason;
        bool overrideRemoved = false;
    } cases[] = {
        {"enabled", enabled, "", "", blocked},
        {"main empty", "\n", "", "", nothing},
        {"main cut short", enabled.substr(0, enabled.size() / 2), "", "", nothing},
        {"main binary", binary(4096), "", "", nothing},
        {"main with a member of 1 MiB", longMember, "", "", blocked},
        {"override binary", enabled, binary(2048), "", blocked},
        {"override cut short", enabled, "{ \"auto_start\": \"n", "", blocked},
        {"override no object", enabled, "[ \"no\" ]", "", blocked, true},
        {"runtime binary", enabled, "", binary(1024), blocked},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        SystemSpec sys;
        sys.build = 7500;
        m.installSystem(sys);
        m.addVolume("/volume1", 64 * kMiB);
        m.root().write("/tmp/.ha.running", "");
        m.root().write("/tmp/ha_role_active", "");
        m.mountTmpfs("/.usr", 8 * kMiB);
        ASSERT_EQ(m.sh("mkdir /.usr/up /.usr/work && mount -t overlay overlay "
                       "-o lowerdir=/usr,upperdir=/.usr/up,workdir=/.usr/work /usr")
                      .exitCode(),
                  0);
        m.root().write(kMain, c.main);
        if (!c.override_.empty()) m.root().write(kOverride, c.override_);
        if (!c.runtime.empty()) m.root().write(kRuntime, c.runtime);
        Patch p;
        p.file("texts/enu/strings", "ldap_with_sha_desc=\"Disable the LDAP server first.\"\n", false);
        Command cmd;
        cmd.program = m.installPatch(p, kPatchDir);
        cmd.args = {"-p"};
        cmd.timeLimit = 30s;
        RunResult r = m.run(cmd);
        ASSERT_FALSE(r.timedOut);
        ASSERT_TRUE(r.exited()) << "signal " << r.signal();
        EXPECT_EQ(r.exitCode(), c.reason == blocked ? 62 : 0) << r.err;
        EXPECT_EQ(m.root().read("/tmp/customized_reason"), c.reason);
        // The service files as they were, but for the removal of a layer
        // that is no object.
        EXPECT_EQ(m.root().read(kMain), c.main);
        if (c.overrideRemoved) {
            EXPECT_FALSE(m.root().exists(kOverride));
        } else if (!c.override_.empty()) {
            EXPECT_EQ(m.root().read(kOverride), c.override_);
        }
        if (!c.runtime.empty()) {
            EXPECT_EQ(m.root().read(kRuntime), c.runtime);
        }
        EXPECT_FALSE(m.root().exists("/usr/kova/etc/kovaservice.d/error"));
    }
}

}  // namespace
