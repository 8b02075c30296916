// The payload staging on a simulated NAS: the system archive decompressed or
// moved onto the volume with its one-line checksum file, the decompressing
// child polled with its progress values, and the later moves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_run.h"
#include "hvxsim/machine.h"

namespace {

using namespace hvxsim;
using hvxtest::drive;
using Lines = std::vector<std::string>;

constexpr uint64_t kMiB = 1ull << 20;
constexpr const char *kPatchDir = "/volume1/upd@te";
const std::string kArchive = std::string(kPatchDir) + "/hda1.tgz";
constexpr const char *kDecompressCmd = "/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume1/KovaUpgrade.tar";

// An xz stand-in that follows the orders written to the fifo /tmp/xz.orders:
// "write N" appends N zero bytes to its output, "mark" creates /tmp/xz.mark,
// "exit S" ends it with status S, "die" kills it.
constexpr const char *kSlowXz = R"(#!/bin/sh
exec 3<>/tmp/xz.orders
while read -r order arg <&3; do
    case "$order" in
    write) head -c "$arg" /dev/zero ;;
    mark) : > /tmp/xz.mark ;;
    exit) exit "$arg" ;;
    die) kill -KILL $$ ;;
    esac
done
)";

struct Nas {
    explicit Nas(uint64_t volumeBytes = 64 * kMiB)
    {
        m.installSystem(SystemSpec{});
        m.addVolume("/volume1", volumeBytes);
        m.root().mkdirs(kPatchDir);
        hvxtest::installDriver(m);
    }

    // hda1.tgz: the content compressed with xz; returns the archive's bytes.
    std::string archive(const std::string &content)
    {
        m.root().write("/tmp/raw", content);
        EXPECT_EQ(m.sh("xz -z -c /tmp/raw > " + kArchive + " && rm /tmp/raw").exitCode(), 0);
        return m.root().read(kArchive);
    }

    // The driver's actions with the run's settings first; a relative patch
    // directory is taken from within it, as "./updater" gives ".".
    Lines settings(const Lines &more, bool relative = false)
    {
        Lines a = {"volume", "/volume1", "patchdir", kPatchDir};
        if (relative) a = {"volume", "/volume1", "chdir", kPatchDir, "patchdir", "."};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    Lines stage(const Lines &more, bool relative = false) { return drive(m, settings(more, relative)); }

    uint64_t freeKB()
    {
        std::istringstream in(m.sh("stat -f -c '%a %S' /volume1").out);
        uint64_t blocks = 0, size = 0;
        in >> blocks >> size;
        return (blocks * size) >> 10;
    }

    // A script of the test's own in place of a tool of the machine.
    void replaceTool(const std::string &path, const std::string &script)
    {
        std::string own = "/root/" + path.substr(path.rfind('/') + 1) + ".test";
        m.root().write(own, script, 0755);
        m.bind(own, path);
    }

    std::string progress() { return m.root().exists("/tmp/update.progress") ? m.root().read("/tmp/update.progress") : ""; }

    Machine m;
};

// The staged archive's checksum file: exactly one data line for it, as the
// writer of patch checksum files makes it, which the core verifier accepts.
void expectChecksumFile(Nas &nas, const std::string &name, const std::string &content)
{
    const std::string text = nas.m.root().read("/volume1/checksum.kova");
    std::istringstream in(text);
    std::string crc, size, file;
    long sizePlusOffset = -1;
    in >> crc >> size >> file >> sizePlusOffset;
    const long offset = sizePlusOffset - static_cast<long>(content.size());
    ASSERT_GE(offset, 0) << text;
    ASSERT_LT(offset, static_cast<long>(content.size())) << text;
    EXPECT_EQ(text, checksumLine(name, content, offset) + "\n");
    EXPECT_EQ(drive(nas.m, {"bootverify", "/volume1"}), Lines{"bootverify=0"});
}

TEST(PayloadStage, DecompressesOrMovesByTheFreeSpace)
{
    enum Size { Exact, OneShort, Zero, Negative };
    struct Case {
        const char *name;
        bool x;
        Size size;
        bool decompressed;
    } cases[] = {
        {"room for the payload and 10 MiB", false, Exact, true},
        {"1 KB short of it", false, OneShort, false},
        {"-x when it would be moved", true, OneShort, true},
        {"all extract sizes 0", false, Zero, false},
        {"a negative total", false, Negative, false},
    };
    const std::string content = sampleBytes(300 << 10, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Nas nas;
        const std::string archive = nas.archive(content);
        const long long free = static_cast<long long>(nas.freeKB());
        long long total = c.size == Exact ? free - 10240 : c.size == OneShort ? free - 10239 : c.size == Zero ? 0 : -5;
        // The total is the sum of all four sizes.
        Lines sizes = {"extract", std::to_string(total - 3), "1", "1", "1"};
        if (c.size == Zero) sizes = {"extract", "0", "0", "0", "0"};
        Lines actions = {"decompress", c.x ? "1" : "0"};
        actions.insert(actions.end(), sizes.begin(), sizes.end());
        actions.push_back("stage");
        actions.push_back("cwd");
        // A link where the checksum file goes is replaced, not followed.
        nas.m.root().write("/etc/victim", "keep");
        nas.m.root().symlink("/etc/victim", "/volume1/checksum.kova");
        Lines out = nas.stage(actions);
        ASSERT_EQ(out.size(), 6u);
        EXPECT_EQ(out[4], "stage=0");
        EXPECT_EQ(out[5], std::string("cwd=") + kPatchDir);

        Lines want;
        if (c.size == Zero || c.size == Negative) want.push_back("Bad parameters " + std::to_string(total));
        if (c.size == OneShort && !c.x)
            want.push_back("Require " + std::to_string(total + 10240) + " KB > free space " + std::to_string(free) + " KB");
        if (c.decompressed) {
            want.push_back("Decompress hda1.tgz to KovaUpgrade.tar");
            want.push_back("checksum of /volume1/KovaUpgrade.tar is written");
        } else {
            want.push_back("Move hda1.tgz to KovaUpgrade.tar.gz");
            want.push_back("checksum of /volume1/KovaUpgrade.tar.gz is written");
        }
        EXPECT_EQ(nas.m.logMessages(), want);
        EXPECT_EQ(nas.progress(), "C:70:      ");
        EXPECT_EQ(nas.m.root().read("/etc/victim"), "keep");
        EXPECT_TRUE(S_ISREG(nas.m.root().lstat("/volume1/checksum.kova").value().st_mode));
        if (c.decompressed) {
            EXPECT_EQ(nas.m.root().read("/volume1/KovaUpgrade.tar"), content);
            EXPECT_EQ(nas.m.root().read(kArchive), archive);
            EXPECT_FALSE(nas.m.root().exists("/volume1/KovaUpgrade.tar.gz"));
            expectChecksumFile(nas, "KovaUpgrade.tar", content);
        } else {
            EXPECT_EQ(nas.m.root().read("/volume1/KovaUpgrade.tar.gz"), archive);
            EXPECT_FALSE(nas.m.root().exists(kArchive));
            EXPECT_FALSE(nas.m.root().exists("/volume1/KovaUpgrade.tar"));
            expectChecksumFile(nas, "KovaUpgrade.tar.gz", archive);
            // Every poll is a wait of the decompressing parent; a move has none.
            EXPECT_TRUE(nas.m.sleeps().empty());
        }
    }
}

TEST(PayloadStage, ChecksumFileTakesTheToolsLastLine)
{
    Nas nas;
    const std::string archive = nas.archive(sampleBytes(20000, 9));
    nas.m.installProgram(builtFile("sim/standins/cksum/cksum"), "/root/cksum");
    nas.replaceTool("/usr/bin/cksum", "#!/bin/sh\necho '1 2 decoy'\necho\nexec /root/cksum \"$@\"\n");
    EXPECT_EQ(nas.stage({"extract", "0", "0", "0", "0", "stage"}).back(), "stage=0");
    // The verifier reads the first line of the tool: the machine's own again.
    nas.m.unmount("/usr/bin/cksum");
    expectChecksumFile(nas, "KovaUpgrade.tar.gz", archive);
}

// Staging that fails: -1, no checksum file, and the archive never lost.
TEST(PayloadStage, FailuresKeepTheArchive)
{
    enum Fill { Room, Full };
    struct Case {
        const char *name;
        bool corrupt;          // hda1.tgz is no xz file
        bool x;
        uint64_t volume;
        Fill fill;             // the volume filled up before the run
        std::string cksum;     // a script in place of the checksum tool, or none
        Lines logged;          // among the messages
        bool relative = false; // the patch directory set as "."
    } cases[] = {
        {"corrupt archive", true, true, 64 * kMiB, Room, "",
         {std::string("UPDTExecute(") + kDecompressCmd + ") fail."}},
        {"-x on a full volume", false, true, 4 * kMiB, Room, "",
         {std::string("UPDTExecute(") + kDecompressCmd + ") fail."}},
        {"checksum tool fails", false, false, 64 * kMiB, Room, "#!/bin/sh\necho 'cksum: broken' >&2\nexit 1\n",
         {"cksum failed, status 256", "Failed to write checksum of /volume1/KovaUpgrade.tar.gz under /volume1"}},
        // The checksum step fails on the volume: the way back is not "./".
        {"checksum tool fails, patch directory \".\"", false, false, 64 * kMiB, Room,
         "#!/bin/sh\necho 'cksum: broken' >&2\nexit 1\n",
         {"cksum failed, status 256", "Failed to write checksum of /volume1/KovaUpgrade.tar.gz under /volume1"}, true},
        {"checksum tool fails after a decompression", false, true, 64 * kMiB, Room, "#!/bin/sh\nexit 3\n",
         {"cksum failed, status 768", "Failed to write checksum of /volume1/KovaUpgrade.tar under /volume1"}},
        {"checksum tool prints one word", false, false, 64 * kMiB, Room, "#!/bin/sh\necho done\n",
         {"cksum printed no checksum line for KovaUpgrade.tar.gz"}},
        {"checksum tool prints nothing", false, false, 64 * kMiB, Room, "#!/bin/sh\nexit 0\n",
         {"cksum printed no checksum line for KovaUpgrade.tar.gz"}},
        // The volume fills up once the archive is staged.
        {"no room for the checksum file", false, false, 64 * kMiB, Full,
         "#!/bin/sh\ncat /dev/zero > /volume1/fill 2>/dev/null\nexec /root/cksum.real \"$@\"\n",
         {"writing unequal bytes to file", "Failed to write checksum of /volume1/KovaUpgrade.tar.gz under /volume1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Nas nas(c.volume);
        std::string archive;
        if (c.corrupt) {
            archive = "not an xz file";
            nas.m.root().write(kArchive, archive);
        } else {
            archive = nas.archive(std::string(8 * kMiB, 'z'));
        }
        if (c.fill == Full) {
            ASSERT_EQ(nas.m.sh("cp /usr/bin/cksum /root/cksum.real").exitCode(), 0);
        }
        if (!c.cksum.empty()) nas.replaceTool("/usr/bin/cksum", c.cksum);
        // Without -x the sizes 0 have the archive moved.
        Lines out = nas.stage(
            {"decompress", c.x ? "1" : "0", "extract", "0", "0", "0", "0", "stage", "payload", "/volume1", "cwd"},
            c.relative);
        ASSERT_GE(out.size(), 5u);
        EXPECT_EQ(out.at(out.size() - 5), "decompress=" + std::string(c.x ? "1" : "0"));
        EXPECT_EQ(out.at(out.size() - 3), "stage=-1");
        // A failure of the checksum step leaves the process where it was.
        EXPECT_EQ(out.back(), std::string("cwd=") + kPatchDir);
        for (const auto &line : c.logged)
            EXPECT_TRUE(nas.m.logged(LOG_ERR, line)) << line << "\n" << testing::PrintToString(nas.m.logMessages());
        // Back in the patch also after the run removed the staged payload.
        EXPECT_EQ(nas.m.root().read(kArchive), archive);
        for (const char *staged :
             {"/volume1/KovaUpgrade.tar", "/volume1/KovaUpgrade.tar.gz", "/volume1/checksum.kova", "/volume1/hda1.tgz"})
            EXPECT_FALSE(nas.m.root().exists(staged)) << staged;
        EXPECT_NE(nas.progress(), "C:70:      ");
    }
}

// Every command names the patch directory as one shell word, whatever it
// holds: the archive and the rest are staged, and nothing else runs.
TEST(PayloadStage, PatchDirectoryIsOneShellWord)
{
    const std::string dir = "/volume1/it's a $(touch pwned) patch";
    const std::string content = sampleBytes(50000, 5);
    for (bool x : {true, false}) {
        SCOPED_TRACE(x ? "decompressed" : "moved");
        Nas nas;
        const std::string archive = nas.archive(content);
        nas.m.root().write(dir + "/hda1.tgz", archive);
        nas.m.root().remove(kArchive);
        nas.m.root().write(dir + "/packages/a.spk", "a");
        nas.m.root().write(dir + "/indexdb.txz", "i");
        nas.m.root().write(dir + "/kovahdpack_img.txz", "k");
        Lines out = drive(nas.m, {"volume", "/volume1", "patchdir", dir, "decompress", x ? "1" : "0", "extract", "0", "0",
                                  "0", "0", "stage"});
        EXPECT_EQ(out.back(), "stage=0");
        EXPECT_EQ(out.at(1), "patchdir=1");
        if (x)
            expectChecksumFile(nas, "KovaUpgrade.tar", content);
        else
            expectChecksumFile(nas, "KovaUpgrade.tar.gz", archive);
        EXPECT_EQ(nas.m.root().read("/volume1/KovaUpgradePackages/a.spk"), "a");
        EXPECT_EQ(nas.m.root().read("/volume1/KovaUpgradeIndexdb.txz"), "i");
        EXPECT_EQ(nas.m.root().read("/volume1/KovaUpgradeKovahdpackImg.txz"), "k");
        EXPECT_EQ(nas.m.sh("find / /tmp /volume1 -xdev -name pwned").out, "");
        EXPECT_EQ(nas.m.root().exists(dir + "/hda1.tgz"), x);
    }
}

// The decompressing child is polled once a second (the clock stand-in records
// the wait and shortens it), and each poll writes C with the share of the
// extract size.
struct SlowDecompressor {
    SlowDecompressor()
    {
        nas.archive("x");
        nas.m.root().mkfifo("/tmp/xz.orders");
        nas.replaceTool("/usr/bin/xz", kSlowXz);
    }
    hvxsim::Process start(long long extract, const Lines &before = {})
    {
        Lines actions = nas.settings(before);
        for (const std::string &a : {std::string("decompress"), std::string("1"), std::string("extract"),
                                     std::to_string(extract), std::string("5"), std::string("5"), std::string("5"),
                                     std::string("stage")})
            actions.push_back(a);
        return nas.m.start(hvxtest::driverCommand(actions));
    }
    void order(const std::string &text)
    {
        ASSERT_EQ(nas.m.sh("echo " + text + " > /tmp/xz.orders").exitCode(), 0);
    }
    size_t pollsBy(pid_t pid)
    {
        size_t n = 0;
        for (const auto &s : nas.m.sleeps())
            if (s.pid == pid && s.function == "poll") ++n;
        return n;
    }
    // Waits until the stand-in has followed its orders so far and the parent
    // has polled twice since: the second poll took the size after them.
    bool settled(pid_t pid)
    {
        nas.m.root().remove("/tmp/xz.mark");
        order("mark");
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!nas.m.root().exists("/tmp/xz.mark"))
            if (std::chrono::steady_clock::now() > end) return false;
        const size_t seen = pollsBy(pid);
        while (pollsBy(pid) < seen + 2)
            if (std::chrono::steady_clock::now() > end) return false;
        return true;
    }
    Nas nas;
};

TEST(PayloadStage, ProgressFollowsTheDecompressedSize)
{
    struct Case {
        const char *name;
        long long extract;
        std::vector<std::pair<long long, std::string>> steps;  // KB written in all, progress then
    } cases[] = {
        {"1000 KB", 1000,
         {{0, "C:0:      "}, {500, "C:35:      "}, {1100, "C:77:      "}, {1420, "C:99:      "},
          {1430, "C:100:      "}, {5000, "C:100:      "}}},
        {"extract size 0", 0, {{500, "C:0:      "}}},
        {"negative extract size", -1000, {{500, "C:0:      "}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SlowDecompressor slow;
        Nas &nas = slow.nas;
        hvxsim::Process p = slow.start(c.extract);
        long long written = 0;
        for (const auto &[kb, want] : c.steps) {
            if (kb > written) slow.order("write " + std::to_string((kb - written) * 1024));
            written = kb;
            ASSERT_TRUE(slow.settled(p.pid()));
            // A longer earlier line would leave its tail; values only grow.
            EXPECT_EQ(nas.progress(), want) << kb << " KB";
        }
        slow.order("exit 0");
        RunResult r = p.wait();
        EXPECT_EQ(hvxtest::lines(r.out).back(), "stage=0") << r.out;
        // Written over the longest line before it, without truncation.
        EXPECT_EQ(nas.progress().substr(0, 11), "C:70:      ");
        EXPECT_EQ(nas.m.root().read("/volume1/KovaUpgrade.tar"), std::string(written * 1024, '\0'));
        expectChecksumFile(nas, "KovaUpgrade.tar", std::string(written * 1024, '\0'));
        // Every poll waits for the child for one second at most.
        size_t polls = 0;
        for (const auto &s : nas.m.sleeps()) {
            if (s.pid != p.pid()) continue;
            EXPECT_EQ(s.function, "poll");
            EXPECT_EQ(s.nanoseconds, 1000000000u);
            ++polls;
        }
        EXPECT_GE(polls, 2 * c.steps.size());
    }
}

TEST(PayloadStage, EndsWhenTheDecompressingChildFails)
{
    struct Case {
        const char *name;
        std::string end;  // how the child ends
        Lines logged;
    } cases[] = {
        {"exit 1", "exit 1", {std::string("UPDTExecute(") + kDecompressCmd + ") fail."}},
        // The shell reports the killed decompressor as a failed command.
        {"decompressor killed", "die", {std::string("UPDTExecute(") + kDecompressCmd + ") fail."}},
        {"child killed", "kill", {"decompression ended by signal 9"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SlowDecompressor slow;
        Nas &nas = slow.nas;
        hvxsim::Process p = slow.start(1000);
        slow.order("write 20480");
        ASSERT_TRUE(slow.settled(p.pid()));
        if (c.end == "kill") {
            std::string pid = std::to_string(p.pid());
            ASSERT_EQ(nas.m.sh("kill -KILL $(cat /proc/" + pid + "/task/" + pid + "/children)").exitCode(), 0);
        } else {
            slow.order(c.end);
        }
        RunResult r = p.wait(std::chrono::seconds(20));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(hvxtest::lines(r.out).back(), "stage=-1") << r.out;
        for (const auto &line : c.logged) EXPECT_TRUE(nas.m.logged(LOG_ERR, line)) << line;
        EXPECT_FALSE(nas.m.root().exists("/volume1/checksum.kova"));
        EXPECT_EQ(nas.progress(), "C:1:      ");
    }
}

TEST(PayloadStage, EndsWhenTheChildCannotBeWaitedFor)
{
    Nas nas;
    nas.archive(sampleBytes(4096, 3));
    Lines out = nas.stage({"reapchildren", "decompress", "1", "stage"});
    EXPECT_EQ(out.back(), "stage=-1");
    bool logged = false;
    for (const auto &line : nas.m.logMessages())
        logged = logged || (line.rfind("waitpid(", 0) == 0 && line.find(") fail [No child processes]") != std::string::npos);
    EXPECT_TRUE(logged) << testing::PrintToString(nas.m.logMessages());
    EXPECT_FALSE(nas.m.root().exists("/volume1/checksum.kova"));
}

TEST(PayloadStage, LaterMovesOnlyLogTheirFailures)
{
    struct Case {
        const char *name;
        bool archive;
        bool present;      // the patch holds the three
        bool blocked[3];   // the move's target is in the way
    } cases[] = {
        {"no archive", false, true, {false, false, false}},
        {"no archive, nothing else", false, false, {false, false, false}},
        {"all three fail", true, true, {true, true, true}},
        {"the first fails, the others follow", true, true, {true, false, false}},
    };
    const char *sources[] = {"packages", "indexdb.txz", "kovahdpack_img.txz"};
    const char *staged[] = {"KovaUpgradePackages", "KovaUpgradeIndexdb.txz", "KovaUpgradeKovahdpackImg.txz"};
    const char *failures[] = {"mv packages to /volume1/KovaUpgradePackages fail.",
                              "mv indexdb.txz to /volume1/KovaUpgradeIndexdb.txz fail.",
                              "mv kovahdpack_img.txz to /volume1/KovaUpgradeKovahdpackImg.txz fail."};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Nas nas;
        if (c.archive) nas.archive("tar");
        if (c.present) {
            nas.m.root().write(std::string(kPatchDir) + "/packages/a.spk", "a");
            nas.m.root().write(std::string(kPatchDir) + "/indexdb.txz", "i");
            nas.m.root().write(std::string(kPatchDir) + "/kovahdpack_img.txz", "k");
        }
        // A mount point cannot be renamed: the move of a blocked part fails.
        for (int i = 0; i < 3; ++i)
            if (c.blocked[i]) {
                const std::string source = std::string(kPatchDir) + "/" + sources[i];
                nas.m.bind(source, source);
            }
        EXPECT_EQ(nas.stage({"stage"}).back(), "stage=0");
        EXPECT_EQ(nas.progress(), "C:70:      ");
        EXPECT_EQ(nas.m.root().exists("/volume1/checksum.kova"), c.archive);
        if (!c.archive) {
            EXPECT_TRUE(nas.m.logMessages().empty()) << testing::PrintToString(nas.m.logMessages());
        }
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(sources[i]);
            const bool moved = c.present && !c.blocked[i];
            EXPECT_EQ(nas.m.logged(LOG_ERR, failures[i]), c.blocked[i]);
            EXPECT_EQ(nas.m.root().exists(std::string(kPatchDir) + "/" + sources[i]), c.present && !moved);
            if (moved) {
                std::string inside = i == 0 ? "/a.spk" : "";
                EXPECT_TRUE(nas.m.root().exists(std::string("/volume1/") + staged[i] + inside));
            }
        }
    }
}

}  // namespace
