#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "temp_dir.h"
#include "updater_replace_file.h"
#include "updater_shell.h"

namespace {

// Each copy command gets the source and the temporary file as its two last
// words; whatever it does, the target ends old or new, never anything else,
// and no temporary file stays.
TEST(ReplaceFile, TargetEndsOldOrNewAndNothingElseStays)
{
    struct Case {
        const char *name;
        const char *copy;
        int exitStatus;  // of the result, read as system()'s wait status
        bool replaced;
        bool staleTemp = false;      // a temporary file an earlier run left
        bool sourceIsDir = false;    // the source is a directory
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
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        const std::string source = dir / "new", target = dir / "target", temp = dir / ".target.tmp";
        if (c.sourceIsDir) {
            ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
            hvxtest::writeFile(source + "/inside", "x");
        } else {
            hvxtest::writeFile(source, "the new content");
        }
        if (!c.targetAbsent) hvxtest::writeFile(target, "old");
        if (c.staleTemp) hvxtest::writeFile(temp, "left by a run that was killed");

        int rc = UPDTReplaceFile(c.copy, source.c_str(), target.c_str());
        EXPECT_EQ(UPDTShellExitStatus(rc), c.exitStatus);
        struct stat st;
        EXPECT_NE(lstat(temp.c_str(), &st), 0) << "the temporary file stayed";
        if (c.replaced)
            EXPECT_EQ(hvxtest::readFile(target), "the new content");
        else
            EXPECT_EQ(hvxtest::readFile(target), "old");
    }
}

// "cp -a" keeps the source's mode and time on the file that takes the
// target's place.
TEST(ReplaceFile, CopyAttributesReachTheTarget)
{
    hvxtest::TempDir dir;
    const std::string source = dir / "new", target = dir / "target";
    hvxtest::writeFile(source, "new");
    ASSERT_EQ(chmod(source.c_str(), 0600), 0);
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    hvxtest::writeFile(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);

    ASSERT_EQ(UPDTReplaceFile("cp -af", source.c_str(), target.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

// A directory where the target is: refused before anything is copied, and
// the directory stays as it was.
TEST(ReplaceFile, DirectoryInTheTargetsPlace)
{
    hvxtest::TempDir dir;
    const std::string source = dir / "new", target = dir / "target", marker = dir / "copied";
    hvxtest::writeFile(source, "new");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    hvxtest::writeFile(target + "/keep", "kept");
    const std::string copy = "touch " + marker + "; cp -af";

    EXPECT_EQ(UPDTReplaceFile(copy.c_str(), source.c_str(), target.c_str()), UPDT_REPLACE_FAILED);
    EXPECT_EQ(hvxtest::readFile(target + "/keep"), "kept");
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the copy ran";
}

// Two files staged together: when the second copy fails, the first is not
// put in place either.
TEST(ReplaceFile, StagedCopiesTakeTheirPlacesTogether)
{
    for (bool secondFails : {false, true}) {
        SCOPED_TRACE(secondFails ? "second copy fails" : "both copies whole");
        hvxtest::TempDir dir;
        const std::string a = dir / "a", b = dir / "b", source = dir / "new";
        hvxtest::writeFile(a, "old a");
        hvxtest::writeFile(b, "old b");
        hvxtest::writeFile(source, "new");
        {
            UPDTReplacement first(a), second(b);
            ASSERT_EQ(first.StageShell("cp -af", source.c_str()), 0);
            int rc = second.StageShell(secondFails ? "false" : "cp -af", source.c_str());
            if (rc == 0) {
                EXPECT_TRUE(first.Commit());
                EXPECT_TRUE(second.Commit());
            }
        }
        EXPECT_EQ(hvxtest::readFile(a), secondFails ? "old a" : "new");
        EXPECT_EQ(hvxtest::readFile(b), secondFails ? "old b" : "new");
        EXPECT_EQ(hvxtest::listDir(dir.path()).size(), 3u);
    }
}

}  // namespace
