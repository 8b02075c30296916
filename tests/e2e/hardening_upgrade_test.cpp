// The whole upgrade run on the sample NAS under hostile conditions: killed
// with SIGKILL after each progress line of a successful run, run with /tmp,
// the data volume or the second boot partition filled to the last block
// (before the run and part-way), and run with entries planted where it
// writes. The boot lock is free afterwards, nothing stays mounted, and the
// second boot partition ends as the old one byte for byte or as the new one.
#include <ctype.h>
#include <signal.h>
#include <sys/stat.h>

#include <exception>

#include <string>
#include <vector>

#include "driver_run.h"
#include "test_paths.h"
#include "upgrade_nas.h"

namespace {

using namespace upgradetest;
using hvxsim::Patch;

constexpr const char *kStagepointLib = "/.sim/lib/libsim_stagepoint.so";

// The progress lines of a successful ordinary run, each as the first (and
// for P:60 the only) writing of its text.
const std::vector<std::string> kStages = {"A:10:", "P:0:", "P:10:", "P:30:", "P:40:", "P:60:", "P:70:",
                                          "P:80:", "P:100:", "C:0:", "C:70:", "C:100:", "R:0:"};

struct Scene {
    UpdateNas nas;
    Patch patch;
    explicit Scene(const hvxsim::Options &o = {}) : nas(o), patch(hvxsim::updatePatch(nas.m))
    {
        nas.install(patch);
        nas.m.installProgram(hvxtest::buildPath("sim/standins/stagepoint/libsim_stagepoint.so"), kStagepointLib);
    }
    // The ordinary run (or one with args), with an action once the given
    // line is written.
    hvxsim::RunResult runWith(const std::string &at, const std::vector<std::string> &args = {})
    {
        hvxsim::Command c = nas.command(args);
        if (!at.empty()) {
            c.preload.push_back(kStagepointLib);
            c.env.push_back("HVX_SIM_AT=" + at);
        }
        return nas.m.run(c);
    }
    // The second boot partition without what a test filled it with.
    Files partitionNow()
    {
        Files f = nas.partition("/dev/kovaboot2");
        f.erase(".stagepoint.fill");
        for (auto it = f.begin(); it != f.end();) it = it->first.rfind(".filler", 0) == 0 ? f.erase(it) : std::next(it);
        return f;
    }
    // "" when the partition is the old one byte for byte or holds the new
    // images and the run said so.
    std::string partitionVerdict(int exitCode)
    {
        Files now = partitionNow();
        if (filesDiff(now, nas.before).empty()) return "";
        if (exitCode == 0 && holdsImagesOf(now, patch)) return "";
        return "mixed partition:" + filesDiff(now, nas.before);
    }
};

// Kills the run after the stage, then runs it again with the same arguments
// to its end.
void killAtStage(const std::string &stage, const std::vector<std::string> &args, int installedBuild)
{
    Scene s;
    if (installedBuild) {
        hvxsim::SystemSpec sys;
        sys.build = installedBuild;
        s.nas.m.installSystem(sys);
    }
    hvxsim::RunResult first = s.runWith(stage + "#1=kill", args);
    ASSERT_TRUE(first.signaled()) << "the run ended before " << stage << " with " << first.exitCode();
    EXPECT_EQ(first.signal(), SIGKILL);
    auto sem = s.nas.m.semaphore(kBootSemKey);
    if (sem) {
        EXPECT_EQ(sem->value, 1) << "the boot lock is still taken";
    }
    hvxsim::RunResult second = s.nas.run(args);
    ASSERT_TRUE(second.exited());
    EXPECT_EQ(second.exitCode(), 0) << testing::PrintToString(s.nas.m.logMessages());
    Files after = s.partitionNow();
    EXPECT_TRUE(holdsImagesOf(after, s.patch));
    if (installedBuild) {
        // The BIOS image staged, as the run left it.
        for (const auto &e : s.patch.entries()) {
            if (e.name == "bios.ROM") {
                EXPECT_TRUE(after["bios.ROM"] == e.content) << "bios.ROM not staged";
            }
        }
    } else {
        EXPECT_TRUE(s.nas.m.root().exists("/volume1/checksum.kova")) << "no payload staged";
    }
    // Written over the killed run's last line, never truncated: a longer
    // text's tail may stay after the blanks.
    EXPECT_EQ(s.nas.progress().rfind("R:0:      ", 0), 0u) << s.nas.progress();
    s.nas.expectReleased();
}

// One test per case, so each whole machine keeps within the time limit when
// the suite runs many tests at once.
std::string caseName(const std::string &text)
{
    std::string name;
    for (char ch : text)
        if (isalnum(static_cast<unsigned char>(ch))) name += ch;
    return name;
}

class KilledAfterProgressLine : public ::testing::TestWithParam<std::string> {};

TEST_P(KilledAfterProgressLine, ThenRunAgain)
{
    killAtStage(GetParam(), {}, 0);
}

INSTANTIATE_TEST_SUITE_P(HardeningUpgrade, KilledAfterProgressLine, ::testing::ValuesIn(kStages),
                         [](const auto &info) { return caseName(info.param); });

// A small update on an old installed build stages a BIOS image (P:90).
class SmallUpdateWithBiosKilledAfterProgressLine : public ::testing::TestWithParam<std::string> {};

TEST_P(SmallUpdateWithBiosKilledAfterProgressLine, ThenRunAgain)
{
    killAtStage(GetParam(), {"-r", "/volume1"}, 2000);
}

INSTANTIATE_TEST_SUITE_P(HardeningUpgrade, SmallUpdateWithBiosKilledAfterProgressLine,
                         ::testing::Values("A:10:", "P:40:", "P:60:", "P:80:", "P:90:", "P:100:", "C:0:", "C:100:",
                                           "R:0:"),
                         [](const auto &info) { return caseName(info.param); });

// Fills the file system of a machine path to its last block, from outside
// the machine for a boot partition (root there may take ext2's reserved
// blocks).
void fillFromOutside(UpdateNas &nas, const std::string &node)
{
    hvxsim::Machine::Mounted p = nas.m.inspect(node);
    int n = 0;
    for (size_t chunk = 1 << 20; chunk > 0; chunk /= 2)
        for (;;) {
            try {
                p.tree().write("/.filler" + std::to_string(n++), std::string(chunk, '\0'));
            } catch (const std::exception &) {
                break;
            }
        }
}

// Full to the last block: the bulk allocated unwritten, the rest written.
void fillInside(UpdateNas &nas, const std::string &dir)
{
    nas.m.sh("cd '" + dir + "' && n=$(( $(stat -f -c '%a * %S' .) / 1048576 - 1 )); "
             "[ $n -gt 0 ] && fallocate -l ${n}MiB .filler0; "
             "for i in 1 2 3 4 5 6 7 8; do cat /dev/zero > .filler$i 2>/dev/null; done; sync -f .");
}

struct FullCase {
    const char *name;
    std::string before;  // "tmp", "volume", "boot": full before the run
    std::string at;      // or filled once this line is written ("P:40:")
    std::string dir;     // the directory whose file system the stage point fills
    int code;            // the run's code
};
void PrintTo(const FullCase &c, std::ostream *os) { *os << c.name; }

// The second boot partition after each: the old one byte for byte, or the
// new images after a run that succeeded.
class FileSystemsFull : public ::testing::TestWithParam<FullCase> {};

TEST_P(FileSystemsFull, BeforeAndDuringTheRun)
{
    const FullCase &c = GetParam();
    hvxsim::Options o;
    if (c.before == "tmp") o.tmpBytes = 4u << 20;
    Scene s(o);
    if (c.before == "tmp") fillInside(s.nas, "/tmp");
    if (c.before == "volume") fillInside(s.nas, "/volume1");
    if (c.before == "boot") fillFromOutside(s.nas, "/dev/kovaboot2");
    hvxsim::RunResult r = s.runWith(c.at.empty() ? "" : c.at + "#1=fill:" + c.dir);
    ASSERT_TRUE(r.exited()) << (r.timedOut ? "timed out" : "signal " + std::to_string(r.signal()));
    EXPECT_EQ(r.exitCode(), c.code) << testing::PrintToString(s.nas.m.logMessages());
    if (c.before != "tmp") {
        const char stage = c.code == 15 || c.code == 16 || c.code == 21 ? 'P' : c.code == 26 ? 'C' : 'R';
        std::string want = c.code ? std::string(1, stage) + ":-" + std::to_string(c.code) + ":      " : "R:0:      ";
        EXPECT_EQ(s.nas.progress().rfind(want, 0), 0u) << s.nas.progress();
    }
    EXPECT_EQ(s.partitionVerdict(r.exitCode()), "");
    s.nas.expectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    HardeningUpgrade, FileSystemsFull,
    ::testing::Values(
        // No room for the collection file: the install fails and the images
        // are restored. No room for the progress text either.
        FullCase{"TmpFullBefore", "tmp", "", "", 16}, FullCase{"DataVolumeFullBefore", "volume", "", "", 15},
        // The new images take the blocks of the old ones they replace.
        FullCase{"SecondBootPartitionFullBefore", "boot", "", "", 0},
        FullCase{"TmpFilledBeforeTheInstall", "", "P:40:", "/tmp", 16},
        FullCase{"BootPartitionFilledBeforeTheInstall", "", "P:40:", "/tmp/bootmnt", 0},
        FullCase{"BootPartitionFilledBeforeTheVerification", "", "P:60:", "/tmp/bootmnt", 0},
        FullCase{"DataVolumeFilledBeforeTheBackup", "", "P:30:", "/volume1", 15},
        // The payload cannot be staged: rolled back.
        FullCase{"DataVolumeFilledBeforeThePostAction", "", "C:0:", "/volume1", 26},
        FullCase{"TmpFilledBeforeThePostAction", "", "C:0:", "/tmp", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// Entries another user planted where the run writes, before a whole run.
enum class Plant { LinkToFile, LinkToDir, Fifo, Dir };

const char *plantName(Plant p)
{
    switch (p) {
    case Plant::LinkToFile: return "link to a file";
    case Plant::LinkToDir: return "link to a directory";
    case Plant::Fifo: return "fifo";
    case Plant::Dir: return "directory";
    }
    return "?";
}

struct PlantOutcome {
    int code;
    std::string left;
};

PlantOutcome runPlanted(const std::string &path, Plant p)
{
    Scene s;
    hvxsim::Machine &m = s.nas.m;
    m.root().write("/victim/file", "outside\n");
    switch (p) {
    case Plant::LinkToFile: m.root().symlink("/victim/file", path); break;
    case Plant::LinkToDir: m.root().symlink("/victim", path); break;
    case Plant::Fifo: m.root().mkfifo(path, 0666); break;
    case Plant::Dir: m.root().write(path + "/keep", "kept\n"); break;
    }
    EXPECT_EQ(m.sh("chown -h 1000:1000 '" + path + "'").exitCode(), 0);
    hvxsim::RunResult r = s.runWith("");
    EXPECT_TRUE(r.exited()) << (r.timedOut ? "timed out" : "signal " + std::to_string(r.signal()));
    EXPECT_TRUE(m.root().read("/victim/file") == "outside\n") << "the file outside was written";
    EXPECT_EQ(m.root().list("/victim"), std::vector<std::string>{"file"});
    EXPECT_EQ(s.partitionVerdict(r.exitCode()), "");
    if (r.exitCode() == 0) {
        EXPECT_TRUE(m.root().exists("/volume1/checksum.kova"));
    }
    s.nas.expectReleased();
    auto st = m.root().lstat(path);
    return {r.exitCode(), !st ? "nothing" : S_ISLNK(st->st_mode) ? "link" : S_ISFIFO(st->st_mode) ? "fifo"
                                            : S_ISDIR(st->st_mode) ? "dir" : "file"};
}

struct PlantRow {
    std::string path;
    int otherCode = 0;  // the code a link or fifo there gives; 0 when the run copes
    int dirCode = 0;    // the code a directory there gives
};

void expectPlantRow(const PlantRow &row)
{
    for (Plant p : {Plant::LinkToFile, Plant::LinkToDir, Plant::Fifo, Plant::Dir}) {
        SCOPED_TRACE(std::string(plantName(p)) + " at " + row.path);
        PlantOutcome out = runPlanted(row.path, p);
        EXPECT_EQ(out.code, p == Plant::Dir ? row.dirCode : row.otherCode) << "left " << out.left;
    }
}

void PrintTo(const PlantRow &row, std::ostream *os) { *os << row.path; }

class EntryPlanted : public ::testing::TestWithParam<PlantRow> {};

TEST_P(EntryPlanted, FailsCleanlyOrCopes)
{
    expectPlantRow(GetParam());
}

// The user message file is written by a refusal: an installed system too
// old for the patch.
TEST(HardeningUpgrade, MessageFilePlantedBeforeARefusal)
{
    for (Plant p : {Plant::LinkToFile, Plant::LinkToDir, Plant::Fifo, Plant::Dir}) {
        SCOPED_TRACE(plantName(p));
        Scene s;
        hvxsim::Machine &m = s.nas.m;
        hvxsim::SystemSpec old;
        old.build = 7000;
        m.installSystem(old);
        const std::string path = "/tmp/update.message";
        m.root().write("/victim/file", "outside\n");
        switch (p) {
        case Plant::LinkToFile: m.root().symlink("/victim/file", path); break;
        case Plant::LinkToDir: m.root().symlink("/victim", path); break;
        case Plant::Fifo: m.root().mkfifo(path, 0666); break;
        case Plant::Dir: m.root().write(path + "/keep", "kept\n"); break;
        }
        EXPECT_EQ(m.sh("chown -h 1000:1000 '" + path + "'").exitCode(), 0);
        hvxsim::RunResult r = s.runWith("");
        ASSERT_TRUE(r.exited());
        EXPECT_EQ(r.exitCode(), 20);
        EXPECT_TRUE(m.root().read("/victim/file") == "outside\n") << "the file outside was written";
        EXPECT_EQ(m.root().list("/victim"), std::vector<std::string>{"file"});
        auto st = m.root().lstat(path);
        ASSERT_TRUE(st && S_ISREG(st->st_mode)) << "no message file of its own";
        EXPECT_EQ(st->st_uid, 0u);
        EXPECT_EQ(m.root().read(path), "extramsg=\"Please upgrade to HVX 6.0-7321 first.\"\n");
        EXPECT_EQ(s.partitionVerdict(r.exitCode()), "");
        s.nas.expectReleased();
    }
}

// Whatever another user put at a name the run makes in /tmp gives way to
// the run's own entry, a directory too, the mount point included.
INSTANTIATE_TEST_SUITE_P(HardeningUpgradeInTmp, EntryPlanted,
                         ::testing::Values(PlantRow{"/tmp/update.progress"}, PlantRow{"/tmp/update.message"},
                                           PlantRow{"/tmp/checksum.kova.tmp"}, PlantRow{"/tmp/checksum.kova.recover"},
                                           PlantRow{"/tmp/cksum.tmp"}, PlantRow{"/tmp/bootmnt"}),
                         [](const auto &info) { return caseName(info.param.path); });

// Whatever stands at the payload's names is not the run's: it goes.
INSTANTIATE_TEST_SUITE_P(HardeningUpgradeOnTheDataVolume, EntryPlanted,
                         ::testing::Values(PlantRow{"/volume1/kovab@ckup"}, PlantRow{"/volume1/KovaUpgrade.tar"},
                                           PlantRow{"/volume1/KovaUpgrade.tar.gz"}, PlantRow{"/volume1/checksum.kova"},
                                           PlantRow{"/volume1/KovaUpgradePackages"}),
                         [](const auto &info) { return caseName(info.param.path); });

// Another user's entries at every name of the payload at once, each kind at
// another name in each round, with the archive decompressed and moved: the
// run succeeds, nothing outside changes, and every staged entry is root's
// own with the patch's bytes.
class AnotherUsersEntries : public ::testing::TestWithParam<size_t> {};

TEST_P(AnotherUsersEntries, AtEveryPayloadName)
{
    const std::vector<std::string> names = {"KovaUpgrade.tar", "KovaUpgrade.tar.gz", "KovaUpgradePackages",
                                            "KovaUpgradeIndexdb.txz", "KovaUpgradeKovahdpackImg.txz",
                                            "checksum.kova"};
    const std::vector<std::string> kinds = {"file", "dir", "fifo", "link", "hard link"};
    {
        const size_t round = GetParam();
        const bool move = round % 2 == 1;
        SCOPED_TRACE("round " + std::to_string(round) + (move ? ", moved" : ", decompressed"));
        Scene s;
        hvxsim::Machine &m = s.nas.m;
        m.root().write("/victim/file", "outside\n");
        // A hard link needs its file on the volume's own file system.
        m.root().write("/volume1/shared/hard", "outside\n");
        ASSERT_EQ(m.sh("chown -R 1000:1000 /victim /volume1/shared").exitCode(), 0);
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string path = "/volume1/" + names[i], kind = kinds[(round + i) % kinds.size()];
            if (kind == "file") m.root().write(path, "planted\n");
            if (kind == "dir") m.root().write(path + "/keep", "kept\n");
            if (kind == "fifo") m.root().mkfifo(path, 0666);
            if (kind == "link") m.root().symlink("/victim/file", path);
            if (kind == "hard link") {
                ASSERT_EQ(m.sh("ln /volume1/shared/hard '" + path + "'").exitCode(), 0);
            }
            ASSERT_EQ(m.sh("chown -hR 1000:1000 '" + path + "'").exitCode(), 0);
        }
        if (move) leaveVolumeRoom(m, 6);
        const std::string archive = m.root().read(std::string(kPatchDir) + "/hda1.tgz");
        hvxsim::RunResult r = s.runWith("");
        ASSERT_TRUE(r.exited());
        EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(m.logMessages());
        EXPECT_EQ(m.sh("stat -c '%u %h %s' /victim/file /volume1/shared/hard").out, "1000 1 8\n1000 1 8\n");
        EXPECT_EQ(m.root().read("/victim/file"), "outside\n");
        EXPECT_EQ(m.root().read("/volume1/shared/hard"), "outside\n");
        EXPECT_EQ(m.root().list("/victim"), std::vector<std::string>{"file"});
        EXPECT_EQ(m.root().list("/volume1/shared"), std::vector<std::string>{"hard"});
        // Staged by the run, as root, with the patch's bytes.
        std::vector<std::string> staged = {"KovaUpgradePackages", "KovaUpgradeIndexdb.txz",
                                           "KovaUpgradeKovahdpackImg.txz", "checksum.kova",
                                           move ? "KovaUpgrade.tar.gz" : "KovaUpgrade.tar"};
        for (const auto &name : staged) {
            auto st = m.root().lstat("/volume1/" + name);
            ASSERT_TRUE(st) << name;
            EXPECT_EQ(st->st_uid, 0u) << name;
            EXPECT_EQ(S_ISDIR(st->st_mode), name == "KovaUpgradePackages") << name;
            EXPECT_TRUE(S_ISDIR(st->st_mode) || (S_ISREG(st->st_mode) && st->st_nlink == 1)) << name;
        }
        EXPECT_FALSE(m.root().exists(move ? "/volume1/KovaUpgrade.tar" : "/volume1/KovaUpgrade.tar.gz"));
        for (const auto &e : s.patch.entries()) {
            std::string at = e.name == "indexdb.txz"             ? "KovaUpgradeIndexdb.txz"
                             : e.name == "kovahdpack_img.txz"    ? "KovaUpgradeKovahdpackImg.txz"
                             : e.name == "packages/PackageOne.spk" ? "KovaUpgradePackages/PackageOne.spk"
                                                                   : "";
            if (!at.empty()) {
                EXPECT_EQ(m.root().read("/volume1/" + at), e.content) << at;
            }
        }
        EXPECT_EQ(m.root().list("/volume1/KovaUpgradePackages"),
                  (std::vector<std::string>{"PackageOne.spk", "PackageTwo.spk"}));
        // The archive is never lost: in the patch, or moved whole.
        const std::string kept = move ? "/volume1/KovaUpgrade.tar.gz" : std::string(kPatchDir) + "/hda1.tgz";
        EXPECT_EQ(m.root().read(kept), archive);
        hvxtest::installDriver(m);
        EXPECT_EQ(hvxtest::drive(m, {"bootverify", "/volume1"}), std::vector<std::string>{"bootverify=0"});
        s.nas.expectReleased();
    }
}

INSTANTIATE_TEST_SUITE_P(Rounds, AnotherUsersEntries, ::testing::Range<size_t>(0, 5));

// A whole run from a patch directory and onto a volume whose names hold
// what a shell would run and bytes that are no UTF-8.
TEST(HardeningUpgrade, HostileVolumeAndPatchDirectoryNames)
{
    const std::string volume = "/v $(touch p1);`touch p2`;'\"\xff";  // 31 characters at most
    const std::string dir = volume + "/upd $(touch p3) '\"";
    ASSERT_LT(volume.size(), 32u);
    UpdateNas nas;
    nas.m.addVolume(volume, 256ull << 20);
    Patch p = hvxsim::updatePatch(nas.m);
    nas.install(p, dir);
    hvxsim::RunResult r = nas.run({"-v", volume});
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    for (const char *marker : {"p1", "p2", "p3"})
        for (const std::string &where : {std::string("/tmp"), std::string(""), volume, dir, std::string("/volume1")})
            EXPECT_FALSE(nas.m.root().exists(where + "/" + marker)) << where << "/" << marker;
    EXPECT_TRUE(holdsImagesOf(nas.partition("/dev/kovaboot2"), p));
    EXPECT_TRUE(nas.m.root().exists(volume + "/KovaUpgrade.tar"));
    EXPECT_TRUE(nas.m.root().exists(volume + "/checksum.kova"));
    EXPECT_FALSE(nas.m.root().exists(volume + "/kovab@ckup"));
    nas.expectReleased();
}

// Bad version records in the patch: the analysis refuses with its code and
// the run writes nothing but its progress line and the update log.
TEST(HardeningUpgrade, BadPatchVersionRecords)
{
    hvxsim::PatchVersion v;
    const std::string ok = v.text();
    std::string binary;
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 131 + 7) % 256);
    struct Case {
        const char *name;
        std::string text;
        int code;
    } cases[] = {
        {"empty", "", 7},
        {"cut short", ok.substr(0, ok.find("buildnumber")), 7},
        {"binary", binary, 9},
        {"unique of 1 MiB", "unique=\"" + std::string(1 << 20, 'u') + "\"\n" + ok, 9},
        {"build given twice, the installed one first", "buildnumber=\"7500\"\n" + ok, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpdateNas nas;
        Patch p = hvxsim::updatePatchFiles(nas.m);
        p.versionText(c.text);
        hvxsim::sealUpdatePatch(p);
        nas.install(p);
        hvxsim::RunResult r = nas.run({});
        ASSERT_TRUE(r.exited());
        EXPECT_EQ(r.exitCode(), c.code);
        EXPECT_EQ(nas.progress(), "A:-" + std::to_string(c.code) + ":      ");
        EXPECT_EQ(nas.lastLogLine(), "Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")\n");
        EXPECT_EQ(filesDiff(nas.partition("/dev/kovaboot2"), nas.before), "");
        EXPECT_EQ(nas.payloadLeft(), std::vector<std::string>{});
        EXPECT_FALSE(nas.m.root().exists(kBackup));
        nas.expectReleased();
    }
}

}  // namespace
