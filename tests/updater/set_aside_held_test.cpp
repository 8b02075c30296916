// The record of what a run replaces, against what its own directories and
// lines cannot promise: a record whose lines name what is not the table's, a
// directory of the run's exchanged for another user's between its steps, and
// a patch on another file system, whose parts are copied and stay in the
// patch until the run has committed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "child_run.h"
#include "payload/set_aside.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

const UPDTAsideName kNames[] = {{"archive", "a.tgz"}, {"sum", "a.tgz"}, {"pkgs", "packages"}};
using Lines = std::vector<std::string>;

// The entries of a tree, "name=content", "name/" or "name->target" (sorted),
// with the owner of each entry not root's.
Lines tree(const std::string &root)
{
    Lines out;
    for (const auto &name : hvxtest::listDir(root)) {
        const std::string path = root + "/" + name;
        struct stat st;
        lstat(path.c_str(), &st);
        const std::string owner = st.st_uid == 0 ? "" : " of " + std::to_string(st.st_uid);
        if (S_ISDIR(st.st_mode)) {
            out.push_back(name + "/" + owner);
            for (const auto &inner : tree(path)) out.push_back(name + "/" + inner);
        } else if (S_ISLNK(st.st_mode)) {
            out.push_back(name + "->" + hvxtest::readLink(path) + owner);
        } else {
            out.push_back(name + "=" + hvxtest::readFile(path) + owner);
        }
    }
    return out;
}

// A volume with the names and the aside directory, the patch directory, and
// beside them what no line may reach: a share of a user's and a file.
struct Scene {
    hvxtest::TempDir t;
    std::string dir = t / "volume", aside = t / "volume/aside", patch = t / "volume/patch";

    Scene()
    {
        mkdir(dir.c_str(), 0755);
        mkdir(patch.c_str(), 0755);
        hvxtest::writeFile(patch + "/VERSION", "buildnumber=\"7600\"\n");
        mkdir((dir + "/homes").c_str(), 0755);
        hvxtest::writeFile(dir + "/homes/photo", "the user's");
        hvxtest::writeFile(t / "outside2", "keep");
    }
    UPDTAside handle() const { return UPDTAside(dir, aside, kNames, true); }
    UPDTPatchDirId patchId() const
    {
        UPDTPatchDirId id;
        EXPECT_TRUE(UPDTPatchDirIdGet(patch, &id));
        return id;
    }
    std::pair<dev_t, ino_t> id(const std::string &path) const
    {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return {st.st_dev, st.st_ino};
    }
    void writeRecord(const UPDTAsideRecord &r) const
    {
        const std::string path = aside + (r.state == UPDTAsideRecord::Committed ? "/record" : "/record.run");
        mkdir(aside.c_str(), 0700);
        hvxtest::writeFile(path, UPDTJournalText("set-aside", UPDTAsideRecordLines(r)));
        chmod(path.c_str(), 0600);
    }
};

// A record that parses but names what is not the table's: only its lines
// that name one of the names with that name's own part are acted on; the
// rest is logged as damage. Nothing outside the names changes, and what the
// valid lines say is done.
TEST(SetAsideDamage, OnlyTheTablesNamesAndPartsAreActedOn)
{
    using Line = UPDTAsideLine;
    struct Case {
        const char *name;
        UPDTAsideRecord::State state;
        std::function<std::vector<Line>(Scene &)> lines;
        Lines volume;  // the names afterwards
        Lines patch;
        const char *damage;  // the line logged as not acted on
    } cases[] = {
        {"a share named as made by the run", UPDTAsideRecord::Staging,
         [](Scene &s) {
             auto [dev, ino] = s.id(s.dir + "/homes");
             return std::vector<Line>{{Line::Made, "homes", "", dev, ino}};
         },
         {"archive=earlier"}, {"VERSION=buildnumber=\"7600\"\n", "a.tgz=archive"}, "made homes"},
        {"a moved part whose source climbs out of the patch", UPDTAsideRecord::Staging,
         [](Scene &s) {
             auto [dev, ino] = s.id(s.dir + "/archive");
             return std::vector<Line>{{Line::Moved, "archive", "../../outside2", dev, ino}};
         },
         {"archive=earlier"}, {"VERSION=buildnumber=\"7600\"\n", "a.tgz=archive"}, "moved archive"},
        {"a part of another name", UPDTAsideRecord::Staging,
         [](Scene &s) {
             auto [dev, ino] = s.id(s.dir + "/archive");
             return std::vector<Line>{{Line::Moved, "archive", "packages", dev, ino}};
         },
         {"archive=earlier"}, {"VERSION=buildnumber=\"7600\"\n", "a.tgz=archive"}, "moved archive"},
        {"a duplicated line", UPDTAsideRecord::Staging,
         [](Scene &s) {
             hvxtest::writeFile(s.dir + "/sum", "this run's");
             auto [dev, ino] = s.id(s.dir + "/sum");
             return std::vector<Line>{{Line::Made, "sum", "a.tgz", dev, ino}, {Line::Made, "sum", "a.tgz", dev, ino}};
         },
         {"archive=earlier"}, {"VERSION=buildnumber=\"7600\"\n", "a.tgz=archive"}, "made sum"},
        {"a committed copy whose source climbs out of the patch", UPDTAsideRecord::Committed,
         [](Scene &s) {
             auto [dev, ino] = s.id(s.dir + "/archive");
             auto [odev, oino] = s.id(s.t / "outside2");
             return std::vector<Line>{{Line::Copied, "archive", "../outside2", dev, ino, Line::Made, odev, oino},
                                      {Line::Kept, "homes", "", 0, 0, Line::Made}};
         },
         {"archive=earlier"}, {"VERSION=buildnumber=\"7600\"\n", "a.tgz=archive"}, "copied archive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        hvxtest::writeFile(s.dir + "/archive", "earlier");
        hvxtest::writeFile(s.patch + "/a.tgz", "archive");
        UPDTAsideRecord r;
        r.state = c.state;
        r.run = "5";
        r.patch = s.patchId();
        r.lines = c.lines(s);
        s.writeRecord(r);
        hvxtest::SyslogCapture log;
        EXPECT_EQ(s.handle().Settle(), 0);
        Lines volume = tree(s.dir);
        Lines names;
        for (const auto &l : volume)
            if (l.rfind("homes", 0) != 0 && l.rfind("patch", 0) != 0 && l.rfind("aside", 0) != 0) names.push_back(l);
        EXPECT_EQ(names, c.volume);
        EXPECT_EQ(tree(s.patch), c.patch);
        EXPECT_EQ(tree(s.dir + "/homes"), Lines{"photo=the user's"});
        EXPECT_EQ(hvxtest::readFile(s.t / "outside2"), "keep");
        EXPECT_EQ(hvxtest::listDir(s.t.path()), (Lines{"outside2", "volume"}));
        bool logged = false;
        for (const auto &m : log.messages())
            logged = logged || (m.find("is damaged: \"" + std::string(c.damage) + "\" not acted on") != std::string::npos);
        EXPECT_TRUE(logged) << testing::PrintToString(log.messages());
        // A committed record keeps only its valid lines from then on.
        if (c.state == UPDTAsideRecord::Committed) {
            UPDTJournalLines lines;
            UPDTAsideRecord back;
            ASSERT_TRUE(UPDTJournalParse(hvxtest::readFile(s.aside + "/record"), "set-aside", &lines));
            ASSERT_TRUE(UPDTAsideRecordFromLines(lines, UPDTAsideRecord::Committed, &back));
            EXPECT_TRUE(UPDTAsideRecordSane(&back, kNames, "record"));
        }
    }
}

// Another user's directory, with "old/" and "new/" holding links to a file
// outside, takes the aside directory's name between two steps of a run (on a
// volume top they may write, a rename is all it takes). The run goes on in
// its own directory, held open: the user's directory is never written in,
// nothing reaches the file outside, the names end with the new entries and
// the record says so.
TEST(SetAsideHeld, TheRunsDirectoriesAreReachedOnlyThroughItsDescriptors)
{
    const char *steps[] = {"after the start", "after the part is taken", "after the checksum is made",
                           "after the publication", "after the commit"};
    for (int at = 0; at < 5; ++at) {
        SCOPED_TRACE(steps[at]);
        Scene s;
        hvxtest::writeFile(s.dir + "/archive", "earlier");
        hvxtest::writeFile(s.dir + "/sum", "earlier sum");
        hvxtest::writeFile(s.patch + "/a.tgz", "new archive");
        const std::string mine = s.dir + "/mine", victim = s.t / "victim";
        hvxtest::writeFile(victim, "root's own");
        for (const char *d : {"", "/old", "/new"}) mkdir((mine + d).c_str(), 0755);
        for (const char *l : {"/old/archive", "/old/sum", "/new/archive", "/new/sum", "/record.run", "/record"})
            symlink(victim.c_str(), (mine + l).c_str());
        for (const char *d : {"", "/old", "/new"}) lchown((mine + d).c_str(), 1000, 1000);
        const Lines theirs = tree(mine);
        auto exchange = [&](int step) {
            if (step == at) {
                ASSERT_EQ(renameat2(AT_FDCWD, s.aside.c_str(), AT_FDCWD, mine.c_str(), RENAME_EXCHANGE), 0);
            }
        };
        UPDTAside h = s.handle();
        ASSERT_EQ(h.Begin(s.patchId(), false), 0);
        exchange(0);
        ASSERT_EQ(h.TakePart("archive", "a.tgz"), 0);
        exchange(1);
        {
            int fd = openat(h.WorkFd(), "sum", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "new sum", 7), 7);
            close(fd);
        }
        ASSERT_TRUE(h.NoteMade("sum", "a.tgz"));
        exchange(2);
        std::vector<std::string> unlanded;
        ASSERT_TRUE(h.Publish(&unlanded));
        EXPECT_EQ(unlanded, std::vector<std::string>{});
        exchange(3);
        ASSERT_TRUE(h.Commit());
        exchange(4);
        h.Drop();
        EXPECT_EQ(hvxtest::readFile(victim), "root's own");
        // The user's directory as they made it, now at the aside name.
        EXPECT_EQ(tree(s.aside), theirs);
        EXPECT_EQ(hvxtest::readFile(s.dir + "/archive"), "new archive");
        EXPECT_EQ(hvxtest::readFile(s.dir + "/sum"), "new sum");
        // The run's record, committed in its own directory.
        UPDTJournalLines lines;
        UPDTAsideRecord r;
        ASSERT_TRUE(UPDTJournalParse(hvxtest::readFile(mine + "/record"), "set-aside", &lines));
        ASSERT_TRUE(UPDTAsideRecordFromLines(lines, UPDTAsideRecord::Committed, &r));
        EXPECT_EQ(r.lines.size(), 2u);
        EXPECT_EQ(tree(mine), Lines{"record=" + hvxtest::readFile(mine + "/record")});
    }
}

// A patch on another file system (a tmpfs of its own): each part is copied,
// with its mode, owner, times and links, and stays in the patch; a run that
// fails leaves the patch as it was and only its copies go; a committed run
// takes the part out of the patch, also when a run killed half-way through
// that left it under a temporary name.
TEST(SetAsideCopy, PartsOfAnotherFileSystemStayInThePatchUntilTheCommit)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounts need root";
    Scene s;
    auto r = hvxtest::runInChild(
        [&]() -> std::string {
            const std::string pkgs = s.patch + "/packages";
            hvxtest::writeFile(s.patch + "/VERSION", "buildnumber=\"7600\"\n");
            mkdir(pkgs.c_str(), 0750);
            hvxtest::writeFile(pkgs + "/a.spk", "spk");
            chmod((pkgs + "/a.spk").c_str(), 0604);
            lchown((pkgs + "/a.spk").c_str(), 1000, 1000);
            symlink("a.spk", (pkgs + "/latest").c_str());
            hvxtest::writeFile(s.patch + "/a.tgz", "archive");
            const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
            utimensat(AT_FDCWD, (s.patch + "/a.tgz").c_str(), old, 0);
            hvxtest::writeFile(s.dir + "/pkgs", "earlier");
            const Lines patch = tree(s.patch);
            std::string out;
            for (bool fail : {true, false}) {
                UPDTAside h = s.handle();
                if (h.Begin(s.patchId(), false) != 0) return "begin";
                if (h.TakePart("archive", "a.tgz") != 0 || h.TakePart("pkgs", "packages") != 0) return "take";
                if (tree(s.patch) != patch) return "the patch changed";
                if (!h.Publish(nullptr)) return "publish";
                if (tree(s.dir + "/pkgs") != Lines{"a.spk=spk of 1000", "latest->a.spk"}) return "the copy";
                struct stat st;
                lstat((s.dir + "/archive").c_str(), &st);
                if (st.st_mtim.tv_sec != 1000000) return "the time";
                lstat((s.dir + "/pkgs/a.spk").c_str(), &st);
                if ((st.st_mode & 07777) != 0604) return "the mode";
                if (fail) {
                    h.Restore();
                    if (tree(s.patch) != patch) return "the patch after the undo";
                    if (hvxtest::readFile(s.dir + "/pkgs") != "earlier" || hvxtest::exists(s.dir + "/archive"))
                        return "the names after the undo";
                    continue;
                }
                if (!h.Commit()) return "commit";
                // Killed while the archive left the patch: its temporary stays.
                char szTemp[] = "/.a.tgz.Ab3dEf";
                if (rename((s.patch + "/a.tgz").c_str(), (s.patch + szTemp).c_str()) != 0) return "temp";
            }
            if (s.handle().Settle() != 0) return "settle";
            out = testing::PrintToString(tree(s.patch));
            return out;
        },
        {.privateMounts = true, .setup = [&] {
             return mount("tmpfs", s.patch.c_str(), "tmpfs", 0, "size=1m") == 0 ? std::string() : "no tmpfs";
         }});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, testing::PrintToString(Lines{"VERSION=buildnumber=\"7600\"\n"}));
}

}  // namespace
