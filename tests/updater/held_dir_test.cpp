#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/file_copy.h"
#include "base/held_dir.h"
#include "qlibc_fd.h"
#include "temp_dir.h"

namespace {

ino_t inodeOf(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A new directory of ours takes the name whatever stood there, and the
// descriptor is the directory made, with the mode asked for.
TEST(HeldDir, MadeOverWhateverStoodThere)
{
    struct Case {
        const char *name;
        void (*arrange)(const hvxtest::TempDir &);
    } cases[] = {
        {"nothing", [](const hvxtest::TempDir &) {}},
        {"a file", [](const hvxtest::TempDir &d) { hvxtest::writeFile(d / "held", "x"); }},
        {"a link to another directory",
         [](const hvxtest::TempDir &d) {
             mkdir((d / "elsewhere").c_str(), 0755);
             symlink((d / "elsewhere").c_str(), (d / "held").c_str());
         }},
        {"an earlier directory with files",
         [](const hvxtest::TempDir &d) {
             mkdir((d / "held").c_str(), 0755);
             hvxtest::writeFile(d / "held/zImage", "earlier");
         }},
        {"a directory others may write",
         [](const hvxtest::TempDir &d) {
             mkdir((d / "held").c_str(), 0777);
             chmod((d / "held").c_str(), 0777);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir d;
        c.arrange(d);
        qlibc::UniqueFd fd(UPDTHeldDirMake((d / "held").c_str(), 0700));
        ASSERT_TRUE(fd);
        struct stat st;
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_ino, inodeOf(d / "held"));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(UPDTHeldDirIsOwn(fd.get()));
        EXPECT_EQ(hvxtest::listDir(d / "held"), std::vector<std::string>{});
        // Nothing beside it: no temporary stays, no other name was made.
        std::vector<std::string> names = hvxtest::listDir(d.path());
        std::erase(names, "elsewhere");
        EXPECT_EQ(names, std::vector<std::string>{"held"});
        if (hvxtest::exists(d / "elsewhere")) {
            EXPECT_EQ(hvxtest::listDir(d / "elsewhere"), std::vector<std::string>{});
        }
    }
}

// Moved away from its name, the directory is still the one written through
// its descriptor, found again beside the name by its inode, and removed
// without touching what now stands at the name.
TEST(HeldDir, RenamedAwayStaysTheOneHeld)
{
    hvxtest::TempDir d;
    const std::string held = d / "held", moved = d / "moved";
    qlibc::UniqueFd fd(UPDTHeldDirMake(held.c_str(), 0755));
    ASSERT_TRUE(fd);
    const ino_t ino = inodeOf(held);
    ASSERT_EQ(rename(held.c_str(), moved.c_str()), 0);
    mkdir(held.c_str(), 0777);
    chmod(held.c_str(), 0777);
    hvxtest::writeFile(d / "source", "saved bytes");

    qlibc::UniqueFd source(open((d / "source").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(UPDTFileCopyInto(source.get(), fd.get(), "zImage", 0644));
    EXPECT_EQ(hvxtest::readFile(moved + "/zImage"), "saved bytes");
    EXPECT_EQ(hvxtest::listDir(held), std::vector<std::string>{});

    qlibc::UniqueFd found(UPDTHeldDirFind(held.c_str(), UPDTHeldDirInode(ino)));
    ASSERT_TRUE(found);
    struct stat st;
    ASSERT_EQ(fstat(found.get(), &st), 0);
    EXPECT_EQ(st.st_ino, ino);
    EXPECT_FALSE(qlibc::UniqueFd(UPDTHeldDirFind(held.c_str(), UPDTHeldDirInode(ino + 100000))));

    EXPECT_TRUE(UPDTHeldDirRemove(fd.get(), held.c_str()));
    EXPECT_EQ(hvxtest::listDir(moved), std::vector<std::string>{});
    EXPECT_TRUE(hvxtest::exists(held)) << "what stood at the name is not the directory held";
}

}  // namespace
