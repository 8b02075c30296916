/*
 * Checks SystemPatchFileGet, which lists the regular files of a directory into fixed-size name
 * slots, leaving out six names (hda1.tgz, indexdb.txz, kovahdpack_img.txz, checksum.kova,
 * Korvanta.sig, RedBoot.msys), and sets a count of the names written. Each test makes a scratch
 * directory with TempDir, calls the function and compares the sorted names. It also checks the
 * result code: -7 when the slots run out or a name does not fit, -1 for bad arguments, -5 for a
 * missing directory. SyslogCapture records the LOG_ERR message of each failure. One test mounts an
 * ext2 image in a forked child's private mount namespace.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "child_run.h"
#include "syslog_capture.h"
#include "system_patch_file.h"
#include "temp_dir.h"

namespace {

using hvxtest::TempDir;
using hvxtest::writeFile;

using Slots = char[32][SYSTEM_PATCH_FILE_SLOT];

// Only the first count slots are read, as strings. A negative count, such as the -1 left when a
// call fails early, reads none. Sorting makes the result independent of directory order.
std::vector<std::string> Names(const Slots &slots, int32_t count)
{
    std::vector<std::string> names(slots, slots + std::max(count, 0));
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SystemPatchFileGet, OnlyRegularFilesOutsideTheSixNames)
{
    TempDir dir;
    for (const char *name : {"hda1.tgz", "indexdb.txz", "kovahdpack_img.txz", "checksum.kova", "Korvanta.sig",
                             "RedBoot.msys", "zImage", "rd.gz", "updater", "hda1.tgz.bak"})
        writeFile(dir / name, "x");
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    writeFile(dir / "sub/inner", "x");
    ASSERT_EQ(symlink("zImage", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    // The cases below imply a 64-byte slot: 2048 bytes give 32 slots, 127 give one, 63 give none.
    // So 63 characters plus the NUL is the longest name that fits.
    std::string max(63, 'm');  // the longest name a slot holds
    writeFile(dir / max, "x");

    Slots slots = {};
    int32_t count = -1;
    ASSERT_EQ(SystemPatchFileGet(dir.path().c_str(), slots, sizeof slots, &count), 0);
    EXPECT_EQ(Names(slots, count), (std::vector<std::string>{"hda1.tgz.bak", max, "rd.gz", "updater", "zImage"}));
}

TEST(SystemPatchFileGet, SlotsRunOut)
{
    struct Case {
        const char *name;
        int files;
        int32_t cbSlots;
        int result;
        int32_t count;
    } cases[] = {
        {"32 files in 32 slots", 32, 2048, 0, 32},
        {"33 files in 32 slots", 33, 2048, -7, 32},
        {"no file", 0, 2048, 0, 0},
        {"part of a slot is no slot", 2, 127, -7, 1},
        {"less than one slot", 1, 63, -7, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (int i = 0; i < c.files; ++i) writeFile(dir / ("f" + std::to_string(i)), "");
        hvxtest::SyslogCapture log;
        // The buffer is larger than any cbSlots tried and is filled with 0x7f, so a byte written
        // past the allowed slots shows up in the check below.
        std::vector<char> buf(4096, '\x7f');
        auto *slots = reinterpret_cast<char(*)[SYSTEM_PATCH_FILE_SLOT]>(buf.data());
        int32_t count = -1;
        EXPECT_EQ(SystemPatchFileGet(dir.path().c_str(), slots, c.cbSlots, &count), c.result);
        EXPECT_EQ(count, c.count);
        std::set<std::string> seen;
        // The set holds distinct names, so its size equals count only if no file was listed twice.
        for (int32_t i = 0; i < count; ++i) seen.insert(slots[i]);
        EXPECT_EQ(seen.size(), static_cast<size_t>(c.count));
        // Nothing written past the slots the size allows.
        EXPECT_TRUE(std::all_of(buf.begin() + c.cbSlots / SYSTEM_PATCH_FILE_SLOT * SYSTEM_PATCH_FILE_SLOT,
                                buf.end(), [](char ch) { return ch == '\x7f'; }));
        std::vector<std::string> expect;
        // Only the cases that run out of space expect this one log message; the others expect an
        // empty log.
        if (c.result == -7) expect.push_back("not enough space for rgszPathInfo[][]");
        EXPECT_EQ(log.messages(), expect);
    }
}

// Cut to 63 characters, the name would be that of a file that does not exist.
TEST(SystemPatchFileGet, NameLongerThanASlotFails)
{
    TempDir dir;
    writeFile(dir / std::string(64, 'n'), "x");
    hvxtest::SyslogCapture log;
    Slots slots = {};
    int32_t count = -1;
    EXPECT_EQ(SystemPatchFileGet(dir.path().c_str(), slots, sizeof slots, &count), -7);
    // The overlong name is the directory's only file, so nothing is listed before the call fails.
    EXPECT_EQ(count, 0);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].priority, LOG_ERR);
}

TEST(SystemPatchFileGet, BadArgumentsAndMissingDirectory)
{
    TempDir dir;
    Slots slots = {};
    int32_t count = 99;
    struct Case {
        const char *name;
        const char *dir;
        bool withSlots;
        int32_t cbSlots;
        bool withCount;
        int result;
        std::string message;
    } cases[] = {
        {"null directory", nullptr, true, 2048, true, -1, "parameter cannot be NULL"},
        {"null slots", dir.path().c_str(), false, 2048, true, -1, "parameter cannot be NULL"},
        {"null count", dir.path().c_str(), true, 2048, false, -1, "parameter cannot be NULL"},
        {"size 0", dir.path().c_str(), true, 0, true, -1, "parameter cannot be NULL"},
        {"negative size", dir.path().c_str(), true, -64, true, -1, "parameter cannot be NULL"},
        {"missing directory", "/nonexistent-hvx/patch", true, 2048, true, -5,
         "failed to open /nonexistent-hvx/patch directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::SyslogCapture log;
        EXPECT_EQ(SystemPatchFileGet(c.dir, c.withSlots ? slots : nullptr, c.cbSlots, c.withCount ? &count : nullptr),
                  c.result);
        // An argument error or a missing directory leaves count unchanged, so 99 survives every
        // case.
        EXPECT_EQ(count, 99);  // untouched
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].priority, LOG_ERR);
        EXPECT_EQ(log.messages()[0], c.message);
    }
}

// An ext2 file system without the file-type feature reports no entry types in
// its listing; the regular files must be found all the same. Mounted through a
// loop device in a private mount namespace of a child.
TEST(SystemPatchFileGet, ListingWithoutEntryTypes)
{
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    writeFile(dir / "src/zImage", "x");
    writeFile(dir / "src/checksum.kova", "x");
    ASSERT_EQ(mkdir((dir / "src/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("zImage", (dir / "src/link").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    // -O ^filetype builds the file system without the file-type feature, -d fills it from src, and
    // 1024 is its size in blocks.
    std::string mkfs = "mke2fs -q -t ext2 -O ^filetype -d '" + (dir / "src") + "' '" + (dir / "img") + "' 1024 >/dev/null";
    ASSERT_EQ(system(mkfs.c_str()), 0);

    std::string mnt = dir / "mnt";
    // This runs as the child's setup before list, so the loop mount exists only inside the child's
    // private namespace.
    auto mountImage = [&]() -> std::string {
        std::string mountCmd = "mount -o loop,ro '" + (dir / "img") + "' '" + mnt + "'";
        return system(mountCmd.c_str()) == 0 ? "" : "loop mount failed";
    };
    auto list = [&] {
        // The premise: the listing really leaves the types out.
        int unknown = 0;
        if (DIR *d = opendir(mnt.c_str())) {
            while (struct dirent *de = readdir(d)) unknown += de->d_type == DT_UNKNOWN;
            closedir(d);
        }
        Slots slots = {};
        int32_t count = -1;
        int rc = SystemPatchFileGet(mnt.c_str(), slots, sizeof slots, &count);
        std::string out = "unknown=" + std::to_string(unknown > 0) + " rc=" + std::to_string(rc);
        for (const auto &name : Names(slots, count)) out += " " + name;
        umount(mnt.c_str());
        return out;
    };
    std::string out = hvxtest::runInChild(list, {.privateMounts = true, .setup = mountImage}).out;
    // checksum.kova is one of the left-out names, and sub and link are not regular files, so only
    // zImage remains.
    EXPECT_EQ(out, "unknown=1 rc=0 zImage");
}

}  // namespace
