// The record of what a run replaces: its text, each step's write, and the
// settling of every state a run can leave, on temporary directories.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "syslog_capture.h"
#include "temp_dir.h"
#include "payload/set_aside.h"

namespace {

const UPDTAsideName kNames[] = {{"archive", "a.tgz"}, {"sum", "a.tgz"}, {"pkgs", "packages"}};

// A volume with its names, the aside directory beside them and a patch
// directory with a version record.
struct Scene {
    hvxtest::TempDir t;
    std::string dir = t / "volume", aside = t / "volume/aside", patch = t / "patch";

    Scene()
    {
        mkdir(dir.c_str(), 0755);
        mkdir(patch.c_str(), 0755);
        hvxtest::writeFile(patch + "/VERSION", "buildnumber=\"7600\"\n");
    }
    UPDTAside handle(bool keep = true) const { return UPDTAside(dir, aside, kNames, keep); }
    UPDTPatchDirId patchId() const
    {
        UPDTPatchDirId id;
        EXPECT_TRUE(UPDTPatchDirIdGet(patch, &id));
        return id;
    }
    // The entries of a directory tree, "name=content" or "name/" (sorted).
    std::vector<std::string> tree(const std::string &root) const
    {
        std::vector<std::string> out;
        for (const auto &name : hvxtest::listDir(root)) {
            const std::string path = root + "/" + name;
            struct stat st;
            lstat(path.c_str(), &st);
            if (S_ISDIR(st.st_mode)) {
                out.push_back(name + "/");
                for (const auto &inner : tree(path)) out.push_back(name + "/" + inner);
            } else {
                out.push_back(name + "=" + hvxtest::readFile(path));
            }
        }
        return out;
    }
    // The record of the run in progress, or the committed one.
    UPDTAsideRecord record(bool bCommitted = false) const
    {
        UPDTJournalLines lines;
        UPDTAsideRecord r;
        EXPECT_TRUE(UPDTJournalParse(hvxtest::readFile(aside + (bCommitted ? "/record" : "/record.run")), "set-aside",
                                     &lines));
        EXPECT_TRUE(UPDTAsideRecordFromLines(
            lines, bCommitted ? UPDTAsideRecord::Committed : UPDTAsideRecord::Staging, &r));
        return r;
    }
    void writeRecord(const UPDTAsideRecord &r) const
    {
        const std::string path = aside + (r.state == UPDTAsideRecord::Committed ? "/record" : "/record.run");
        mkdir(aside.c_str(), 0700);
        hvxtest::writeFile(path, UPDTJournalText("set-aside", UPDTAsideRecordLines(r)));
        chmod(path.c_str(), 0600);
    }
};

using Lines = std::vector<std::string>;

TEST(SetAsideRecord, LinesRoundTripAndForeignLinesAreNone)
{
    UPDTAsideRecord r;
    r.state = UPDTAsideRecord::Undoing;
    r.patch = {"/volume1/a patch\nwith a line feed", 7, 8, 9, 10, 11, 12};
    r.bMadeDir = true;
    r.lines = {{UPDTAsideLine::Aside, "sum", "", 0, 0},
               {UPDTAsideLine::Moved, "archive", "a.tgz", 3, 4},
               {UPDTAsideLine::Made, "sum", "", 0, 0},
               {UPDTAsideLine::Kept, "pkgs", "packages", 5, 6, UPDTAsideLine::Moved}};
    UPDTJournalLines lines;
    ASSERT_TRUE(UPDTJournalParse(UPDTJournalText("set-aside", UPDTAsideRecordLines(r)), "set-aside", &lines));
    UPDTAsideRecord back;
    ASSERT_TRUE(UPDTAsideRecordFromLines(lines, UPDTAsideRecord::Staging, &back));
    EXPECT_EQ(back.state, UPDTAsideRecord::Undoing);
    EXPECT_EQ(UPDTJournalText("k", UPDTAsideRecordLines(back)), UPDTJournalText("k", UPDTAsideRecordLines(r)));
    EXPECT_EQ(back.patch.path, r.patch.path);
    EXPECT_EQ(back.lines.at(1).ino, 4u);
    EXPECT_EQ(back.lines.at(3).was, UPDTAsideLine::Moved);
    EXPECT_EQ(back.lines.at(3).ino, 6u);

    const std::vector<UPDTJournalLines> foreign = {
        {{"made", {"../x", ""}}},     {{"made", {"a/b", ""}}},          {{"moved", {"a", "src", "1"}}},
        {{"made", {"a", "", "extra"}}}, {{"patch", {"1", "2", "3", "4", "5", "6x", "/p"}}},
        {{"nonsense", {}}},           {{"moved", {"a", "src", "1", "-2"}}}, {{"aside", {""}}},
        {{"kept", {"a", "src"}}},     {{"kept", {"a", "src", "moved"}}}, {{"kept", {"a", "src", "aside"}}},
    };
    for (const UPDTJournalLines &l : foreign) {
        SCOPED_TRACE(UPDTJournalText("set-aside", l));
        EXPECT_FALSE(UPDTAsideRecordFromLines(l, UPDTAsideRecord::Staging, &back));
    }
}

// Begin records itself and what it will set aside, and leaves the names as
// they are; each part is recorded before it leaves the patch and each made
// entry once it is complete; the earlier entries give way only when
// published; the commit keeps what was staged.
TEST(SetAsideRecord, EachStepIsRecorded)
{
    Scene s;
    hvxtest::writeFile(s.dir + "/archive", "old archive");
    hvxtest::writeFile(s.dir + "/sum", "old sum");
    hvxtest::writeFile(s.patch + "/a.tgz", "new archive");
    UPDTAside h = s.handle();
    ASSERT_EQ(h.Begin(s.patchId(), false), 0);
    UPDTAsideRecord r = s.record();
    EXPECT_EQ(r.state, UPDTAsideRecord::Staging);
    EXPECT_EQ(r.patch.path, s.patch);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0].kind, UPDTAsideLine::Aside);
    EXPECT_EQ(s.tree(s.aside + "/old"), Lines{});
    EXPECT_EQ(hvxtest::readFile(s.dir + "/archive"), "old archive");

    struct stat st;
    ASSERT_EQ(lstat((s.patch + "/a.tgz").c_str(), &st), 0);
    ASSERT_EQ(h.TakePart("archive", "a.tgz"), 0);
    r = s.record();
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[2].kind, UPDTAsideLine::Moved);
    EXPECT_EQ(r.lines[2].ino, st.st_ino);
    EXPECT_EQ(hvxtest::readFile(s.aside + "/new/archive"), "new archive");
    EXPECT_FALSE(h.NoteMade("sum", "a.tgz")) << "nothing made yet";
    hvxtest::writeFile(s.aside + "/new/sum", "new sum");
    ASSERT_TRUE(h.NoteMade("sum", "a.tgz"));
    ASSERT_EQ(lstat((s.aside + "/new/sum").c_str(), &st), 0);
    EXPECT_EQ(s.record().lines.at(3).ino, st.st_ino);
    // Still the earlier payload at the names, until it is published.
    EXPECT_EQ(hvxtest::readFile(s.dir + "/sum"), "old sum");
    std::vector<std::string> unlanded;
    ASSERT_TRUE(h.Publish(&unlanded));
    EXPECT_EQ(unlanded, std::vector<std::string>{});
    EXPECT_EQ(s.tree(s.aside + "/old"), (Lines{"archive=old archive", "sum=old sum"}));
    EXPECT_EQ(hvxtest::readFile(s.dir + "/sum"), "new sum");

    // The commit is the rename of the record in progress, whole.
    const std::string inProgress = hvxtest::readFile(s.aside + "/record.run");
    ASSERT_TRUE(h.Commit());
    EXPECT_FALSE(hvxtest::exists(s.aside + "/record.run"));
    EXPECT_EQ(hvxtest::readFile(s.aside + "/record"), inProgress);
    r = s.record(true);
    ASSERT_EQ(r.lines.size(), 4u);
    EXPECT_EQ(r.lines[2].name, "archive");
    EXPECT_EQ(r.lines[3].kind, UPDTAsideLine::Made);
    // Committed but not dropped: a later settling finishes it.
    EXPECT_EQ(s.handle().Settle(), 0);
    EXPECT_EQ(s.tree(s.aside), Lines{"record=" + hvxtest::readFile(s.aside + "/record")});
    EXPECT_EQ(hvxtest::readFile(s.dir + "/archive"), "new archive");
}

// The same patch directory run again keeps what its first run moved out,
// the archive only with its checksum file; another patch in that directory
// keeps nothing.
TEST(SetAsideRecord, KeptOnlyForTheSamePatch)
{
    struct Case {
        const char *name;
        bool newVersion;  // the directory emptied and given another patch
        bool sumForeign;  // the kept part's second name no longer ours
        bool kept;
    } cases[] = {
        {"the same patch", false, false, true},
        {"another patch in the same directory", true, false, false},
        {"a name of the part not ours any more", false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        hvxtest::writeFile(s.patch + "/a.tgz", "archive");
        {
            UPDTAside h = s.handle();
            ASSERT_EQ(h.Begin(s.patchId(), false), 0);
            ASSERT_EQ(h.TakePart("archive", "a.tgz"), 0);
            hvxtest::writeFile(s.aside + "/new/sum", "sum");
            ASSERT_TRUE(h.NoteMade("sum", "a.tgz"));
            ASSERT_TRUE(h.Publish(nullptr));
            ASSERT_TRUE(h.Commit());
            h.Drop();
        }
        if (c.newVersion) {
            unlink((s.patch + "/VERSION").c_str());
            hvxtest::writeFile(s.patch + "/VERSION", "buildnumber=\"7700\"\n");
        }
        if (c.sumForeign) {
            ASSERT_EQ(chown((s.dir + "/sum").c_str(), 1000, 1000), 0);
        }
        UPDTAside h = s.handle();
        ASSERT_EQ(h.Begin(s.patchId(), false), 0);
        EXPECT_EQ(h.Kept("archive"), c.kept);
        EXPECT_EQ(h.Kept("sum"), c.kept);
        ASSERT_TRUE(h.Publish(nullptr));
        EXPECT_EQ(hvxtest::exists(s.dir + "/archive"), c.kept);
        ASSERT_TRUE(h.Commit());
        h.Drop();
        // The handle that settled the first run's record drops its own too.
        EXPECT_EQ(hvxtest::listDir(s.aside), Lines{"record"});
        // What this patch staged stays recorded for the run after, as its
        // first run recorded it.
        const UPDTAsideRecord r = s.record(true);
        ASSERT_EQ(r.lines.size(), c.kept ? 2u : 0u);
        if (c.kept) {
            EXPECT_EQ(r.lines[0].kind, UPDTAsideLine::Moved);
            EXPECT_EQ(r.lines[1].kind, UPDTAsideLine::Made);
        }
    }
}

enum class Found { Nothing, File, Link, ForeignDir, OwnDirNoRecord };

// What stands at the aside name but a record of ours: it goes, and the
// names stay as they are.
TEST(SetAsideSettle, NoRecordOfOursIsNothingToUndo)
{
    for (Found f : {Found::Nothing, Found::File, Found::Link, Found::ForeignDir, Found::OwnDirNoRecord}) {
        SCOPED_TRACE(static_cast<int>(f));
        Scene s;
        hvxtest::writeFile(s.dir + "/archive", "staged");
        switch (f) {
        case Found::Nothing: break;
        case Found::File: hvxtest::writeFile(s.aside, "x"); break;
        case Found::Link: ASSERT_EQ(symlink(s.patch.c_str(), s.aside.c_str()), 0); break;
        case Found::ForeignDir:
            s.writeRecord(UPDTAsideRecord{});
            ASSERT_EQ(chown(s.aside.c_str(), 1000, 1000), 0);
            break;
        case Found::OwnDirNoRecord:
            mkdir(s.aside.c_str(), 0700);
            mkdir((s.aside + "/old").c_str(), 0700);
            break;
        }
        EXPECT_EQ(s.handle().Settle(), 0);
        EXPECT_EQ(s.tree(s.dir), Lines{"archive=staged"});
        EXPECT_EQ(s.tree(s.patch), Lines{"VERSION=buildnumber=\"7600\"\n"});
    }
}

// An unfinished run found in each state it can be killed in: its work goes,
// what it moved out of its patch returns there when that is still the same
// patch and holds nothing of the name, what it set aside comes back, and
// the record of the run before it is the record again.
TEST(SetAsideSettle, UnfinishedRunIsUndone)
{
    enum Where { AtName, InWork, StillInPatch };
    struct Case {
        const char *name;
        UPDTAsideRecord::State state;
        Where where;          // the moved archive
        bool patchReplaced;   // its patch directory given another patch
        bool sourceTaken;     // an entry of the source's name in the patch
        bool asideDone;       // the earlier sum reached old/
        bool occupant;        // another user's entry at the sum's name
        bool prev;            // a committed record before this run
        Lines volume, patch;  // afterwards
    } cases[] = {
        {"moved and published", UPDTAsideRecord::Staging, AtName, false, false, true, false, false,
         {"sum=old sum"}, {"VERSION=v", "a.tgz=archive"}},
        {"moved into the work directory", UPDTAsideRecord::Staging, InWork, false, false, true, false, false,
         {"sum=old sum"}, {"VERSION=v", "a.tgz=archive"}},
        {"killed before the move", UPDTAsideRecord::Staging, StillInPatch, false, false, true, false, false,
         {"sum=old sum"}, {"VERSION=v", "a.tgz=archive"}},
        {"its patch directory holds another patch", UPDTAsideRecord::Staging, AtName, true, false, true, false, false,
         {"sum=old sum"}, {"VERSION=w"}},
        {"the source's name taken", UPDTAsideRecord::Staging, AtName, false, true, true, false, false,
         {"sum=old sum"}, {"VERSION=v", "a.tgz=other"}},
        {"killed before the set-aside", UPDTAsideRecord::Staging, StillInPatch, false, false, false, false, false,
         {"sum=old sum"}, {"VERSION=v", "a.tgz=archive"}},
        {"an occupant at a name to put back", UPDTAsideRecord::Staging, AtName, false, false, true, true, false,
         {"sum=old sum"}, {"VERSION=v", "a.tgz=archive"}},
        {"killed while putting back", UPDTAsideRecord::Undoing, StillInPatch, false, false, true, false, false,
         {"sum=old sum"}, {"VERSION=v", "a.tgz=archive"}},
        {"with the record before it", UPDTAsideRecord::Staging, AtName, false, false, true, false, true,
         {"aside/", "aside/record=", "sum=old sum"}, {"VERSION=v", "a.tgz=archive"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        hvxtest::writeFile(s.patch + "/VERSION", "v");
        hvxtest::writeFile(s.patch + "/a.tgz", "archive");
        UPDTAsideRecord prev;
        prev.state = UPDTAsideRecord::Committed;
        UPDTAsideRecord r;
        r.state = c.state;
        r.patch = s.patchId();
        r.lines.push_back({UPDTAsideLine::Aside, "sum", "", 0, 0});
        struct stat st;
        ASSERT_EQ(lstat((s.patch + "/a.tgz").c_str(), &st), 0);
        if (c.state == UPDTAsideRecord::Staging) {
            r.lines.push_back({UPDTAsideLine::Moved, "archive", "a.tgz", st.st_dev, st.st_ino});
            hvxtest::writeFile(s.dir + "/pkgs", "made by the run");
            struct stat made;
            ASSERT_EQ(lstat((s.dir + "/pkgs").c_str(), &made), 0);
            r.lines.push_back({UPDTAsideLine::Made, "pkgs", "packages", made.st_dev, made.st_ino});
        }
        if (c.prev) s.writeRecord(prev);
        s.writeRecord(r);
        mkdir((s.aside + "/old").c_str(), 0700);
        mkdir((s.aside + "/new").c_str(), 0700);
        hvxtest::writeFile(c.asideDone ? s.aside + "/old/sum" : s.dir + "/sum", "old sum");
        if (c.where != StillInPatch) {
            const std::string to = c.where == AtName ? s.dir + "/archive" : s.aside + "/new/archive";
            ASSERT_EQ(rename((s.patch + "/a.tgz").c_str(), to.c_str()), 0);
        }
        if (c.patchReplaced) {
            unlink((s.patch + "/VERSION").c_str());
            hvxtest::writeFile(s.patch + "/VERSION", "w");
        }
        if (c.sourceTaken) hvxtest::writeFile(s.patch + "/a.tgz", "other");
        if (c.occupant) {
            hvxtest::writeFile(s.dir + "/sum", "planted");
            ASSERT_EQ(chown((s.dir + "/sum").c_str(), 1000, 1000), 0);
        }

        hvxtest::SyslogCapture log;
        EXPECT_EQ(s.handle().Settle(), 0);
        // One undo, told once.
        int undos = 0;
        for (const auto &m : log.messages()) undos += m.find("undo the unfinished run found at") != std::string::npos;
        EXPECT_EQ(undos, 1);
        Lines volume = s.tree(s.dir);
        if (c.prev) {
            // The record before it is the record again, as it was.
            EXPECT_EQ(hvxtest::readFile(s.aside + "/record"), UPDTJournalText("set-aside", UPDTAsideRecordLines(prev)));
            for (auto &l : volume)
                if (l.rfind("aside/record=", 0) == 0) l = "aside/record=";
        }
        EXPECT_EQ(volume, c.volume);
        EXPECT_EQ(s.tree(s.patch), c.patch);
        if (c.occupant) {
            ASSERT_EQ(lstat((s.dir + "/sum").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
        }
    }
}

// A directory the run made for the names goes with its undo, when empty.
TEST(SetAsideSettle, DirectoryTheRunMadeGoes)
{
    Scene s;
    const std::string kova = s.t / "root/.kova";
    mkdir((s.t / "root").c_str(), 0755);
    const UPDTAsideName names[] = {{"patch", nullptr}};
    {
        UPDTAside h(kova, kova + "/p@tch", names, false);
        ASSERT_EQ(h.Begin(UPDTPatchDirId{}, true), 0);
        mkdir((kova + "/p@tch/new/patch").c_str(), 0755);
        hvxtest::writeFile(kova + "/p@tch/new/patch/file", "copied");
        ASSERT_TRUE(h.NoteMade("patch", nullptr));
        ASSERT_TRUE(h.Publish(nullptr));
        h.Restore();
    }
    EXPECT_FALSE(hvxtest::exists(kova));
    // Committed, the handle that keeps no record leaves only the names.
    UPDTAside h(kova, kova + "/p@tch", names, false);
    ASSERT_EQ(h.Begin(UPDTPatchDirId{}, true), 0);
    mkdir((kova + "/p@tch/new/patch").c_str(), 0755);
    ASSERT_TRUE(h.NoteMade("patch", nullptr));
    ASSERT_TRUE(h.Publish(nullptr));
    ASSERT_TRUE(h.Commit());
    h.Drop();
    EXPECT_EQ(s.tree(kova), Lines{"patch/"});
}

// A record that follows another is settled by that one's commit: the run
// succeeded once the record it follows was committed by the same run
// (finished forward, the new entry kept), and never otherwise (undone).
TEST(SetAsideSettle, FollowerGoesTheWayOfTheRecordItFollows)
{
    const struct {
        const char *name;
        const char *leaderRun;  // the run of the leader's committed record, "" for none
        bool leaderInProgress;  // the leader still holds a record of this run in progress
        bool forward;
    } cases[] = {
        {"the leader committed this run", "11", false, true},
        {"the leader committed another run", "22", false, false},
        {"the leader holds no record", "", false, false},
        {"the leader's commit of this run not done", "", true, false},
    };
    const UPDTAsideName names[] = {{"patch", nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        const std::string leader = s.t / "leader", root = s.t / "root", kova = root + "/.kova";
        mkdir(root.c_str(), 0755);
        mkdir(kova.c_str(), 0755);
        mkdir((kova + "/patch").c_str(), 0755);
        hvxtest::writeFile(kova + "/patch/file", "earlier");
        {
            UPDTAside h(kova, kova + "/p@tch", names, false);
            h.Join("11", leader);
            ASSERT_EQ(h.Begin(UPDTPatchDirId{}, false), 0);
            mkdir((kova + "/p@tch/new/patch").c_str(), 0755);
            hvxtest::writeFile(kova + "/p@tch/new/patch/file", "this run's");
            ASSERT_TRUE(h.NoteMade("patch", nullptr));
            ASSERT_TRUE(h.Publish(nullptr));
        }  // killed: the record stays in progress
        mkdir(leader.c_str(), 0700);
        UPDTAsideRecord r;
        r.run = c.leaderRun[0] ? c.leaderRun : "11";
        r.state = c.leaderInProgress ? UPDTAsideRecord::Staging : UPDTAsideRecord::Committed;
        if (c.leaderRun[0] || c.leaderInProgress) {
            const std::string path = leader + (c.leaderInProgress ? "/record.run" : "/record");
            hvxtest::writeFile(path, UPDTJournalText("set-aside", UPDTAsideRecordLines(r)));
            chmod(path.c_str(), 0600);
        }
        EXPECT_EQ(UPDTAside(kova, kova + "/p@tch", names, false).Settle(), 0);
        EXPECT_EQ(s.tree(kova), (Lines{"patch/", std::string("patch/file=") + (c.forward ? "this run's" : "earlier")}));
    }
}

// A volume that is not there is never made: the payload would land on the
// file system of its parent.
TEST(SetAsideBegin, MissingDirectoryFailsUnlessItMayBeMade)
{
    Scene s;
    ASSERT_EQ(rmdir(s.dir.c_str()), 0);
    EXPECT_EQ(s.handle().Begin(s.patchId(), false), -1);
    EXPECT_FALSE(hvxtest::exists(s.dir));
}

}  // namespace
