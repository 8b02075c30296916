// Whose entries are believed, and what of another user's goes: the trust
// predicate, the removals, the landing and the creations of the core
// library, against every kind of entry that can stand at a name.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "qlibc_entry.h"
#include "qlibc_fd.h"

namespace {

// Each kind of entry that make() can plant at a name. OpenDir is a directory of ours opened to
// everyone's writes, and the two Foreign kinds are handed to another uid. Each kind is one case
// that the tests below run against.
enum class Entry { None, File, LinkToFile, DanglingLink, LinkToDir, Fifo, OwnDir, OpenDir, ForeignDir, ForeignFile, HardLink };

// Gives the label used in SCOPED_TRACE, so that a failure names the case. The "?" fallback is
// reached only for a value outside the enum.
const char *name(Entry e)
{
    switch (e) {
    case Entry::None: return "nothing";
    case Entry::File: return "regular file";
    case Entry::LinkToFile: return "link to a file";
    case Entry::DanglingLink: return "dangling link";
    case Entry::LinkToDir: return "link to a directory";
    case Entry::Fifo: return "fifo";
    case Entry::OwnDir: return "directory of ours";
    case Entry::OpenDir: return "directory of ours that others may write";
    case Entry::ForeignDir: return "another user's directory";
    case Entry::ForeignFile: return "another user's file";
    case Entry::HardLink: return "hard link to a file outside";
    }
    return "?";
}

// Plants entry e at path. The links and the hard link lead into outside, so a test can later check
// that nothing there was followed or changed. An ASSERT here returns only from make, not from the
// calling test.
void make(const std::string &path, const std::string &outside, Entry e)
{
    switch (e) {
    case Entry::None: break;
    // The temporary stream is closed at the end of the statement, so the file is written before
    // the next step runs.
    case Entry::File: std::ofstream(path) << "kept"; break;
    case Entry::LinkToFile: ASSERT_EQ(symlink((outside + "/file").c_str(), path.c_str()), 0); break;
    // outside/none is never created, so this link dangles.
    case Entry::DanglingLink: ASSERT_EQ(symlink((outside + "/none").c_str(), path.c_str()), 0); break;
    case Entry::LinkToDir: ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0); break;
    case Entry::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    case Entry::ForeignFile:
        std::ofstream(path) << "planted";
        ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0);
        break;
    // The second name shares outside/file's inode, which gives that file a link count of 2 while
    // this name exists.
    case Entry::HardLink: ASSERT_EQ(link((outside + "/file").c_str(), path.c_str()), 0); break;
    case Entry::OwnDir:
    case Entry::OpenDir:
    case Entry::ForeignDir:
        // Every directory gets a file inside, so any removal has to deal with a non-empty
        // directory.
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        std::ofstream(path + "/inside") << "x";
        if (e == Entry::OpenDir) {
            ASSERT_EQ(chmod(path.c_str(), 0777), 0);
        }
        if (e == Entry::ForeignDir) {
            // Only the directory is handed over; the file inside stays root's.
            ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0);
        }
        break;
    }
}

// Which entries are ours, and what each removal leaves at the name. Nothing
// outside is ever touched, through a link or otherwise.
TEST(EntryRemove, OwnEntriesAndWhatGoes)
{
    // Changing an entry's owner to another uid needs root.
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's entries need root to make";
    }
    // own is what QLIBCEntryIsOwnAt is expected to report. Only our plain file and our closed
    // directory count; our own regular file under a second name does not.
    struct Case {
        Entry entry;
        bool own;
    } cases[] = {
        {Entry::None, false},       {Entry::File, true},         {Entry::LinkToFile, false},
        {Entry::DanglingLink, false}, {Entry::LinkToDir, false}, {Entry::Fifo, false},
        {Entry::OwnDir, true},      {Entry::OpenDir, false},     {Entry::ForeignDir, false},
        {Entry::ForeignFile, false}, {Entry::HardLink, false},
    };
    for (const Case &c : cases) {
        // Each kind runs twice: once through the plain removal, and once through the removal that
        // spares entries of ours.
        for (bool foreignOnly : {false, true}) {
            SCOPED_TRACE(std::string(name(c.entry)) + (foreignOnly ? ", unless own" : ", whatever it is"));
            // A fresh directory for every run keeps the cases from seeing each other's leftovers.
            hvxtest::TempDir dir;
            const std::string outside = dir / "outside";
            ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
            std::ofstream(outside + "/file") << "outside";
            const std::string path = dir / "target";
            make(path, outside, c.entry);
            // Any result other than 1, an error included, is taken as not own.
            EXPECT_EQ(QLIBCEntryIsOwnAt(AT_FDCWD, path.c_str()) == 1, c.own);
            // RemoveForeign reports 1 when it leaves our entry and 0 when it clears the name.
            // Remove reports 0 for every kind, nothing included.
            if (foreignOnly)
                EXPECT_EQ(QLIBCEntryRemoveForeign(path.c_str()), c.own ? 1 : 0);
            else
                EXPECT_EQ(QLIBCEntryRemove(path.c_str()), 0);
            // The name survives only when the sparing removal met an entry of ours.
            EXPECT_EQ(hvxtest::exists(path), foreignOnly && c.own);
            EXPECT_EQ(hvxtest::readFile(outside + "/file"), "outside");
        }
    }
    // A null path is refused with -1.
    EXPECT_EQ(QLIBCEntryRemove(nullptr), -1);
}

// A path that cannot be examined is no path nothing stands on: only ENOENT
// lets the caller go ahead.
TEST(EntryRemove, OnlyAMissingEntryPassesWhenItCannotBeExamined)
{
    hvxtest::TempDir dir;
    std::ofstream(dir / "file") << "kept";
    // The relative link points at itself, so resolving it as a parent gives ELOOP.
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    struct Case {
        const char *name;
        std::string path;
        int err;  // what lstat reports for the path
        int result;
    } cases[] = {
        {"missing", dir / "none", ENOENT, 0},
        {"missing parent", dir / "none/target", ENOENT, 0},
        {"a file as parent", dir / "file/target", ENOTDIR, -1},
        {"a link loop as parent", dir / "loop/target", ELOOP, -1},
        {"a name too long", dir / std::string(300, 'n'), ENAMETOOLONG, -1},
    };
    // Each case has the path's lstat errno pinned first, so the expected result rests on a known
    // failure. For example, "file/target" gives ENOTDIR and so -1, while a missing parent gives
    // ENOENT and so 0. The 300-character name is longer than a single name component may be.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st;
        ASSERT_NE(lstat(c.path.c_str(), &st), 0);
        ASSERT_EQ(errno, c.err);
        EXPECT_EQ(QLIBCEntryRemove(c.path.c_str()), c.result);
        // Both removals must agree on every case.
        EXPECT_EQ(QLIBCEntryRemoveForeign(c.path.c_str()), c.result);
    }
    EXPECT_EQ(hvxtest::readFile(dir / "file"), "kept");
}

// The entry moved is the one at the name afterwards, whatever stood there;
// the occupant goes and nothing outside changes.
TEST(EntryLand, OursAtTheNameWhateverStoodThere)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's entries need root to make";
    }
    // The outer loop covers each kind of occupant at the target name, and the inner loop moves
    // either a file or a directory onto it.
    for (Entry e : {Entry::None, Entry::File, Entry::LinkToFile, Entry::DanglingLink, Entry::LinkToDir, Entry::Fifo,
                    Entry::OwnDir, Entry::ForeignDir, Entry::ForeignFile, Entry::HardLink}) {
        for (bool bDir : {false, true}) {
            SCOPED_TRACE(std::string(name(e)) + (bDir ? ", a directory moved" : ", a file moved"));
            hvxtest::TempDir dir;
            const std::string outside = dir / "outside";
            ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
            std::ofstream(outside + "/file") << "outside";
            const std::string from = dir / "ours", to = dir / "target";
            if (bDir) {
                ASSERT_EQ(mkdir(from.c_str(), 0700), 0);
                std::ofstream(from + "/mine") << "mine";
            } else {
                std::ofstream(from) << "mine";
            }
            make(to, outside, e);
            // The occupant has to give way, whatever its kind or owner.
            ASSERT_EQ(QLIBCEntryLand(from.c_str(), to.c_str()), 0);
            EXPECT_FALSE(hvxtest::exists(from));
            EXPECT_EQ(hvxtest::readFile(bDir ? to + "/mine" : to), "mine");
            // Only outside and target remain in the directory: the source is gone and no temporary
            // is left beside the target.
            EXPECT_EQ(hvxtest::listDir(dir.path()), (std::vector<std::string>{"outside", "target"}));
            EXPECT_EQ(hvxtest::listDir(outside), std::vector<std::string>{"file"});
            EXPECT_EQ(hvxtest::readFile(outside + "/file"), "outside");
        }
    }
    hvxtest::TempDir dir;
    // A missing source fails with -1 and creates nothing at the target.
    EXPECT_EQ(QLIBCEntryLand((dir / "none").c_str(), (dir / "target").c_str()), -1);
    EXPECT_FALSE(hvxtest::exists(dir / "target"));
}

// A new empty directory of ours with the mode, whatever stood at the name;
// a temporary of ours that a killed run left beside it goes, one of
// another user's of the same shape stays where it is (it never becomes ours).
TEST(DirCreateNew, NewEmptyDirectoryOfOurs)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's entries need root to make";
    }
    for (Entry e : {Entry::None, Entry::File, Entry::LinkToDir, Entry::DanglingLink, Entry::Fifo, Entry::OwnDir,
                    Entry::OpenDir, Entry::ForeignDir, Entry::ForeignFile}) {
        SCOPED_TRACE(name(e));
        hvxtest::TempDir dir;
        const std::string outside = dir / "outside";
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        std::ofstream(outside + "/file") << "outside";
        const std::string path = dir / "made";
        make(path, outside, e);
        // A root-owned directory of the form ".made.<six characters>", mode 0700, is planted
        // beside the name to stand for a leftover temporary of ours.
        ASSERT_EQ(mkdir((dir / ".made.Ab3dE6").c_str(), 0700), 0);  // left by a killed run
        ASSERT_EQ(mkdir((dir / ".made.Zz9yY8").c_str(), 0700), 0);
        // The same shape of name, but owned by another uid; it must survive the call.
        ASSERT_EQ(chown((dir / ".made.Zz9yY8").c_str(), 1000, 1000), 0);
        ASSERT_EQ(QLIBCDirCreateNew(path.c_str(), 0755), 0);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mode is checked exactly, with every permission bit masked in.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_TRUE(QLIBCEntryIsOwnAt(AT_FDCWD, path.c_str()));
        EXPECT_EQ(hvxtest::listDir(path), std::vector<std::string>{});
        // Our leftover is gone, the other user's remains, and nothing but the new directory holds
        // the name.
        EXPECT_EQ(hvxtest::listDir(dir.path()), (std::vector<std::string>{".made.Zz9yY8", "made", "outside"}));
        EXPECT_EQ(hvxtest::readFile(outside + "/file"), "outside");
    }
    // A missing parent makes the call fail with -1.
    EXPECT_EQ(QLIBCDirCreateNew("/nonexistent-dir-of-the-test/made", 0755), -1);
}

}  // namespace
