// The sample NAS with an update patch, the real updater run on it with the
// test hooks, and what the upgrade tests read back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>

#include <map>
#include <string>
#include <vector>

#include "hvxsim/sample.h"
#include "hvxsim/update.h"

namespace upgradetest {

using Files = std::map<std::string, std::string>;  // name -> content
inline constexpr key_t kBootSemKey = 0x9335808;
inline constexpr const char *kPatchDir = "/volume1/upd@te";
inline constexpr const char *kBackup = "/volume1/kovab@ckup";
// Left by "an earlier run": shows whether the run removed the directory.
inline constexpr const char *kEarlierBackup = "/volume1/kovab@ckup/earlier";

inline const std::vector<std::string> kPayload = {"/volume1/KovaUpgrade.tar", "/volume1/KovaUpgrade.tar.gz",
                                                  "/volume1/KovaUpgradePackages", "/volume1/KovaUpgradeIndexdb.txz",
                                                  "/volume1/KovaUpgradeKovahdpackImg.txz", "/volume1/checksum.kova"};

// Leaves about roomKb free on a boot partition (root's reserve included): a
// filler, which no end state counts, takes the rest.
inline void leavePartitionRoom(hvxsim::Machine &m, const std::string &node, unsigned roomKb)
{
    auto r = m.sh("mkdir -p /mnt/fill && mount " + node + " /mnt/fill && "
                  "{ dd if=/dev/zero of=/mnt/fill/.filler bs=1024 2>/dev/null; "
                  "truncate -s -" + std::to_string(roomKb) + "K /mnt/fill/.filler; sync -f /mnt/fill; umount /mnt/fill; }");
    ASSERT_EQ(r.exitCode(), 0) << r.err;
}

// Leaves about mib MiB free on the data volume: a filler, which no end state
// counts, takes the rest. Only the free space matters, so its blocks are
// allocated, not written.
inline void leaveVolumeRoom(hvxsim::Machine &m, unsigned mib)
{
    auto r = m.sh("rm -f /volume1/.filler; n=$(( $(stat -f -c '%a * %S' /volume1) / 1048576 - " + std::to_string(mib) +
                  " )); fallocate -l ${n}MiB /volume1/.filler");
    ASSERT_EQ(r.exitCode(), 0) << r.err;
}

class UpdateNas {
public:
    explicit UpdateNas(const hvxsim::Options &o = {}) : m(o)
    {
        hvxsim::sampleNas(m);
        hvxsim::installHooks(m);
    }

    void install(const hvxsim::Patch &p, const std::string &dir = kPatchDir)
    {
        program = m.installPatch(p, dir);
        before = partition("/dev/kovaboot2");
    }

    hvxsim::Command command(const std::vector<std::string> &args, const std::string &faults = "") const
    {
        hvxsim::Command c;
        c.program = program;
        c.args = args;
        c.timeLimit = std::chrono::seconds(120);
        c.preload = {hvxsim::kHooksLib};
        if (!faults.empty()) c.env.push_back("HVX_SIM_FAULTS=" + faults);
        return c;
    }

    hvxsim::RunResult run(const std::vector<std::string> &args, const std::string &faults = "")
    {
        return m.run(command(args, faults));
    }

    // The regular files in the root of a boot partition, read while nothing
    // in the machine has it mounted.
    Files partition(const std::string &node)
    {
        Files out;
        hvxsim::Machine::Mounted p = m.inspect(node);
        for (const auto &name : p.tree().list("/")) {
            auto st = p.tree().lstat("/" + name);
            if (st && S_ISREG(st->st_mode)) out[name] = p.tree().read("/" + name);
        }
        return out;
    }

    std::string progress() { return m.root().read("/tmp/update.progress"); }
    std::vector<std::string> progressSeen() { return hvxsim::progressSeen(m); }
    // The progress lines of the run, "C:70" for "C:70:      ". The values the
    // decompression writes while it runs, and how often it writes them, depend
    // on the machine's speed: they are left out, and so are repeats of a C value.
    std::vector<std::string> progressSteps()
    {
        std::vector<std::string> out;
        for (const auto &text : progressSeen()) {
            std::string v = text.substr(0, text.find(':', 2));
            if (v[0] == 'C' && v != "C:0" && v != "C:70" && v != "C:100") continue;
            if (v[0] == 'C' && !out.empty() && out.back() == v) continue;
            out.push_back(v);
        }
        return out;
    }

    std::string lastLogLine()
    {
        std::string log = m.root().read("/var/log/kovaupdate.log");
        if (log.empty()) return "";
        size_t start = log.rfind('\n', log.size() - 2);
        std::string line = log.substr(start == std::string::npos ? 0 : start + 1);
        size_t tab = line.find('\t');
        return tab == std::string::npos ? line : line.substr(tab + 1);
    }

    std::vector<std::string> payloadLeft()
    {
        std::vector<std::string> out;
        for (const auto &p : kPayload)
            if (m.root().exists(p)) out.push_back(p);
        return out;
    }

    // The boot lock free and neither boot partition nor the installed root
    // left mounted.
    void expectReleased()
    {
        auto sem = m.semaphore(kBootSemKey);
        if (sem) {
            EXPECT_EQ(sem->value, 1);
        }
        auto mounts = m.sh("grep -E ' /tmp/bootmnt | /tmpRoot ' /proc/mounts");
        EXPECT_EQ(mounts.exitCode(), 1) << mounts.out;
    }

    bool logged(const std::string &message) { return m.logged(LOG_ERR, message); }

    void fillPartition(const std::string &node, unsigned roomKb) { leavePartitionRoom(m, node, roomKb); }

    hvxsim::Machine m;
    std::string program;
    Files before;  // the second boot partition before the run
};

// "" when both hold the same files byte for byte, else the names that
// differ (binary content would drown the report).
inline std::string filesDiff(const Files &got, const Files &want)
{
    std::string out;
    for (const auto &[name, content] : want) {
        auto it = got.find(name);
        if (it == got.end())
            out += " missing " + name;
        else if (it->second != content)
            out += " changed " + name + " (" + std::to_string(it->second.size()) + " bytes)";
    }
    for (const auto &[name, content] : got)
        if (!want.count(name)) out += " extra " + name;
    return out;
}

// The images of the update patch as the second boot partition holds them
// after a successful install: the patch's images and their checksum lines.
inline bool holdsImagesOf(const Files &partition, const hvxsim::Patch &p)
{
    for (const auto &e : p.entries()) {
        if (e.name != "zImage" && e.name != "rd.gz" && e.name != "grub_cksum.kova") continue;
        auto it = partition.find(e.name);
        if (it == partition.end() || it->second != e.content) return false;
    }
    return true;
}

}  // namespace upgradetest
