// The record of one run's image backup: what it saved, byte for byte, and
// what the rollback may therefore put back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "qlibc_fd.h"
#include "temp_dir.h"
#include "boot/image_backup_record.h"

namespace {

using hvxtest::readFile;
using hvxtest::writeFile;

// A backup directory of ours made for run 7, with the saved zImage and
// rd.gz, and its record written.
struct Backup {
    hvxtest::TempDir top;
    std::string dir = top / "kovab@ckup";
    Backup()
    {
        writeFile(top / "zImage", "abc");
        writeFile(top / "rd.gz", std::string(70000, 'r'));
        UPDTBootBackupRecord record;
        EXPECT_TRUE(record.Make(dir, "7"));
        for (const char *name : {"zImage", "rd.gz"}) {
            qlibc::UniqueFd fd(open((top / name).c_str(), O_RDONLY));
            EXPECT_TRUE(record.Save(name, fd.get(), 0644)) << name;
            EXPECT_FALSE(record.Save(name, fd.get(), 0644)) << name << " saved twice";
        }
        EXPECT_TRUE(record.Write());
    }
};

bool unchanged(const UPDTBootBackupRecord &record, const std::string &name)
{
    return static_cast<bool>(record.OpenUnchanged(name));
}

TEST(BootBackupRecord, DigestAndSizeOfEachSavedFile)
{
    Backup b;
    // SHA-256 as the standard gives it, for one block and for many.
    EXPECT_EQ(readFile(b.dir + "/.record"),
              "kovaupdate journal 1\nkind backup\n"
              "run 7\n"
              "saved ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad 3 zImage\n"
              "saved 375abb1489500b270d950ebbc3b2c3d9cfcacfdd8ea334a907be4b5d144a03ba 70000 rd.gz\n"
              "end\n");
    UPDTBootBackupRecord record;
    ASSERT_TRUE(record.Read(b.dir));
    EXPECT_TRUE(record.Saved("zImage"));
    EXPECT_TRUE(record.Saved("rd.gz"));
    EXPECT_FALSE(record.Saved("vendor"));
    EXPECT_FALSE(record.Saved("Image"));  // a name is matched whole
    EXPECT_TRUE(unchanged(record, "zImage"));
    EXPECT_TRUE(unchanged(record, "rd.gz"));
    EXPECT_FALSE(unchanged(record, "vendor"));
    EXPECT_EQ(readFile(b.dir + "/zImage"), "abc");
}

// A later run finds the backup of the run its flash record names, also
// where another user moved it beside its name; never another run's.
TEST(BootBackupRecord, FoundByTheRunItsRecordNames)
{
    Backup b;
    UPDTBootBackupRecord record;
    EXPECT_TRUE(record.Find(b.dir, "7"));
    EXPECT_TRUE(unchanged(record, "zImage"));
    EXPECT_FALSE(UPDTBootBackupRecord().Find(b.dir, "8"));
    ASSERT_EQ(rename(b.dir.c_str(), (b.top / "moved").c_str()), 0);
    UPDTBootBackupRecord moved;
    EXPECT_TRUE(moved.Find(b.dir, "7"));
    EXPECT_TRUE(unchanged(moved, "rd.gz"));
}

// A saved file that is no longer the one saved is not put back; nor is any
// file when the record or the directory is not ours.
TEST(BootBackupRecord, WhatNoLongerMatchesIsNotBelieved)
{
    if (geteuid() != 0) GTEST_SKIP() << "another user's entries need root to make";
    struct Case {
        const char *name;
        std::function<void(const std::string &dir)> change;
        bool read;       // the record is believed
        bool unchanged;  // zImage may go back
    } cases[] = {
        {"nothing changed", [](const std::string &) {}, true, true},
        {"one byte changed", [](const std::string &d) { writeFile(d + "/zImage", "abd"); }, true, false},
        {"longer", [](const std::string &d) { writeFile(d + "/zImage", "abcd"); }, true, false},
        {"replaced by a link to the same bytes",
         [](const std::string &d) {
             writeFile(d + "/../copy", "abc");
             unlink((d + "/zImage").c_str());
             ASSERT_EQ(symlink((d + "/../copy").c_str(), (d + "/zImage").c_str()), 0);
         },
         true, false},
        {"a second name", [](const std::string &d) { ASSERT_EQ(link((d + "/zImage").c_str(), (d + "/../x").c_str()), 0); },
         true, false},
        {"given to another user", [](const std::string &d) { ASSERT_EQ(chown((d + "/zImage").c_str(), 1000, 1000), 0); },
         true, false},
        {"the record given to another user",
         [](const std::string &d) { ASSERT_EQ(chown((d + "/.record").c_str(), 1000, 1000), 0); }, false, false},
        {"the record missing", [](const std::string &d) { unlink((d + "/.record").c_str()); }, false, false},
        {"the record cut", [](const std::string &d) { ASSERT_EQ(truncate((d + "/.record").c_str(), 30), 0); }, false,
         false},
        {"the directory writable by others", [](const std::string &d) { ASSERT_EQ(chmod(d.c_str(), 0777), 0); }, false,
         false},
        {"the directory another user's", [](const std::string &d) { ASSERT_EQ(chown(d.c_str(), 1000, 1000), 0); },
         false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Backup b;
        c.change(b.dir);
        UPDTBootBackupRecord record;
        EXPECT_EQ(record.Read(b.dir), c.read);
        EXPECT_EQ(unchanged(record, "zImage"), c.unchanged);
        if (c.read) {
            EXPECT_TRUE(unchanged(record, "rd.gz"));
        }
    }
}

}  // namespace
