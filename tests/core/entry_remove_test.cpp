// The removal walk of the core library: what it removes, what it never
// follows or enters, and that a user who keeps changing their own tree while
// root removes it cannot make the removal fail or reach outside.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_run.h"
#include "qlibc_entry.h"
#include "qlibc_fd.h"
#include "temp_dir.h"

namespace {

using hvxtest::exists;
using hvxtest::listDir;
using hvxtest::readFile;
using hvxtest::writeFile;

constexpr uid_t kUser = 1000;

// A file and a directory outside the tree, which links and second names in
// it lead to; they must stay as they are.
struct Outside {
    explicit Outside(const hvxtest::TempDir &t) : dir(t / "outside")
    {
        mkdir(dir.c_str(), 0755);
        writeFile(dir + "/file", "outside");
        mkdir((dir + "/tree").c_str(), 0755);
        writeFile(dir + "/tree/leaf", "leaf");
    }
    void expectKept() const
    {
        EXPECT_EQ(listDir(dir), (std::vector<std::string>{"file", "tree"}));
        EXPECT_EQ(readFile(dir + "/file"), "outside");
        EXPECT_EQ(listDir(dir + "/tree"), std::vector<std::string>{"leaf"});
        EXPECT_EQ(readFile(dir + "/tree/leaf"), "leaf");
        struct stat st;
        ASSERT_EQ(stat((dir + "/tree").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, 0u);
        ASSERT_EQ(stat((dir + "/file").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
    }
    std::string dir;
};

// A chain of depth directories below dir, with a file at the bottom.
void deepChain(const std::string &dir, int depth)
{
    qlibc::UniqueFd cur(open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(cur);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(cur.get(), "dd", 0755), 0);
        cur.reset(openat(cur.get(), "dd", O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(cur);
    }
    qlibc::UniqueFd f(openat(cur.get(), "bottom", O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(f);
}

// What the walk meets in a tree: every kind of entry, another user's
// directories that they alone may write or enter, links to outside, and a
// chain deeper than the descriptors the process may hold.
TEST(EntryRemoveWalk, RemovesEveryKindWithoutFollowingOrReachingOutside)
{
    if (geteuid() != 0) GTEST_SKIP() << "another user's entries need root to make";
    struct Case {
        const char *name;
        void (*make)(const std::string &top, const Outside &o);
    } cases[] = {
        {"files and directories",
         [](const std::string &top, const Outside &) {
             writeFile(top + "/a", "a");
             mkdir((top + "/d").c_str(), 0755);
             mkdir((top + "/d/e").c_str(), 0700);
             writeFile(top + "/d/e/f", "f");
             mkfifo((top + "/d/fifo").c_str(), 0600);
         }},
        {"links and second names to outside",
         [](const std::string &top, const Outside &o) {
             symlink((o.dir + "/file").c_str(), (top + "/to-file").c_str());
             symlink((o.dir + "/tree").c_str(), (top + "/to-tree").c_str());
             mkdir((top + "/d").c_str(), 0755);
             symlink(o.dir.c_str(), (top + "/d/to-outside").c_str());
             link((o.dir + "/file").c_str(), (top + "/d/second-name").c_str());
         }},
        {"another user's closed directories",
         [](const std::string &top, const Outside &o) {
             mkdir((top + "/mine").c_str(), 0755);
             mkdir((top + "/mine/locked").c_str(), 0755);
             writeFile(top + "/mine/locked/x", "x");
             symlink(o.dir.c_str(), (top + "/mine/locked/out").c_str());
             for (const char *p : {"/mine/locked/x", "/mine/locked", "/mine"}) {
                 lchown((top + p).c_str(), kUser, kUser);
             }
             chmod((top + "/mine/locked").c_str(), 0);
             chmod((top + "/mine").c_str(), 0500);
             chown(top.c_str(), kUser, kUser);
             chmod(top.c_str(), 0555);
         }},
        {"a chain deeper than the descriptors at hand",
         [](const std::string &top, const Outside &) { deepChain(top, 600); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir t;
        const Outside o(t);
        const std::string top = t / "top";
        ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
        c.make(top, o);
        // Few descriptors: a walk that held one per level would run out.
        auto r = hvxtest::runInChild([&] {
            struct rlimit lim = {48, 48};
            if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("no limit");
            return std::to_string(QLIBCEntryRemove(top.c_str()));
        });
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, "0");
        EXPECT_FALSE(exists(top));
        EXPECT_EQ(listDir(t.path()), std::vector<std::string>{"outside"});
        o.expectKept();
    }
}

// A file system mounted inside is never entered: its files stay, all else
// goes, and the removal says that something is left.
TEST(EntryRemoveWalk, NeverEntersAnotherFileSystem)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounts need root";
    hvxtest::TempDir t;
    const std::string top = t / "top";
    mkdir(top.c_str(), 0755);
    mkdir((top + "/d").c_str(), 0755);
    writeFile(top + "/d/gone", "x");
    mkdir((top + "/d/mnt").c_str(), 0755);
    auto r = hvxtest::runInChild(
        [&] {
            const std::string walked = std::to_string(QLIBCEntryRemove(top.c_str()));
            const std::string inside = exists(top + "/d/mnt/kept") ? readFile(top + "/d/mnt/kept") : "gone";
            const std::string others = exists(top + "/d/gone") ? "left" : "gone";
            return walked + " " + inside + " " + others;
        },
        {.privateMounts = true, .setup = [&] {
             if (mount("tmpfs", (top + "/d/mnt").c_str(), "tmpfs", 0, "size=64k") != 0) return std::string("no tmpfs");
             writeFile(top + "/d/mnt/kept", "kept");
             return std::string();
         }});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "-1 kept gone");
}

// A bind mount of the same file system has its device number: it is a
// mount all the same, never entered, and what it shows stays.
TEST(EntryRemoveWalk, NeverEntersABindMount)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounts need root";
    hvxtest::TempDir t;
    const std::string top = t / "top", source = t / "source";
    mkdir(top.c_str(), 0755);
    mkdir((top + "/mnt").c_str(), 0755);
    writeFile(top + "/gone", "x");
    mkdir(source.c_str(), 0755);
    writeFile(source + "/kept", "kept");
    auto r = hvxtest::runInChild(
        [&] {
            const std::string walked = std::to_string(QLIBCEntryRemove(top.c_str()));
            const std::string kept = exists(source + "/kept") ? readFile(source + "/kept") : "gone";
            return walked + " " + kept + " " + (exists(top + "/gone") ? "left" : "gone");
        },
        {.privateMounts = true, .setup = [&] {
             if (mount(source.c_str(), (top + "/mnt").c_str(), nullptr, MS_BIND, nullptr) != 0) return std::string("no bind");
             return std::string();
         }});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "-1 kept gone");
}

// "." and ".." name the directory itself and its parent: refused, nothing
// in either touched.
TEST(EntryRemoveWalk, RefusesTheDirectoryItselfAndItsParent)
{
    hvxtest::TempDir t;
    const std::string dir = t / "dir";
    mkdir(dir.c_str(), 0755);
    writeFile(dir + "/kept", "kept");
    writeFile(t / "beside", "beside");
    qlibc::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(fd);
    for (const char *name : {".", "..", "./", "sub/.."}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(QLIBCEntryRemoveAt(fd.get(), name), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(QLIBCEntryDiscardAt(fd.get(), name, fd.get()), -1);
    }
    EXPECT_EQ(listDir(dir), std::vector<std::string>{"kept"});
    EXPECT_EQ(readFile(t / "beside"), "beside");
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Another user's process that keeps changing its own tree while root
// removes it: files and directories added through descriptors it holds (so
// no path of root's keeps it out), a subdirectory exchanged with a link to
// outside. It acts as that user from a descriptor it was given, below
// whatever directories the checkout lies in.
class Changer {
public:
    explicit Changer(const std::string &top, const std::string &outside)
    {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
            int sub = openat(fd, "sub", O_RDONLY | O_DIRECTORY);
            if (fd < 0 || sub < 0 || setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 ||
                setresuid(kUser, kUser, kUser) != 0)
                _exit(1);
            bool told = false;
            for (unsigned i = 0;; ++i) {
                const std::string n = "n" + std::to_string(i % 64);
                bool acted = false;
                int f = openat(fd, n.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644);
                if (f >= 0) acted = true, close(f);
                if (mkdirat(sub, n.c_str(), 0777) == 0) acted = true;
                symlinkat(outside.c_str(), fd, "link");
                if (renameat2(fd, "sub", fd, "link", RENAME_EXCHANGE) == 0) acted = true;
                if (acted && !told) told = write(ready[1], "a", 1) == 1;
            }
        }
        close(ready[1]);
        char c;
        acted_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~Changer() { stop(); }
    void stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool acted() const { return acted_; }

private:
    pid_t pid_ = -1;
    bool acted_ = false;
};

TEST(EntryRemoveWalk, AUserChangingTheirTreeCannotMakeItFail)
{
    if (geteuid() != 0) GTEST_SKIP() << "another user's entries need root to make";
    for (bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "moved out of the way first" : "removed in place");
        hvxtest::TempDir t;
        const Outside o(t);
        const std::string parent = t / "parent", top = parent + "/theirs", trash = t / "trash";
        ASSERT_EQ(mkdir(parent.c_str(), 0777), 0);
        ASSERT_EQ(chmod(parent.c_str(), 0777), 0);
        ASSERT_EQ(mkdir(trash.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((top + "/sub").c_str(), 0755), 0);
        deepChain(top + "/sub", 20);
        for (const char *p : {"", "/sub"}) ASSERT_EQ(chown((top + p).c_str(), kUser, kUser), 0);
        Changer changer(top, o.dir + "/tree");
        ASSERT_TRUE(changer.acted());
        if (discard) {
            qlibc::UniqueFd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY));
            qlibc::UniqueFd into(open(trash.c_str(), O_RDONLY | O_DIRECTORY));
            EXPECT_EQ(QLIBCEntryDiscardAt(dir.get(), "theirs", into.get()), 0);
            // Clear at once, however long the user keeps at it.
            EXPECT_FALSE(exists(top));
            changer.stop();
            EXPECT_EQ(listDir(trash), std::vector<std::string>{});
        } else {
            EXPECT_EQ(QLIBCEntryRemove(top.c_str()), 0);
            changer.stop();
            EXPECT_FALSE(exists(top));
        }
        EXPECT_EQ(listDir(parent), std::vector<std::string>{});
        o.expectKept();
    }
}

// A part that cannot be removed stays out of the way under a temporary name
// in the directory it was moved into: the name itself is clear.
TEST(EntryDiscard, WhatResistsStaysOutOfTheWay)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounts need root";
    hvxtest::TempDir t;
    const std::string top = t / "top", trash = t / "trash";
    mkdir(trash.c_str(), 0700);
    mkdir(top.c_str(), 0755);
    writeFile(top + "/gone", "x");
    mkdir((top + "/mnt").c_str(), 0755);
    auto r = hvxtest::runInChild(
        [&] {
            qlibc::UniqueFd dir(open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
            qlibc::UniqueFd into(open(trash.c_str(), O_RDONLY | O_DIRECTORY));
            std::string out = std::to_string(QLIBCEntryDiscardAt(dir.get(), "top", into.get()));
            out += exists(top) ? " there" : " clear";
            const std::vector<std::string> left = listDir(trash);
            out += " " + std::to_string(left.size());
            if (left.size() == 1) out += " " + left[0].substr(0, 5) + " " + readFile(trash + "/" + left[0] + "/mnt/kept");
            umount((trash + "/" + (left.empty() ? "" : left[0]) + "/mnt").c_str());
            return out;
        },
        {.privateMounts = true, .setup = [&] {
             if (mount("tmpfs", (top + "/mnt").c_str(), "tmpfs", 0, "size=64k") != 0) return std::string("no tmpfs");
             writeFile(top + "/mnt/kept", "kept");
             return std::string();
         }});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "0 clear 1 .top. kept");
    hvxtest::TempDir empty;
    qlibc::UniqueFd dir(open(empty.path().c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(QLIBCEntryDiscardAt(dir.get(), "none", dir.get()), 0);
    EXPECT_EQ(QLIBCEntryDiscardAt(dir.get(), "", dir.get()), -1);
}

// A new directory of ours under a temporary name, handed back open: the one
// reached through the descriptor is the one made, whatever is done to the
// name afterwards.
TEST(DirCreateTempAt, HeldOpenAndOurs)
{
    hvxtest::TempDir t;
    qlibc::UniqueFd dir(open(t.path().c_str(), O_RDONLY | O_DIRECTORY));
    char szTemp[NAME_MAX + 1];
    qlibc::UniqueFd made(QLIBCDirCreateTempAt(dir.get(), "kovap@yload", 0777, szTemp, sizeof szTemp));
    ASSERT_TRUE(made);
    EXPECT_EQ(std::string(szTemp).rfind(".kovap@yload.", 0), 0u);
    struct stat st;
    ASSERT_EQ(fstat(made.get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    EXPECT_TRUE(QLIBCEntryIsOwn(&st));
    ASSERT_EQ(renameat(dir.get(), szTemp, dir.get(), "elsewhere"), 0);
    qlibc::UniqueFd f(openat(made.get(), "inside", O_WRONLY | O_CREAT, 0600));
    EXPECT_TRUE(f);
    EXPECT_TRUE(exists(t / "elsewhere/inside"));
    char szSmall[4];
    EXPECT_EQ(QLIBCDirCreateTempAt(dir.get(), "kovap@yload", 0700, szSmall, sizeof szSmall), -1);
    EXPECT_EQ(listDir(t.path()), std::vector<std::string>{"elsewhere"});
}

}  // namespace
