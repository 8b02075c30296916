// What stands where the run is about to write on the data volume, and what
// of it goes before the command runs.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "temp_dir.h"
#include "updater_planted.h"

namespace {

// The kinds of entry a case can put at the target path. Both name() and make() switch over every
// value, and the link kinds expect an outside directory that holds "file".
enum class Entry { None, File, LinkToFile, DanglingLink, LinkToDir, Fifo, OwnDir, ForeignDir, ForeignFile, HardLink };

// Gives SCOPED_TRACE a readable label, so a failing pairing names the entry rather than its
// number.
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
    case Entry::ForeignDir: return "another user's directory";
    case Entry::ForeignFile: return "another user's file";
    case Entry::HardLink: return "hard link to a file outside";
    }
    return "?";
}

void make(const std::string &path, const std::string &outside, Entry e)
{
    switch (e) {
    case Entry::None: break;
    // The temporary ofstream is closed at the end of the statement, so the file exists with its
    // content before the call under test looks at it.
    case Entry::File: std::ofstream(path) << "kept"; break;
    // A fatal ASSERT inside this void helper returns only from make(), not from the calling test.
    case Entry::LinkToFile: ASSERT_EQ(symlink((outside + "/file").c_str(), path.c_str()), 0); break;
    // Points at outside/none, which is never created, so the link dangles.
    case Entry::DanglingLink: ASSERT_EQ(symlink((outside + "/none").c_str(), path.c_str()), 0); break;
    case Entry::LinkToDir: ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0); break;
    case Entry::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    // Giving the file to uid 1000 needs root, which the one test using this entry checks for
    // first.
    case Entry::ForeignFile:
        std::ofstream(path) << "planted";
        ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0);
        break;
    // A second name of outside/file, so the target shares its inode with a file beyond the
    // directory.
    case Entry::HardLink: ASSERT_EQ(link((outside + "/file").c_str(), path.c_str()), 0); break;
    case Entry::OwnDir:
    case Entry::ForeignDir:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        // The file inside leaves the directory non-empty, so rmdir alone cannot take it away.
        std::ofstream(path + "/inside") << "x";
        if (e == Entry::ForeignDir) {
            ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0);
        }
        break;
    }
}

TEST(PlantedRemove, WhatGoesForEachUse)
{
    // Skips the whole table, because the foreign entries are made with chown.
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's directory needs root to make";
    }
    struct Case {
        Entry entry;
        // One expectation per use, in the order the inner loop names the uses.
        bool goesForFile, goesForMovedDir, goesForOwnDir, goesForReplaced;
    } cases[] = {
        {Entry::None, false, false, false, false},
        {Entry::File, false, false, false, false},
        {Entry::LinkToFile, true, true, true, true},
        {Entry::DanglingLink, true, true, true, true},
        {Entry::LinkToDir, true, true, true, true},
        {Entry::Fifo, true, true, true, true},
        {Entry::OwnDir, false, false, false, false},
        {Entry::ForeignDir, false, true, true, true},
        // Only where the run replaces the entry is a regular file judged.
        {Entry::ForeignFile, false, false, false, true},
        {Entry::HardLink, false, false, false, true},
    };
    // Each entry is paired with each of the four uses in a fresh temporary directory, so nothing
    // left by one pairing reaches the next.
    for (const Case &c : cases) {
        for (UPDT_PLANTED_USE use :
             {UPDT_PLANTED_FILE, UPDT_PLANTED_MOVED_DIR, UPDT_PLANTED_OWN_DIR, UPDT_PLANTED_REPLACED}) {
            SCOPED_TRACE(std::string(name(c.entry)) + ", use " + std::to_string(use));
            hvxtest::TempDir dir;
            const std::string outside = dir / "outside";
            ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
            std::ofstream(outside + "/file") << "outside";
            const std::string path = dir / "target";
            make(path, outside, c.entry);
            // Picks the column for this use. For example, ForeignDir under UPDT_PLANTED_FILE reads
            // goesForFile, which is false, so the directory must still stand afterwards.
            bool goes = use == UPDT_PLANTED_FILE        ? c.goesForFile
                        : use == UPDT_PLANTED_MOVED_DIR ? c.goesForMovedDir
                        : use == UPDT_PLANTED_OWN_DIR   ? c.goesForOwnDir
                                                        : c.goesForReplaced;
            // Only a regular file or a directory made by the test process counts as own. This
            // holds under every use.
            EXPECT_EQ(UPDTPlantedIsOwn(path.c_str()), c.entry == Entry::File || c.entry == Entry::OwnDir);
            // The call returns 0 whether or not it removed anything; what it did is read back
            // through lstat.
            EXPECT_EQ(UPDTPlantedRemove(path.c_str(), use), 0);
            struct stat st;
            // lstat rather than stat, so a link left in place counts as present even when it
            // dangles.
            bool present = lstat(path.c_str(), &st) == 0;
            // Present only when something was made and the case keeps it. For example, LinkToDir
            // goes under every use, so lstat must fail.
            EXPECT_EQ(present, c.entry != Entry::None && !goes);
            // Nothing outside is touched, through a link or otherwise.
            std::ifstream in(outside + "/file");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The outside file still holds its text, so no removal wrote through a link or a
            // hard-linked name.
            EXPECT_EQ(text, "outside");
        }
    }
    // A null path gives -1; it is not treated like a missing entry.
    EXPECT_EQ(UPDTPlantedRemove(nullptr, UPDT_PLANTED_FILE), -1);
}

// A path that cannot be examined is no path nothing stands on: only ENOENT
// lets the command go ahead.
TEST(PlantedRemove, OnlyAMissingEntryPassesWhenItCannotBeExamined)
{
    hvxtest::TempDir dir;
    std::ofstream(dir / "file") << "kept";
    // A link named loop that points at itself, so resolving anything below it fails with ELOOP.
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
    // Needs no root, since every case only names a path that cannot be examined.
    for (const Case &c : cases) {
        struct stat st;
        // Checks that lstat really fails with the errno the case is about, so a case cannot pass
        // for some other reason.
        ASSERT_NE(lstat(c.path.c_str(), &st), 0) << c.name;
        ASSERT_EQ(errno, c.err) << c.name;
        for (UPDT_PLANTED_USE use : {UPDT_PLANTED_FILE, UPDT_PLANTED_MOVED_DIR, UPDT_PLANTED_OWN_DIR}) {
            SCOPED_TRACE(std::string(c.name) + ", use " + std::to_string(use));
            EXPECT_EQ(UPDTPlantedRemove(c.path.c_str(), use), c.result);
        }
    }
    // None of the failed lookups disturbed the file that served as a parent.
    EXPECT_EQ(hvxtest::readFile(dir / "file"), "kept");
}

// A file created anew is always an empty regular file of its own, whatever
// stood at the name; only a directory keeps its place and fails the call.
TEST(FileCreateNew, WhateverStoodThereGivesWayButADirectory)
{
    // The entries made with chown are left out, so this test runs without root.
    for (Entry e : {Entry::None, Entry::File, Entry::LinkToFile, Entry::DanglingLink, Entry::LinkToDir, Entry::Fifo,
                    Entry::OwnDir}) {
        SCOPED_TRACE(name(e));
        hvxtest::TempDir dir;
        const std::string outside = dir / "outside";
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        std::ofstream(outside + "/file") << "outside";
        const std::string path = dir / "target";
        make(path, outside, e);
        // UniqueFd tests false when no descriptor came back.
        qlibc::UniqueFd fd = UPDTFileCreateNew(path.c_str(), 0640);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        // A directory is the one entry that keeps its place: no descriptor, and lstat still sees a
        // directory.
        if (e == Entry::OwnDir) {
            EXPECT_FALSE(fd);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else {
            ASSERT_TRUE(fd);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_size, 0);
            // umask() only reports the mask by setting one, so it is set to 0 and put straight
            // back. The expected mode is 0640 with the mask's bits cleared; a umask of 077 gives
            // 0600.
            EXPECT_EQ(st.st_mode & 0777, 0640 & ~[] { mode_t m = umask(0); umask(m); return m; }());
            // The descriptor must carry close-on-exec.
            EXPECT_EQ(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            // The write must land in the new file itself; the check that follows shows the outside
            // file unchanged.
            ASSERT_EQ(write(fd.get(), "new", 3), 3);
        }
        std::ifstream in(outside + "/file");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "outside");
    }
    // A null path yields an empty descriptor.
    EXPECT_FALSE(UPDTFileCreateNew(nullptr, 0600));
}

}  // namespace
