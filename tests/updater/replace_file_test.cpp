#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_run.h"
#include "temp_dir.h"
#include "boot/replace_set.h"
#include "base/shell.h"

namespace {

using Files = std::map<std::string, std::string>;  // path below the directory -> content ("<dir>" for one)

void collect(const std::string &dir, const std::string &prefix, Files &out)
{
    for (const auto &name : hvxtest::listDir(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[prefix + name] = "<dir>";
            collect(path, prefix + name + "/", out);
        } else {
            out[prefix + name] = S_ISREG(st.st_mode) ? hvxtest::readFile(path) : "<other>";
        }
    }
}
std::string show(const Files &f)
{
    std::string out;
    for (const auto &[name, content] : f)
        out += name + "=" + (content.size() > 40 ? std::to_string(content.size()) + " bytes" : content) + ";";
    return out;
}

// A partition (part/), the record's directory (var/) and the volume (vol/)
// under one temporary directory.
struct Place {
    hvxtest::TempDir dir;
    UPDTReplacePlace place{dir / "part", dir / "var/record", dir / "vol/kovab@saved1"};

    Place()
    {
        for (const char *d : {"part", "var", "vol"}) mkdir((dir / d).c_str(), 0755);
    }
    std::string part(const std::string &name) const { return place.root + "/" + name; }
    // Everything the set may leave: the partition, the record's directory
    // and the volume.
    Files all() const
    {
        Files out;
        for (const char *d : {"part", "var", "vol"}) collect(dir / d, std::string(d) + "/", out);
        return out;
    }
};

UPDTReplaceItem cp(const Place &p, const std::string &source, const std::string &target)
{
    return UPDTReplaceShell("cp -af", source.c_str(), p.part(target));
}

// One file replaced, whatever the copy does: the target ends old or new and
// nothing else stays, on the partition or beside it.
TEST(ReplaceFiles, TargetEndsOldOrNewAndNothingElseStays)
{
    struct Case {
        const char *name;
        const char *copy;
        int exitStatus;  // of the result, read as system()'s wait status
        bool replaced;
        bool staleTemp = false;    // a temporary file an earlier run left
        bool sourceIsDir = false;  // the source is a directory
        bool targetAbsent = false;
    } cases[] = {
        {"whole copy", "cp -af", 0, true},
        {"whole copy, no target before", "cp -af", 0, true, false, false, true},
        {"stale temporary file", "cp -af", 0, true, true},
        {"copy failing part-way", "sh -c 'head -c 3 \"$0\" > \"$1\"; exit 1'", 1, false},
        {"copy killed part-way", "sh -c 'head -c 3 \"$0\" > \"$1\"; kill -KILL $$'", 128 + SIGKILL, false},
        {"copy that leaves a link", "ln -s", 1, false},
        {"copy of a directory", "cp -a", 1, false, false, true},
        {"copy that makes nothing but exits 0", "true", 1, false, true},
        {"copy with other bytes", "sh -c 'echo other > \"$1\"'", 1, false},
        {"copy cut short", "sh -c 'head -c 5 \"$0\" > \"$1\"'", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Place p;
        const std::string source = p.dir / "new";
        if (c.sourceIsDir) {
            ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
            hvxtest::writeFile(source + "/inside", "x");
        } else {
            hvxtest::writeFile(source, "the new content");
        }
        if (!c.targetAbsent) hvxtest::writeFile(p.part("target"), "old");
        if (c.staleTemp) hvxtest::writeFile(p.part(".target.tmp"), "left by a run that was killed");

        UPDTReplaceResult r = UPDTReplaceFilesAt(p.place, {UPDTReplaceShell(c.copy, source.c_str(), p.part("target"))});
        EXPECT_EQ(UPDTShellExitStatus(r.status), c.exitStatus);
        EXPECT_EQ(r.failed, c.exitStatus == 0 ? 1u : 0u);
        Files want;
        if (c.replaced)
            want["part/target"] = "the new content";
        else if (!c.targetAbsent)
            want["part/target"] = "old";
        EXPECT_EQ(show(p.all()), show(want));
    }
}

// "cp -a" keeps the source's mode and time on the file that takes the
// target's place.
TEST(ReplaceFiles, CopyAttributesReachTheTarget)
{
    Place p;
    const std::string source = p.dir / "new";
    hvxtest::writeFile(source, "new");
    ASSERT_EQ(chmod(source.c_str(), 0600), 0);
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    hvxtest::writeFile(p.part("target"), "old");
    ASSERT_EQ(chmod(p.part("target").c_str(), 0644), 0);

    ASSERT_TRUE(UPDTReplaceFilesAt(p.place, {cp(p, source, "target")}).ok());
    struct stat st;
    ASSERT_EQ(stat(p.part("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

// A directory where a target is: the set is refused before anything is
// copied, and the directory stays as it was.
TEST(ReplaceFiles, DirectoryInATargetsPlace)
{
    for (size_t at : {0u, 1u}) {
        SCOPED_TRACE("directory at item " + std::to_string(at));
        Place p;
        const std::string source = p.dir / "new", marker = p.dir / "copied";
        hvxtest::writeFile(source, "new");
        hvxtest::writeFile(p.part(at == 0 ? "b" : "a"), "old");
        ASSERT_EQ(mkdir(p.part(at == 0 ? "a" : "b").c_str(), 0755), 0);
        hvxtest::writeFile(p.part(at == 0 ? "a/keep" : "b/keep"), "kept");
        const Files before = p.all();
        const std::string copy = "touch " + marker + "; cp -af";

        UPDTReplaceResult r =
            UPDTReplaceFilesAt(p.place, {UPDTReplaceShell(copy.c_str(), source.c_str(), p.part("a")),
                                         UPDTReplaceShell(copy.c_str(), source.c_str(), p.part("b"))});
        EXPECT_EQ(r.failed, at);
        EXPECT_EQ(r.status, UPDT_REPLACE_FAILED);
        EXPECT_EQ(show(p.all()), show(before));
        EXPECT_FALSE(hvxtest::exists(marker)) << "the copy ran";
    }
}

// Files of one set take their places together: when a later copy fails,
// the earlier ones are put back, also one that was not there before.
TEST(ReplaceFiles, ALaterFailurePutsTheEarlierFilesBack)
{
    struct Case {
        const char *name;
        std::vector<bool> present;  // each target before
        size_t failing;             // the item whose copy fails; 3: none
    } cases[] = {
        {"all whole", {true, true, true}, 3},
        {"second fails", {true, true, true}, 1},
        {"third fails", {true, true, true}, 2},
        {"third fails, first was new", {false, true, true}, 2},
        {"first fails", {true, false, true}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Place p;
        std::vector<UPDTReplaceItem> items;
        for (size_t i = 0; i < 3; ++i) {
            const std::string name = std::string(1, static_cast<char>('a' + i)), source = p.dir / ("new-" + name);
            hvxtest::writeFile(source, "new " + name);
            if (c.present[i]) hvxtest::writeFile(p.part(name), "old " + name);
            items.push_back(UPDTReplaceShell(i == c.failing ? "false" : "cp -af", source.c_str(), p.part(name)));
        }
        const Files before = p.all();
        UPDTReplaceResult r = UPDTReplaceFilesAt(p.place, items);
        EXPECT_EQ(r.failed, c.failing);
        if (c.failing == 3) {
            EXPECT_EQ(show(p.all()), show({{"part/a", "new a"}, {"part/b", "new b"}, {"part/c", "new c"}}));
        } else {
            EXPECT_EQ(UPDTShellExitStatus(r.status), 1);
            EXPECT_EQ(show(p.all()), show(before));
        }
    }
}

// Only the blocks count: a tmpfs of 64 pages mounted as the partition, an
// old file of 8 pages and a new one of 12, with room left as the case says.
// Where the new file does not fit beside the old one, the old one waits on
// the volume while the new one is written, as a copy in place would need;
// where it does not fit even then, nothing is touched.
TEST(ReplaceFiles, RoomDecidesWhereTheOldFileWaits)
{
    constexpr size_t kPage = 4096;
    const std::string oldBytes(8 * kPage, 'o'), newBytes(12 * kPage, 'n');
    struct Case {
        const char *name;
        long freePages;
        bool in;
        std::string during;  // what the copy saw: the target and the saved copy
    } cases[] = {
        {"room for both", 20, true, "target old, nothing saved"},
        {"room only in place", 8, true, "target gone, old saved"},
        {"room only in place, to the page", 4, true, "target gone, old saved"},
        {"no room even in place", 3, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Place p;
        hvxtest::writeFile(p.dir / "new", newBytes);
        auto r = hvxtest::runInChild(
            [&]() -> std::string {
                hvxtest::writeFile(p.part("target"), oldBytes);
                struct statvfs v;
                if (statvfs(p.place.root.c_str(), &v) != 0) return "no statvfs";
                const long filler = static_cast<long>(v.f_bfree) - c.freePages;
                if (filler < 0) return "too little room for the case";
                hvxtest::writeFile(p.part("filler"), std::string(static_cast<size_t>(filler) * kPage, 'f'));
                std::string during;
                UPDTReplaceItem item = cp(p, p.dir / "new", "target");
                auto copy = item.copy;
                item.copy = [&, copy](const char *szDest) {
                    during = std::string(hvxtest::exists(p.part("target")) ? "target old" : "target gone") +
                             (hvxtest::exists(p.place.saveDir + "/0") &&
                                      hvxtest::readFile(p.place.saveDir + "/0") == oldBytes
                                  ? ", old saved"
                                  : ", nothing saved");
                    return copy(szDest);
                };
                UPDTReplaceResult res = UPDTReplaceFilesAt(p.place, {item});
                Files f = p.all();
                f.erase("part/filler");
                std::string target = f.count("part/target") ? f["part/target"] : "<none>";
                f.erase("part/target");
                return std::string(res.ok() ? "in" : "refused") + "|" + during + "|" +
                       (target == newBytes ? "new" : target == oldBytes ? "old" : "other") + "|" + show(f);
            },
            {.privateMounts = true, .setup = [&]() -> std::string {
                 return mount("tmpfs", p.place.root.c_str(), "tmpfs", 0, "size=256k") == 0 ? "" : "no tmpfs";
             }});
        ASSERT_EQ(r.exitCode(), 0) << r.out;
        EXPECT_EQ(r.out, std::string(c.in ? "in" : "refused") + "|" + c.during + "|" + (c.in ? "new" : "old") + "|");
    }
}

// A run killed between the files of a set: the next settle puts every file
// back as it was and removes what the set left, on the partition and on the
// volume; a set that was in keeps its files.
TEST(ReplaceFiles, KilledSetIsSettledByTheNextRun)
{
    constexpr size_t kPage = 4096;
    struct Case {
        const char *name;
        bool tight;     // the partition has room only in place: the old files wait on the volume
        size_t killAt;  // the copy in which the run is killed
    } cases[] = {
        {"beside, killed in the second copy", false, 1},
        {"beside, killed in the third copy", false, 2},
        {"on the volume, killed in the first copy", true, 0},
        {"on the volume, killed in the second copy", true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Place p;
        for (const char *n : {"a", "b", "c"})
            hvxtest::writeFile(p.dir / (std::string("new-") + n), std::string(3 * kPage, *n));
        auto r = hvxtest::runInChild(
            [&]() -> std::string {
                for (const char *n : {"a", "b", "c"}) hvxtest::writeFile(p.part(n), std::string(2 * kPage, 'o'));
                if (c.tight) {
                    struct statvfs v;
                    statvfs(p.place.root.c_str(), &v);
                    hvxtest::writeFile(p.part("filler"), std::string((v.f_bfree - 3) * kPage, 'f'));
                }
                const Files before = p.all();
                pid_t pid = fork();
                if (pid == 0) {
                    std::vector<UPDTReplaceItem> items;
                    for (size_t i = 0; i < 3; ++i) {
                        const std::string n(1, static_cast<char>('a' + i));
                        items.push_back(cp(p, p.dir / ("new-" + n), n));
                        if (i == c.killAt) {
                            auto copy = items.back().copy;
                            items.back().copy = [copy](const char *szDest) {
                                copy(szDest);
                                kill(getpid(), SIGKILL);
                                return 0;
                            };
                        }
                    }
                    UPDTReplaceFilesAt(p.place, items);
                    _exit(0);
                }
                int status = 0;
                waitpid(pid, &status, 0);
                if (!WIFSIGNALED(status)) return "the run was not killed";
                if (!hvxtest::exists(p.place.record)) return "no record left";
                if (c.tight && !hvxtest::exists(p.place.saveDir)) return "nothing saved on the volume";
                if (!UPDTReplaceSettleAt(p.place)) return "not settled";
                return p.all() == before ? "as before" : show(p.all());
            },
            {.privateMounts = true, .setup = [&]() -> std::string {
                 return mount("tmpfs", p.place.root.c_str(), "tmpfs", 0, "size=128k") == 0 ? "" : "no tmpfs";
             }});
        ASSERT_EQ(r.exitCode(), 0) << r.out;
        EXPECT_EQ(r.out, "as before");
    }
}

// A record is acted on only when it is root's own file and names nothing
// outside the partition and the volume's save directory; otherwise it is
// removed and the files stay as they are.
TEST(ReplaceFiles, RecordThatIsNotOursIsNeverActedOn)
{
    struct Case {
        const char *name;
        std::string text;
        bool foreign;  // owned by another user
    } cases[] = {
        {"another user's record", "none\t{part}/a\n", true},
        {"a target outside the partition", "none\t{part}/../outside\n", false},
        {"a saved copy outside the save directory",
         "saved\t{vol}/kovab@saved1\nvolume\t{part}/a\t{dir}/victim\n", false},
        {"a save directory of another name", "saved\t{vol}/elsewhere\nvolume\t{part}/a\t{vol}/elsewhere/0\n", false},
        {"a line of no kind we write", "move\t{part}/a\n", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Place p;
        hvxtest::writeFile(p.part("a"), "current a");
        hvxtest::writeFile(p.dir / "outside", "outside");
        hvxtest::writeFile(p.dir / "victim", "victim");
        mkdir((p.dir / "vol/elsewhere").c_str(), 0700);
        hvxtest::writeFile(p.dir / "vol/elsewhere/0", "planted");
        std::string text = c.text;
        for (auto [key, value] : {std::pair<std::string, std::string>{"{part}", p.place.root}, {"{vol}", p.dir / "vol"},
                                  {"{dir}", p.dir.path()}})
            for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
        hvxtest::writeFile(p.place.record, text);
        if (c.foreign) {
            ASSERT_EQ(chown(p.place.record.c_str(), 1000, 1000), 0);
        }
        Files before = p.all();
        before.erase("var/record");

        EXPECT_TRUE(UPDTReplaceSettleAt(p.place));
        EXPECT_EQ(show(p.all()), show(before));
        EXPECT_EQ(hvxtest::readFile(p.dir / "outside"), "outside");
    }
}

}  // namespace
