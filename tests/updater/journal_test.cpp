// The journal every record goes through: its text, its two files and the
// commit between them, a write killed at each of its steps, and what it
// makes of a file that is not a whole record of ours.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "base/held_dir.h"
#include "base/journal.h"
#include "qlibc_fd.h"
#include "temp_dir.h"

namespace {

using hvxtest::exists;
using hvxtest::listDir;
using hvxtest::readFile;
using hvxtest::writeFile;
using Names = std::vector<std::string>;

// kOld is a one-line record. kNew holds a field with blanks and a line feed, an empty field, a
// field with a percent sign, and a line with no fields at all, so that every escaping case is
// exercised.
const UPDTJournalLines kOld = {{"saved", {"old"}}};
const UPDTJournalLines kNew = {{"saved", {"a path with blanks\nand a line feed", "", "100%"}}, {"flag", {}}};

// Each test gets a fresh temporary directory. Members are built in declaration order, so fd is
// already open when journal takes fd.get(). The journal uses kind "test", keeps its in-progress
// record at "rec.run" and its committed record at "rec", all relative to that descriptor.
struct Dir {
    hvxtest::TempDir t;
    qlibc::UniqueFd fd{open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    UPDTJournal journal{fd.get(), t.path(), "test", "rec.run", "rec"};

    std::string path(const std::string &name) const { return t / name; }
    // The record at a file, or "absent"/"damaged".
    std::string read(UPDTJournalFile which) const
    {
        UPDTJournalLines lines;
        switch (journal.Read(which, &lines)) {
        case UPDTJournalRead::Absent: return "absent";
        case UPDTJournalRead::Damaged: return "damaged";
        case UPDTJournalRead::Read: break;
        }
        return UPDTJournalText("test", lines);
    }
};

// Worked example: the text opens with the version line and "kind test". Each record line is its
// word, then its fields, each after one blank. A blank becomes %20, a line feed %0A, the empty
// field a lone "%", and "100%" becomes "100%25". The field-less "flag" is its word alone, and
// "end" closes the record.
TEST(JournalText, FieldsOfAnyBytesRoundTrip)
{
    const std::string text = UPDTJournalText("test", kNew);
    EXPECT_EQ(text, "kovaupdate journal 1\nkind test\nsaved a%20path%20with%20blanks%0Aand%20a%20line%20feed % 100%25\n"
                    "flag\nend\n");
    UPDTJournalLines back;
    // Parsing the text gives back the same words and fields, including the empty one.
    ASSERT_TRUE(UPDTJournalParse(text, "test", &back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].fields, kNew[0].fields);
    EXPECT_EQ(back[1].word, "flag");
    EXPECT_TRUE(back[1].fields.empty());
}

TEST(JournalText, WhatIsNotAWholeRecordOfTheKindIsRefused)
{
    const std::string good = UPDTJournalText("test", kNew);
    const std::string head = "kovaupdate journal 1\nkind test\n";
    // The parser must refuse each of these texts. Cutting four bytes from the good text drops its
    // whole "end\n" line, and cutting one byte leaves "end" without its line feed.
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"cut before its end", good.substr(0, good.size() - 4)},
        {"cut inside a line", good.substr(0, 40)},
        {"without the last line feed", good.substr(0, good.size() - 1)},
        {"another version line", "kovaupdate journal 2\nkind test\nend\n"},
        {"another kind", "kovaupdate journal 1\nkind other\nend\n"},
        {"garbage", "\x01\x02\x03 not a record\n"},
        {"a bad escape", head + "saved %G1\nend\n"},
        {"an escape cut", head + "saved ab%4\nend\n"},
        {"a raw byte that must be escaped", head + "saved a\tb\nend\n"},
        {"two blanks", head + "saved a  b\nend\n"},
        {"an upper-case word", head + "Saved a\nend\n"},
        {"a line after the end", head + "end\nsaved a\n"},
    };
    for (const auto &c : cases) {
        // Names the failing case in the assertion output, since all cases share one loop.
        SCOPED_TRACE(c.name);
        UPDTJournalLines lines;
        EXPECT_FALSE(UPDTJournalParse(c.text, "test", &lines));
    }
}

// The two files through a run: absent, in progress, committed by one rename
// (the earlier committed record replaced), removed.
TEST(JournalFiles, InProgressThenCommittedByOneRename)
{
    Dir d;
    EXPECT_EQ(d.read(UPDTJournalFile::InProgress), "absent");
    EXPECT_EQ(d.read(UPDTJournalFile::Committed), "absent");
    ASSERT_TRUE(d.journal.Write(UPDTJournalFile::Committed, kOld));
    ASSERT_TRUE(d.journal.Write(UPDTJournalFile::InProgress, kNew));
    EXPECT_EQ(d.read(UPDTJournalFile::InProgress), UPDTJournalText("test", kNew));
    EXPECT_EQ(d.read(UPDTJournalFile::Committed), UPDTJournalText("test", kOld));
    // The inode taken before Commit is compared with the one after it. Matching inodes show that
    // Commit renamed rec.run onto rec rather than copying its bytes. The in-progress file is also
    // checked to be mode 0600.
    struct stat before, after;
    ASSERT_EQ(stat(d.path("rec.run").c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 07777, 0600u);
    ASSERT_TRUE(d.journal.Commit());
    ASSERT_EQ(stat(d.path("rec").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(d.read(UPDTJournalFile::InProgress), "absent");
    EXPECT_EQ(d.read(UPDTJournalFile::Committed), UPDTJournalText("test", kNew));
    // With rec.run gone, a second Commit has nothing to rename and reports failure.
    EXPECT_FALSE(d.journal.Commit());  // nothing in progress
    EXPECT_TRUE(d.journal.Remove(UPDTJournalFile::Committed));
    // Removing a file that is already absent still succeeds, so Remove can be repeated.
    EXPECT_TRUE(d.journal.Remove(UPDTJournalFile::Committed));
    // An empty listing shows that Write and Commit left no temporary behind.
    EXPECT_EQ(listDir(d.t.path()), Names{});
}

// A write is killed after each of its steps: the temporary made, written and
// synced, renamed, the directory synced. Before the rename the record is the
// earlier one; after it, the new one; a temporary left behind goes with the
// next settling or write, and never counts as a record.
TEST(JournalFiles, WriteKilledAtEachStep)
{
    const struct {
        const char *name;
        // tempLeft: a temporary beside rec.run survives the kill. tempFull: that temporary already
        // holds the whole new record. renamed: the new record already stands at rec.run.
        bool tempLeft, tempFull, renamed;
    } cases[] = {
        {"temporary made", true, false, false},
        {"temporary written and synced", true, true, false},
        {"renamed", false, false, true},
        {"directory synced", false, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Dir d;
        ASSERT_TRUE(d.journal.Write(UPDTJournalFile::InProgress, kOld));
        if (c.tempLeft) {
            // A dot-prefixed file named after rec.run, placed as a write killed before its rename
            // would leave it.
            const std::string temp = d.path(".rec.run.Ab12Cd");
            writeFile(temp, c.tempFull ? UPDTJournalText("test", kNew) : "");
            chmod(temp.c_str(), 0600);
        }
        // The kill after the rename is produced by putting the new record straight at rec.run.
        if (c.renamed) writeFile(d.path("rec.run"), UPDTJournalText("test", kNew));
        // Even a temporary holding a whole new record is not read as the record; only rec.run
        // counts.
        EXPECT_EQ(d.read(UPDTJournalFile::InProgress), UPDTJournalText("test", c.renamed ? kNew : kOld));

        std::vector<std::string> undone;
        // undo records the record it is handed, or "damaged" when it is handed none.
        auto undo = [&](const UPDTJournalLines *p) {
            undone.push_back(p ? UPDTJournalText("test", *p) : "damaged");
            return true;
        };
        // No committed record exists, so Settle must never call finish.
        auto finish = [](const UPDTJournalLines *) {
            ADD_FAILURE() << "nothing was committed";
            return true;
        };
        // Settle returns 0 after handing undo the in-progress record exactly once. The empty
        // listing shows that both rec.run and any temporary were removed.
        EXPECT_EQ(d.journal.Settle(undo, finish), 0);
        EXPECT_EQ(undone, Names{UPDTJournalText("test", c.renamed ? kNew : kOld)});
        EXPECT_EQ(listDir(d.t.path()), Names{});
    }
}

// Settling: an unfinished run goes to its owner's undo and its record goes
// once undone (it stays when the undo could not finish); a committed one
// goes to finish; a damaged one is handed over as none.
TEST(JournalSettle, UndoTheRunInProgressElseFinishTheCommitted)
{
    const struct {
        const char *name;
        // undoDone is what undo returns, rc is Settle's expected result, and left is the directory
        // listing expected afterwards.
        bool inProgress, committed, damaged, undoDone;
        const char *called;
        int rc;
        Names left;
    } cases[] = {
        {"nothing", false, false, false, true, "", 0, {}},
        {"in progress", true, false, false, true, "undo", 0, {}},
        {"in progress beside a committed one", true, true, false, true, "undo", 0, {"rec"}},
        {"in progress, undo unfinished", true, false, false, false, "undo", -1, {"rec.run"}},
        {"committed", false, true, false, true, "finish", 0, {"rec"}},
        {"in progress and damaged", true, false, true, true, "undo(none)", 0, {}},
        {"committed and damaged", false, true, true, true, "finish(none)", 0, {"rec"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Dir d;
        if (c.committed) {
            ASSERT_TRUE(d.journal.Write(UPDTJournalFile::Committed, kOld));
        }
        if (c.inProgress) {
            ASSERT_TRUE(d.journal.Write(UPDTJournalFile::InProgress, kNew));
        }
        if (c.damaged) {
            // Truncating to 10 bytes cuts the record inside its version line, so Read reports it
            // damaged and Settle passes null to undo or finish.
            ASSERT_EQ(truncate(d.path(c.inProgress ? "rec.run" : "rec").c_str(), 10), 0);
        }
        std::string called;
        auto undo = [&](const UPDTJournalLines *p) {
            called = p ? "undo" : "undo(none)";
            if (p) {
                EXPECT_EQ(UPDTJournalText("test", *p), UPDTJournalText("test", kNew));
            }
            // When undo returns false, Settle returns -1 and keeps rec.run for the next settling.
            // With a committed record beside it, only undo runs and rec stays.
            return c.undoDone;
        };
        auto finish = [&](const UPDTJournalLines *p) {
            called = p ? "finish" : "finish(none)";
            return true;
        };
        EXPECT_EQ(d.journal.Settle(undo, finish), c.rc);
        EXPECT_EQ(called, c.called);
        EXPECT_EQ(listDir(d.t.path()), c.left);
    }
}

// Only root's own plain file is a record: whatever else stands at the name
// is damaged, never read through; and nothing is written into a directory
// that is not ours.
TEST(JournalFiles, OnlyRootsOwnPlainFileIsARecord)
{
    const struct {
        const char *name;
        // Each make turns the committed record into something other than a single-named plain file
        // of root's. chown to another owner succeeds only when the test runs privileged.
        std::function<void(const Dir &)> make;
    } cases[] = {
        {"another user's file",
         [](const Dir &d) { ASSERT_EQ(chown(d.path("rec").c_str(), 1000, 1000), 0); }},
        {"a link to a record",
         [](const Dir &d) {
             ASSERT_EQ(rename(d.path("rec").c_str(), d.path("real").c_str()), 0);
             // The link points at a valid record, yet it must read as damaged, so the link is not
             // followed.
             ASSERT_EQ(symlink("real", d.path("rec").c_str()), 0);
         }},
        {"a second name", [](const Dir &d) { ASSERT_EQ(link(d.path("rec").c_str(), d.path("other").c_str()), 0); }},
        {"a directory",
         [](const Dir &d) {
             ASSERT_EQ(unlink(d.path("rec").c_str()), 0);
             ASSERT_EQ(mkdir(d.path("rec").c_str(), 0700), 0);
         }},
        {"a fifo",
         [](const Dir &d) {
             ASSERT_EQ(unlink(d.path("rec").c_str()), 0);
             ASSERT_EQ(mkfifo(d.path("rec").c_str(), 0600), 0);
         }},
        {"far too large", [](const Dir &d) { writeFile(d.path("rec"), std::string(70000, 'x')); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Dir d;
        ASSERT_TRUE(d.journal.Write(UPDTJournalFile::Committed, kOld));
        c.make(d);
        EXPECT_EQ(d.read(UPDTJournalFile::Committed), "damaged");
    }

    Dir d;
    // A world-writable journal directory makes Write fail before creating anything, so not even a
    // temporary appears. The mode is then set back to 0700.
    ASSERT_EQ(chmod(d.t.path().c_str(), 0777), 0);
    EXPECT_FALSE(d.journal.Write(UPDTJournalFile::InProgress, kNew));
    EXPECT_EQ(listDir(d.t.path()), Names{});
    ASSERT_EQ(chmod(d.t.path().c_str(), 0700), 0);
}

TEST(JournalDir, OpenOwnRefusesLinksAndOthersDirectories)
{
    hvxtest::TempDir t;
    ASSERT_EQ(mkdir((t / "own").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((t / "open").c_str(), 0777), 0);
    // mkdir's mode is masked by the umask, so chmod is needed to really make "open"
    // world-writable.
    ASSERT_EQ(chmod((t / "open").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((t / "theirs").c_str(), 0700), 0);
    ASSERT_EQ(chown((t / "theirs").c_str(), 1000, 1000), 0);
    ASSERT_EQ(symlink("own", (t / "link").c_str()), 0);
    const struct {
        const char *name;
        bool ok;
    } cases[] = {{"own", true}, {"open", false}, {"theirs", false}, {"link", false}, {"missing", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The descriptor is valid only for "own": a 0700 directory owned by the caller, reached
        // without a symlink.
        qlibc::UniqueFd fd(UPDTDirOpenOwn(AT_FDCWD, (t / c.name).c_str()));
        EXPECT_EQ(static_cast<bool>(fd), c.ok);
    }
}

}  // namespace
