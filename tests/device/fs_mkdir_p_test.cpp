/*
 * Tests KOVAFSMkdirP, which creates each missing directory along a path, against real entries in
 * temporary directories. A mkdir defined in this binary takes the library's calls, so a test can
 * run a hook just before or just after a creation and act as a competing process. The cases cover
 * walking and separators, replacing non-directories in the way, the reported stop offset, mode and
 * umask, ownership of only the directories the call made, and races. The ownership tests need
 * root.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "kova_fs.h"
#include "qlibc_err.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

// Run around each mkdir of the code under test, standing in for another
// process acting between two of its system calls.
std::function<void(const char *)> gBeforeMkdir;
// This hook runs after every successful creation, for as long as it is set.
std::function<void(const char *)> gAfterMkdir;

}  // namespace

// The binary's own mkdir: the library's calls land here.
extern "C" int mkdir(const char *path, mode_t mode) noexcept
{
    if (gBeforeMkdir) {
        // The hook is moved out and cleared before it runs. It therefore fires once, and a ::mkdir
        // made inside the hook, which comes back into this function, does not run it again.
        auto hook = std::move(gBeforeMkdir);  // once, and not for its own mkdir
        gBeforeMkdir = nullptr;
        hook(path);
    }
    // The system call is made directly through mkdirat relative to the working directory, since
    // calling mkdir here would recurse into this function.
    int rc = static_cast<int>(syscall(SYS_mkdirat, AT_FDCWD, path, mode));
    if (rc == 0 && gAfterMkdir) {
        // errno is kept across the hook so the hook cannot change what the library sees after a
        // success.
        int saved = errno;
        gAfterMkdir(path);
        errno = saved;
    }
    return rc;
}

namespace {

// A snapshot taken with lstat: exists stays false for a missing entry, and a link is described as
// itself, not its target.
struct Stat {
    bool exists = false;
    bool dir = false;
    mode_t perm = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

Stat lstatOf(const std::string &path)
{
    struct stat st;
    Stat out;
    if (lstat(path.c_str(), &st) != 0) return out;
    out.exists = true;
    out.dir = S_ISDIR(st.st_mode);
    // Set-id and sticky bits are kept, so a mode such as 02700 compares whole.
    out.perm = st.st_mode & 07777;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    return out;
}

// The creation goes through the hooked mkdir with no hook set. chmod follows it because mkdir's
// mode is narrowed by the umask.
void makeDir(const std::string &path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0)
{
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Sets the umask for one scope and restores the previous one on exit, even when an assertion
// returns early.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : saved_(umask(mask)) {}
    ~UmaskScope() { umask(saved_); }

private:
    mode_t saved_;
};

mode_t currentUmask()
{
    // The umask can only be read by setting it, so it is set to 0 and put back at once.
    mode_t m = umask(0);
    umask(m);
    return m;
}

TEST(FSMkdirP, Walks)
{
    const std::string longName(300, 'n');
    // failedAt is the offset in path just past the component last handled. For "a/b/c" on success
    // it is 5, the end. For the intermediate file it is 3, the slash after b. A trailing slash
    // stops it at 3 in "a/b/". With replace true, a non-directory in the way is removed and a
    // directory made in its place; a replaced link goes but its target stays.
    struct Case {
        const char *name;
        std::vector<std::string> dirs;   // made before the call
        std::vector<std::string> files;  // regular files made before the call
        std::vector<std::pair<std::string, std::string>> links;  // link -> target
        std::string path;                // relative to the test directory
        bool replace;
        int result;
        int err;           // errno on failure
        int32_t code;      // recorded on failure
        size_t failedAt;   // offset in path
        std::vector<std::string> dirsAfter;
        std::vector<std::string> filesAfter;
    } cases[] = {
        {"all new", {}, {}, {}, "a/b/c", false, 0, 0, 0, 5, {"a", "a/b", "a/b/c"}, {}},
        {"existing directory", {"a"}, {}, {}, "a", false, 0, 0, 0, 1, {"a"}, {}},
        {"parent exists", {"a"}, {}, {}, "a/b", false, 0, 0, 0, 3, {"a/b"}, {}},
        {"trailing slash", {}, {}, {}, "a/b/", false, 0, 0, 0, 3, {"a", "a/b"}, {}},
        {"repeated slashes", {}, {}, {}, "a//b///c", false, 0, 0, 0, 8, {"a", "a/b", "a/b/c"}, {}},
        {"link to a directory is a directory", {"real"}, {}, {{"l", "real"}}, "l/x", false, 0, 0, 0, 3,
         {"real/x"}, {}},
        {"intermediate file", {"a"}, {"a/b"}, {}, "a/b/c", false, -1, ENOTDIR, QLIBC_ERR_NOT_A_DIRECTORY, 3,
         {"a"}, {"a/b"}},
        {"intermediate file replaced", {"a"}, {"a/b"}, {}, "a/b/c", true, 0, 0, 0, 5, {"a/b", "a/b/c"}, {}},
        {"last file", {"a"}, {"a/b"}, {}, "a/b", false, -1, EEXIST, QLIBC_ERR_PATH_EXISTS, 3, {"a"}, {"a/b"}},
        {"last file before a trailing slash", {"a"}, {"a/b"}, {}, "a/b/", false, -1, EEXIST,
         QLIBC_ERR_PATH_EXISTS, 3, {"a"}, {"a/b"}},
        {"last file replaced", {"a"}, {"a/b"}, {}, "a/b", true, 0, 0, 0, 3, {"a/b"}, {}},
        {"link to a file replaced, target kept", {}, {"target"}, {{"l", "target"}}, "l/x", true, 0, 0, 0, 3,
         {"l", "l/x"}, {"target"}},
        {"component too long", {"a"}, {}, {}, "a/" + longName + "/c", false, -1, ENAMETOOLONG,
         QLIBC_ERR_MKDIR_FAILED, 302, {"a"}, {}},
        // The link is in the way, yet mkdir's EEXIST must not pass as made.
        {"dangling link", {}, {}, {{"l", "nowhere"}}, "l/x", false, -1, EEXIST, QLIBC_ERR_MKDIR_FAILED, 1,
         {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        for (const auto &d : c.dirs) makeDir(dir / d);
        for (const auto &f : c.files) hvxtest::writeFile(dir / f, "file");
        for (const auto &[link, target] : c.links) ASSERT_EQ(symlink(target.c_str(), (dir / link).c_str()), 0);
        const std::string path = dir / c.path;
        const char *failedAt = nullptr;
        QLIBCErrSet(0, nullptr, 0);
        // The error code and errno are cleared so any failure values come from this call.
        errno = 0;
        int result = KOVAFSMkdirP(path.c_str(), &failedAt, c.replace, -1, -1, -1);
        // errno is taken at once, before the checks that follow can change it.
        int err = errno;
        EXPECT_EQ(result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(err, c.err);
            EXPECT_EQ(QLIBCErrGet(), c.code);
            EXPECT_STREQ(QLIBCErrGetFile(), "fs_mkdir_p.cpp");
        }
        // failedAt points into the caller's own string, so its place is the test directory's path
        // length plus one for the slash, plus the offset in the row.
        EXPECT_EQ(failedAt, path.c_str() + dir.path().size() + 1 + c.failedAt);
        // lstatOf is used, so in the replaced-link row l must now be a real directory, not a link
        // to one.
        for (const auto &d : c.dirsAfter) EXPECT_TRUE(lstatOf(dir / d).dir) << d;
        for (const auto &f : c.filesAfter) {
            EXPECT_EQ(hvxtest::readFile(dir / f), "file") << f;
        }
    }
}

TEST(FSMkdirP, RelativePathUnderWorkingDirectory)
{
    hvxtest::TempDir dir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // The working directory is restored before any assertion, so a failure cannot leave later
    // tests in the temporary directory.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const char *path = "a/b/";
    const char *failedAt = nullptr;
    int result = KOVAFSMkdirP(path, &failedAt, 0, -1, -1, -1);
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(result, 0);
    // The pointer lands in the literal itself, at its trailing slash.
    EXPECT_EQ(failedAt, path + 3);
    EXPECT_TRUE(lstatOf(dir / "a/b").dir);
}

TEST(FSMkdirP, ModeAndUmask)
{
    // A mode of -1 asks for the default: 0777 narrowed by the umask, so 022 gives 0755 and 077
    // gives 0700. Any other mode is applied exactly, whatever the umask. In every row the umask
    // must be the same after the call, including when it fails.
    struct Case {
        const char *name;
        mode_t umask;
        mode_t mode;
        bool fail;  // a file in the way of the last component
        mode_t expected;
    } cases[] = {
        {"exact mode ignores the umask", 077, 0755, false, 0755},
        {"exact mode wider than the umask allows", 022, 0777, false, 0777},
        {"exact narrow mode", 0, 0700, false, 0700},
        {"default mode under the umask", 022, static_cast<mode_t>(-1), false, 0755},
        {"default mode under a tight umask", 077, static_cast<mode_t>(-1), false, 0700},
        {"umask restored after a failure", 077, 0755, true, 0755},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        UmaskScope mask(c.umask);
        if (c.fail) {
            makeDir(dir / "a");
            hvxtest::writeFile(dir / "a/b", "x");
        }
        // Both a and b are made by the call, so both must carry the mode.
        EXPECT_EQ(KOVAFSMkdirP((dir / "a/b").c_str(), nullptr, 0, -1, -1, c.mode), c.fail ? -1 : 0);
        EXPECT_EQ(currentUmask(), c.umask);
        if (!c.fail) {
            EXPECT_EQ(lstatOf(dir / "a").perm, c.expected);
            EXPECT_EQ(lstatOf(dir / "a/b").perm, c.expected);
        }
    }
}

TEST(FSMkdirP, OwnerOfCreatedDirectoriesOnly)
{
    ASSERT_EQ(geteuid(), 0u) << "owner cases need root";
    // New entries inherit the group of a set-group-id parent, so a missing
    // chown shows as that group.
    constexpr gid_t kInherited = 4242;
    // -1 for uid or gid means not given. With neither given, no owner change shows, so the group
    // stays the one inherited from the set-group-id parent. With only one given, the other side
    // becomes the effective id instead of the inherited group.
    struct Case {
        const char *name;
        uid_t uid;
        gid_t gid;
        uid_t expectUid;
        gid_t expectGid;
    } cases[] = {
        {"nothing given", static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0, kInherited},
        {"both given", 1234, 5678, 1234, 5678},
        {"user only takes the effective group", 0, static_cast<gid_t>(-1), 0, getegid()},
        {"group only takes the effective user", static_cast<uid_t>(-1), 5678, geteuid(), 5678},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        const std::string top = dir / "top";
        // top and old have the set-group-id bit and group kInherited, so entries made inside take
        // that group unless the call changes it; old exists before the call.
        makeDir(top, 02755, 777, kInherited);
        makeDir(top + "/old", 02700, 777, kInherited);
        // Only old/new and old/new/newer are created here.
        EXPECT_EQ(KOVAFSMkdirP((top + "/old/new/newer").c_str(), nullptr, 0, c.uid, c.gid, 0755), 0);
        for (const char *made : {"/old/new", "/old/new/newer"}) {
            Stat st = lstatOf(top + made);
            EXPECT_EQ(st.uid, c.expectUid) << made;
            EXPECT_EQ(st.gid, c.expectGid) << made;
        }
        // Directories that were there keep their owner and mode.
        Stat old = lstatOf(top + "/old");
        EXPECT_EQ(old.uid, 777u);
        EXPECT_EQ(old.gid, kInherited);
        EXPECT_EQ(old.perm, 02700);
    }
}

TEST(FSMkdirP, OwnerChangeDoesNotFollowASwappedInLink)
{
    ASSERT_EQ(geteuid(), 0u) << "owner cases need root";
    hvxtest::TempDir dir;
    const std::string victim = dir / "victim";
    const std::string made = dir / "made";
    hvxtest::writeFile(victim, "keep");
    ASSERT_EQ(chown(victim.c_str(), 0, 0), 0);
    // Between the mkdir and the chown the new directory becomes a link.
    gAfterMkdir = [&](const char *path) {
        // Comparing as std::string limits the swap to the creation of made.
        if (made != path) return;
        ASSERT_EQ(rmdir(path), 0);
        ASSERT_EQ(symlink(victim.c_str(), path), 0);
    };
    int result = KOVAFSMkdirP(made.c_str(), nullptr, 0, 1234, 5678, 0755);
    // The hook is cleared before the checks, so an early return cannot leave it set for later
    // creations.
    gAfterMkdir = nullptr;
    EXPECT_EQ(result, 0);
    Stat target = lstatOf(victim);
    // The root-owned file keeps its owner, while the link itself gets 1234:5678, showing the
    // ownership change acts on the link and not on what it points to.
    EXPECT_EQ(target.uid, 0u);
    EXPECT_EQ(target.gid, 0u);
    Stat link = lstatOf(made);
    EXPECT_EQ(link.uid, 1234u);
    EXPECT_EQ(link.gid, 5678u);
}

TEST(FSMkdirP, AnotherProcessCreatingTheSameEntry)
{
    struct Case {
        const char *name;
        bool otherMakesDirectory;  // else a file
        int result;
        int err;
        int32_t code;
    } cases[] = {
        {"a directory: no failure", true, 0, 0, 0},
        {"a file: creation failed", false, -1, EEXIST, QLIBC_ERR_MKDIR_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        const std::string target = dir / "b";
        // The other process wins the race after this call found b absent.
        gBeforeMkdir = [&](const char *) {
            // Runs from inside the replacing mkdir, so the library's own creation of b then fails
            // with EEXIST. A directory found there counts as done; a file means the creation
            // failed.
            if (c.otherMakesDirectory)
                ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
            else
                hvxtest::writeFile(target, "other");
        };
        QLIBCErrSet(0, nullptr, 0);
        int result = KOVAFSMkdirP(target.c_str(), nullptr, 0, 1234, 1234, 0755);
        // errno is taken before the hook is cleared and the checks run.
        int err = errno;
        gBeforeMkdir = nullptr;
        EXPECT_EQ(result, c.result);
        Stat st = lstatOf(target);
        EXPECT_EQ(st.dir, c.otherMakesDirectory);
        // Not made by this call: neither mode nor owner set.
        EXPECT_NE(st.uid, 1234u);
        if (c.otherMakesDirectory) {
            EXPECT_EQ(st.perm, 0700u);
        }
        if (c.result != 0) {
            EXPECT_EQ(err, c.err);
            EXPECT_EQ(QLIBCErrGet(), c.code);
        }
    }
}

TEST(FSMkdirP, BadArguments)
{
    hvxtest::SyslogCapture log;
    // Each refused call returns -1, records a bad-parameter code, leaves failedAt untouched and
    // logs one LOG_ERR line beginning with the source file's name.
    struct Case {
        const char *path;
        const char *message;
    } cases[] = {
        {nullptr, "Invaild Argument (((void *)0) != szPath)=[0]\n"},
        {"", "Invaild Argument (0 != *szPath)=[0]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        log.clear();
        QLIBCErrSet(0, nullptr, 0);
        // A sentinel string shows whether the call writes failedAt.
        const char *failedAt = "untouched";
        EXPECT_EQ(KOVAFSMkdirP(c.path, &failedAt, 1, 0, 0, 0755), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        EXPECT_STREQ(QLIBCErrGetFile(), "fs_mkdir_p.cpp");
        EXPECT_STREQ(failedAt, "untouched");
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_TRUE(log.contains(LOG_ERR, c.message));
        EXPECT_EQ(log.records()[0].text.rfind("fs_mkdir_p.cpp:", 0), 0u);
    }
}

}  // namespace
