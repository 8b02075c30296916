// Whose entries the libraries believe, and how one of ours takes a name that
// another user may have taken first, or keeps taking while we make ours.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qlibc_entry.h"
#include "qlibc_fd.h"
#include "eventually.h"
#include "temp_dir.h"

namespace {

using hvxtest::listDir;
using hvxtest::readFile;
using hvxtest::writeFile;

constexpr uid_t kOtherUser = 1000;

// What stands at a name before the call; "outside" holds the file that a
// link or a second name leads to.
struct Planted {
    const char *name;
    std::function<void(const std::string &path, const std::string &outside)> make;
};

void chownNoFollow(const std::string &path)
{
    ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}

const std::vector<Planted> &plantedEntries()
{
    static const std::vector<Planted> all = {
        {"nothing", [](const std::string &, const std::string &) {}},
        {"a file of ours", [](const std::string &p, const std::string &) { writeFile(p, "ours"); }},
        {"another user's file",
         [](const std::string &p, const std::string &) {
             writeFile(p, "planted");
             chownNoFollow(p);
         }},
        {"a second name of a file outside",
         [](const std::string &p, const std::string &o) { ASSERT_EQ(link((o + "/file").c_str(), p.c_str()), 0); }},
        {"a link to a file outside",
         [](const std::string &p, const std::string &o) {
             ASSERT_EQ(symlink((o + "/file").c_str(), p.c_str()), 0);
             chownNoFollow(p);
         }},
        {"a link to the directory outside",
         [](const std::string &p, const std::string &o) { ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0); }},
        {"a dangling link",
         [](const std::string &p, const std::string &o) { ASSERT_EQ(symlink((o + "/new").c_str(), p.c_str()), 0); }},
        {"a fifo", [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
        {"a directory of ours",
         [](const std::string &p, const std::string &) {
             ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
             writeFile(p + "/inside", "x");
         }},
        {"a directory others may write",
         [](const std::string &p, const std::string &) {
             ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
             ASSERT_EQ(chmod(p.c_str(), 0777), 0);
         }},
        {"another user's directory with a link inside",
         [](const std::string &p, const std::string &o) {
             ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
             ASSERT_EQ(symlink((o + "/file").c_str(), (p + "/zImage").c_str()), 0);
             chownNoFollow(p);
         }},
    };
    return all;
}

struct Scene {
    hvxtest::TempDir dir;
    std::string outside = dir / "outside";
    std::string path = dir / "name";
    explicit Scene(const Planted &p)
    {
        EXPECT_EQ(mkdir(outside.c_str(), 0755), 0);
        writeFile(outside + "/file", "outside");
        p.make(path, outside);
    }
    // Nothing outside changed, and beside the name nothing is left.
    void expectOutsideKept()
    {
        EXPECT_EQ(listDir(outside), std::vector<std::string>{"file"});
        EXPECT_EQ(readFile(outside + "/file"), "outside");
        struct stat st;
        ASSERT_EQ(stat((outside + "/file").c_str(), &st), 0);
        EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"name", "outside"}));
    }
};

TEST(EntryOwn, MarkersAreBelievedOnlyAsOurRegularFiles)
{
    if (geteuid() != 0) GTEST_SKIP() << "another user's entries need root to make";
    const std::vector<std::string> believed = {"a file of ours"};
    for (const Planted &p : plantedEntries()) {
        SCOPED_TRACE(p.name);
        Scene s(p);
        bool own = std::find(believed.begin(), believed.end(), p.name) != believed.end();
        EXPECT_EQ(QLIBCFileIsOwn(s.path.c_str()), own ? 1 : 0);
    }
    EXPECT_EQ(QLIBCFileIsOwn(nullptr), 0);
    EXPECT_EQ(QLIBCEntryIsOwn(nullptr), 0);
}

// The file at the name afterwards is the one returned, empty, ours, with the
// mode as open(2) gives it; what stood there is gone, nothing it led to
// changed.
TEST(EntryCreateNew, OurFileTakesTheNameWhateverStoodThere)
{
    if (geteuid() != 0) GTEST_SKIP() << "another user's entries need root to make";
    const mode_t mask = [] { mode_t m = umask(0); umask(m); return m; }();
    for (const Planted &p : plantedEntries()) {
        SCOPED_TRACE(p.name);
        Scene s(p);
        qlibc::UniqueFd fd(QLIBCFileCreateNew(s.path.c_str(), 0640));
        ASSERT_TRUE(fd) << strerror(errno);
        struct stat named, opened;
        ASSERT_EQ(lstat(s.path.c_str(), &named), 0);
        ASSERT_EQ(fstat(fd.get(), &opened), 0);
        EXPECT_EQ(named.st_ino, opened.st_ino);
        EXPECT_TRUE(S_ISREG(named.st_mode));
        EXPECT_EQ(QLIBCEntryIsOwn(&named), 1);
        EXPECT_EQ(named.st_size, 0);
        EXPECT_EQ(named.st_mode & 0777, 0640 & ~mask);
        EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_ACCMODE, O_RDWR);
        s.expectOutsideKept();
    }
    errno = 0;
    EXPECT_EQ(QLIBCFileCreateNew("/nonexistent-dir-of-the-test/name", 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(QLIBCFileCreateNew(nullptr, 0600), -1);
}

// A directory of ours stays as it is; anything else gives way to a new,
// empty one that no one else may write.
TEST(EntryCreateNew, DirectoryOfOursStaysAnythingElseGivesWay)
{
    if (geteuid() != 0) GTEST_SKIP() << "another user's entries need root to make";
    for (const Planted &p : plantedEntries()) {
        SCOPED_TRACE(p.name);
        Scene s(p);
        struct stat before {};
        lstat(s.path.c_str(), &before);
        const bool kept = std::string(p.name) == "a directory of ours";
        ASSERT_EQ(QLIBCDirMakeOwn(s.path.c_str(), 0777), 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(lstat(s.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(QLIBCEntryIsOwn(&st), 1);
        EXPECT_EQ(st.st_ino == before.st_ino, kept);
        EXPECT_EQ(listDir(s.path), kept ? std::vector<std::string>{"inside"} : std::vector<std::string>{});
        s.expectOutsideKept();
    }
    EXPECT_EQ(QLIBCDirMakeOwn("/nonexistent-dir-of-the-test/name", 0755), -1);
}

// A marker of ours stays with what it holds; anything else is replaced.
TEST(EntryCreateNew, MarkerOfOursStaysAnythingElseIsReplaced)
{
    if (geteuid() != 0) GTEST_SKIP() << "another user's entries need root to make";
    for (const Planted &p : plantedEntries()) {
        SCOPED_TRACE(p.name);
        Scene s(p);
        const bool kept = std::string(p.name) == "a file of ours";
        ASSERT_EQ(QLIBCMarkerSet(s.path.c_str()), 0);
        EXPECT_EQ(QLIBCFileIsOwn(s.path.c_str()), 1);
        EXPECT_EQ(readFile(s.path), kept ? "ours" : "");
        s.expectOutsideKept();
    }
}

// Another user keeps planting at the name while we make ours, as fast as a
// loop can: a directory, a link, a file, in turn. Every call lands our own
// entry all the same. A round starts only once the planter has taken the
// freed name again, so each of them meets the planter's entry and a planter
// still at work, however the threads are scheduled.
class Planter {
public:
    Planter(const std::string &path, const std::string &outside)
        : thread_([this, path, outside] {
              for (unsigned i = 0; !stop_; ++i) {
                  int rc = i % 3 == 0   ? mkdir(path.c_str(), 0777)
                           : i % 3 == 1 ? symlink(outside.c_str(), path.c_str())
                                        : open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                  if (rc >= 0) ++planted_;
                  if (i % 3 == 2 && rc >= 0) close(rc);
              }
          })
    {
    }
    ~Planter()
    {
        stop_ = true;
        thread_.join();
    }
    unsigned long planted() const { return planted_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> planted_{0};
    std::thread thread_;
};

TEST(EntryCreateNew, LandsAgainstAPlanterThatKeepsPlanting)
{
    hvxtest::TempDir dir;
    const std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    writeFile(outside + "/file", "outside");
    for (bool bDir : {false, true}) {
        SCOPED_TRACE(bDir ? "a directory made" : "a file made");
        const std::string path = dir / (bDir ? "dir" : "file");
        int failures = 0;
        {
            Planter planter(path, outside);
            unsigned long before = 0;
            for (int round = 0; round < 40; ++round) {
                ASSERT_TRUE(hvxtest::eventually([&] { return planter.planted() > before; }, std::chrono::seconds(30)))
                    << "the planter never got the name before round " << round;
                struct stat st;
                if (bDir) {
                    if (QLIBCDirMakeOwn(path.c_str(), 0755) != 0 || lstat(path.c_str(), &st) != 0 ||
                        !S_ISDIR(st.st_mode) || !QLIBCEntryIsOwn(&st))
                        ++failures;
                } else {
                    qlibc::UniqueFd fd(QLIBCFileCreateNew(path.c_str(), 0600));
                    struct stat opened;
                    if (!fd || fstat(fd.get(), &opened) != 0 || lstat(path.c_str(), &st) != 0 ||
                        st.st_ino != opened.st_ino || !S_ISREG(st.st_mode))
                        ++failures;
                }
                // While our entry holds the name the planter takes nothing:
                // a count above this one is a plant after the removal.
                before = planter.planted();
                // The name is free again for the planter.
                QLIBCEntryRemove(path.c_str());
            }
        }
        EXPECT_EQ(failures, 0);
        QLIBCEntryRemove(path.c_str());
    }
    EXPECT_EQ(listDir(outside), std::vector<std::string>{"file"});
    EXPECT_EQ(readFile(outside + "/file"), "outside");
}

}  // namespace
