// Races and read errors that a test cannot bring about from outside,
// injected by calls of this binary that stand in for the C library's own
// while a test arms them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "patch_checksum.h"
#include "qlibc_err.h"
#include "syslog_capture.h"
#include "system_patch_file.h"
#include "temp_dir.h"

namespace {

// After the status of this path is taken, this file is moved over it.
std::string gSwapPath, gSwapWith;
// readdir fails (EIO) once it has handed out this many entries; -1: never.
int gReaddirFailAfter = -1;

}  // namespace

extern "C" int lstat(const char *path, struct stat *st)
{
    int rc = fstatat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW);
    if (!gSwapPath.empty() && gSwapPath == path) {
        gSwapPath.clear();
        if (rename(gSwapWith.c_str(), path) != 0) abort();
    }
    return rc;
}

extern "C" struct dirent *readdir(DIR *dir)
{
    using Fn = struct dirent *(*)(DIR *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "readdir"));
    if (gReaddirFailAfter == 0) {
        errno = EIO;
        return nullptr;
    }
    if (gReaddirFailAfter > 0) --gReaddirFailAfter;
    return real(dir);
}

namespace {

// The sample must come from the file whose status was taken: one moved
// into its place in between is refused, even with the same size.
TEST(PatchChecksumSampleGet, FileSwappedAfterItsStatusIsRefused)
{
    struct Case {
        const char *name;
        bool swap;
        int32_t result;
        int64_t sum;
    } cases[] = {
        {"the file itself", false, 0, '5' + '6' + '7' + '8'},
        {"another file of the same size moved in", true, QLIBC_ERR_OPEN_FAILED, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        std::string path = dir / "ten";
        hvxtest::writeFile(path, "0123456789");
        hvxtest::writeFile(dir / "other", "zzzzzzzzzz");
        if (c.swap) {
            gSwapPath = path;
            gSwapWith = dir / "other";
        }
        int64_t offset = 15, sum = 0, size = 0;  // size plus offset: offset 5
        EXPECT_EQ(PatchChecksumSampleGet(path.c_str(), &offset, &sum, &size), c.result);
        EXPECT_TRUE(gSwapPath.empty()) << "the status was never taken";
        gSwapPath.clear();
        if (c.result == 0) {
            EXPECT_EQ(sum, c.sum);
        }
    }
}

// A listing cut short by a read error is not the patch's list, wherever the
// error comes.
TEST(SystemPatchFileGet, ReadErrorPartWayFails)
{
    hvxtest::TempDir dir;
    for (const char *name : {"a", "b", "c", "d"}) hvxtest::writeFile(dir / name, "x");
    struct Case {
        const char *name;
        int failAfter;
        int result;
    } cases[] = {
        {"no error", -1, 0},
        {"at the first entry", 0, -5},
        {"part-way", 3, -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char slots[16][SYSTEM_PATCH_FILE_SLOT] = {};
        int32_t count = -1;
        hvxtest::SyslogCapture log;
        gReaddirFailAfter = c.failAfter;
        int result = SystemPatchFileGet(dir.path().c_str(), slots, sizeof slots, &count);
        gReaddirFailAfter = -1;
        EXPECT_EQ(result, c.result);
        std::vector<std::string> messages;
        for (const auto &r : log.records()) messages.push_back(hvxtest::stripSourcePrefix(r.text));
        if (c.result == 0) {
            EXPECT_EQ(count, 4);
            EXPECT_TRUE(messages.empty());
        } else {
            EXPECT_EQ(messages, std::vector<std::string>{"failed to open " + dir.path() + " directory"});
        }
    }
}

}  // namespace
