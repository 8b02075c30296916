// Option -d on a simulated network installation: the installed system on the
// system partition is mounted on /tmpRoot, the patch is gated against it and
// the root is unmounted again, whatever the outcome.
#include <gtest/gtest.h>

#include <syslog.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "hvxsim/machine.h"

namespace {

using hvxsim::Machine;

constexpr uint64_t kMiB = 1ull << 20;
const char *kPatchDir = "/volume1/upd@te";

enum class Disk { None, Sda, Md0 };

struct Case {
    const char *name;
    Disk disk;
    std::optional<hvxsim::SystemSpec> installed;  // on the disk; none: an empty file system
    std::optional<hvxsim::PatchVersion> patch;    // none: no VERSION in the patch
    std::string versionText;                      // used when not empty
    int exitCode;
    std::vector<std::string> logged;              // among the messages
    bool withRecover = false;                     // -a given before -d
    // The installed information file replaced by something that is no
    // regular file: "fifo", or the target of a link put in its place.
    std::string hostileInfo = {};
    // -d with this relative path, started in /volume1.
    std::string relativeDir = {};
};

hvxsim::PatchVersion patchBuild(int build, int major = 6)
{
    hvxsim::PatchVersion v;
    v.build = build;
    v.major = major;
    return v;
}

std::vector<Case> cases()
{
    hvxsim::SystemSpec sys;  // build 7500
    return {
        {"newer patch", Disk::Sda, sys, patchBuild(7600), "", 0, {"orgBuildNumber = 7500, newBuildNumber=7600"}},
        {"same build", Disk::Sda, sys, patchBuild(7500), "", 0, {"orgBuildNumber = 7500, newBuildNumber=7500"}},
        {"older patch", Disk::Sda, sys, patchBuild(7400), "", 10, {"orgBuildNumber = 7500, newBuildNumber=7400"}},
        {"patch major 1", Disk::Sda, sys, patchBuild(7600, 1), "", 13, {"orgMajorVersion=6, patch version: 1"}},
        {"patch without VERSION", Disk::Sda, sys, std::nullopt, "", 7, {"the file [/volume1/upd@te/VERSION]"}},
        {"patch without unique", Disk::Sda, sys, patchBuild(7600),
         "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7600\"\n", 9, {}},
        {"no installed system", Disk::Sda, std::nullopt, patchBuild(7600), "", 0, {}},
        {"no system partition", Disk::None, sys, patchBuild(7600), "", 5,
         {"fail to mount root partition at /tmpRoot"}},
        // With RAID support the system partition is /dev/md0.
        {"raid", Disk::Md0, sys, patchBuild(7400), "", 10, {"orgBuildNumber = 7500, newBuildNumber=7400"}},
        // -d goes before -a on a network installation.
        {"with -a", Disk::Sda, sys, patchBuild(7400), "", 10, {"orgBuildNumber = 7500, newBuildNumber=7400"}, true},
        // A disk we do not trust: what is no regular file is not read, so
        // neither holds the program with /tmpRoot mounted.
        {"information file a fifo", Disk::Sda, sys, patchBuild(7600), "", 0,
         {"fail to read company in /tmpRoot//etc.defaults/kovainfo.conf"}, false, "fifo"},
        // Only the data volume must be absolute: a patch directory is taken
        // from where the program was started.
        {"relative patch directory", Disk::Sda, sys, patchBuild(7400), "", 10,
         {"orgBuildNumber = 7500, newBuildNumber=7400"}, false, "", "upd@te"},
    };
}

void attachSystemDisk(Machine &m, const Case &c)
{
    const hvxsim::FsSpec fs{"ext4", 16 * kMiB, {}};
    std::string node;
    if (c.disk == Disk::Sda) {
        hvxsim::DiskSpec disk;
        disk.bytes = 24 * kMiB;
        disk.partitions = {{0, 32768, 0x83, true, fs}};
        m.attachDisk("/dev/sda", disk);
        node = "/dev/sda1";
    } else if (c.disk == Disk::Md0) {
        m.attachFilesystem("/dev/md0", fs);
        node = "/dev/md0";
    } else {
        return;
    }
    if (c.installed) {
        auto root = m.inspect(node, "ext4");
        hvxsim::installSystemFiles(root.tree(), *c.installed);
        if (!c.hostileInfo.empty()) {
            root.tree().remove("/etc.defaults/kovainfo.conf");
            if (c.hostileInfo == "fifo")
                root.tree().mkfifo("/etc.defaults/kovainfo.conf");
            else
                root.tree().symlink(c.hostileInfo, "/etc.defaults/kovainfo.conf");
        }
    }
}

TEST(CheckOnDisk, ResultCodes)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        hvxsim::Options o;
        o.installed = false;
        Machine m(o);
        hvxsim::SystemSpec running;
        if (c.disk == Disk::Md0) running.defaultsInfo = {{"supportraid", "yes"}};
        m.installSystem(running);
        attachSystemDisk(m, c);

        hvxsim::Patch p;
        if (!c.versionText.empty())
            p.versionText(c.versionText);
        else if (c.patch)
            p.version(*c.patch);
        else
            p.noVersion();
        std::string program = m.installPatch(p, kPatchDir);

        hvxsim::Command cmd;
        cmd.program = program;
        cmd.args = {"-d", kPatchDir};
        if (c.withRecover) cmd.args = {"-a", "/volume1", "-d", kPatchDir};
        if (!c.relativeDir.empty()) {
            cmd.args = {"-d", c.relativeDir};
            cmd.cwd = "/volume1";
        }
        cmd.timeLimit = std::chrono::seconds(20);
        hvxsim::RunResult r = m.run(cmd);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode(), c.exitCode) << r.err;
        for (const auto &line : c.logged) EXPECT_TRUE(m.logged(LOG_ERR, line)) << line;
        // Unmounted in every case, and -d writes no progress line.
        EXPECT_NE(m.sh("mountpoint -q /tmpRoot").exitCode(), 0);
        EXPECT_FALSE(m.root().exists("/tmp/update.progress"));
    }
}

TEST(CheckOnDisk, RefusedOnAnInstalledSystem)
{
    Machine m;  // "/initrd" exists
    m.installSystem({});
    Case c{"installed", Disk::Sda, hvxsim::SystemSpec{}, patchBuild(7600), "", 255, {}};
    attachSystemDisk(m, c);
    hvxsim::Patch p;
    p.version(patchBuild(7600));
    hvxsim::Command cmd;
    cmd.program = m.installPatch(p, kPatchDir);
    cmd.args = {"-d", kPatchDir};
    hvxsim::RunResult r = m.run(cmd);
    EXPECT_EQ(r.exitCode(), 255) << r.err;
    EXPECT_TRUE(m.logged(LOG_ERR, "Bad parameters: is network install: 0"));
    EXPECT_FALSE(m.root().exists("/tmpRoot"));
}

}  // namespace
