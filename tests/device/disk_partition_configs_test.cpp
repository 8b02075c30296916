// The partition query against a partition tool of the test's own, placed at
// its fixed path in a private root: it records its command line and prints
// the listing the case gives it.
#include <gtest/gtest.h>

#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kova_disk.h"
#include "private_root.h"
#include "temp_dir.h"

namespace {

// The tool in a private root: /sbin leads into a tmpfs over /usr/sbin that
// holds nothing else. It records its words in /args and prints /out.
hvxtest::PrivateRoot &withTool(hvxtest::PrivateRoot &root)
{
    root.withUsr().withDev().tmpfs("/usr/sbin", "size=64k");
    return root;
}

void placeTool()
{
    hvxtest::writeFile(KOVA_SFDISK, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> /args\ncat /out 2>/dev/null\n");
    ASSERT_EQ(chmod(KOVA_SFDISK, 0755), 0);
}

constexpr uint64_t kUnset = 0xdeadbeefu;

TEST(RCPartitionConfigs, ReadsTheListingLine)
{
    struct Case {
        const char *listing;
        int64_t size;  // -1: refused, nothing stored
        uint64_t start, type;
    } cases[] = {
        {"/dev/sda1 63 1000 938 fd Linux raid autodetect\n", 938, 63, 0xFD},
        {"/dev/sda1\t2048\t4095\t2048\t83\tLinux\n", 2048, 2048, 0x83},
        {"/dev/sda1   2048  4095   2048   83   Linux\n", 2048, 2048, 0x83},
        // The boot flag stands between the device and the start.
        {"/dev/sda1 * 2048 4095 2048 83 Linux\n", 2048, 2048, 0x83},
        {"/dev/sda1 *\t2048 4095 2048 Fd Linux\n", 2048, 2048, 0xFD},
        {"/dev/sda3 4294967296 8589934591 4294967296 83 Linux\n", 4294967296, 4294967296, 0x83},
        // Only the first line counts.
        {"/dev/sda1 63 1000 938 fd Linux\n/dev/sda2 1 2 3 4 x\n", 938, 63, 0xFD},
        // The type must be followed by another field.
        {"/dev/sda1 63 1000 938 fd\n", -1, 0, 0},
        {"/dev/sda1 63 1000 938 fd", -1, 0, 0},
        {"/dev/sda1 63 1000 938 ", -1, 0, 0},
        {"/dev/sda1 63 1000 ", -1, 0, 0},
        {"/dev/sda1 63", -1, 0, 0},
        {"/dev/sda1", -1, 0, 0},
        {"", -1, 0, 0},
        // A leading blank shifts every field by one: the device lands on the
        // start, which is no number.
        {" /dev/sda1 63 1000 938 fd Linux\n", -1, 0, 0},
        {" 63 1000 938 fd Linux\n", 938, 63, 0xFD},
        // Words that are not numbers, or out of range, are refused.
        {"/dev/sda1 abc 1000 938 fd Linux\n", -1, 0, 0},
        {"/dev/sda1 63 1000 93x8 fd Linux\n", -1, 0, 0},
        {"/dev/sda1 63 1000 938 fg Linux\n", -1, 0, 0},
        {"/dev/sda1 63 1000 -938 fd Linux\n", -1, 0, 0},
        {"/dev/sda1 +63 1000 938 fd Linux\n", -1, 0, 0},
        {"/dev/sda1 63 1000 938 0xfd Linux\n", -1, 0, 0},
        {"/dev/sda1 *2048 4095 2048 83 Linux\n", -1, 0, 0},
        {"/dev/sda1 * * 4095 2048 83 Linux\n", -1, 0, 0},
        {"/dev/sda1 99999999999999999999 1000 938 fd Linux\n", -1, 0, 0},
        {"/dev/sda1 63 1000 9223372036854775808 fd Linux\n", -1, 0, 0},
    };
    hvxtest::PrivateRoot root;
    auto r = withTool(root).run([&]() -> int {
        placeTool();
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::PrintToString(std::string(c.listing)));
            hvxtest::writeFile("/out", c.listing);
            uint64_t start = kUnset, type = kUnset;
            EXPECT_EQ(RCPartitionConfigs(1, "/dev/sda", &start, &type), c.size);
            EXPECT_EQ(start, c.size < 0 ? kUnset : c.start);
            EXPECT_EQ(type, c.size < 0 ? kUnset : c.type);
        }
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
}

TEST(RCPartitionConfigs, CommandLineAndRefusals)
{
    const std::string longest(58, 'd');  // "/dev/" and 58 characters fill 63
    const std::string longestCommand = "-l -uS -N1 /dev/" + longest + "\n";
    struct Case {
        int partition;
        std::string disk;
        bool nullDisk;
        const char *command;  // null: the tool is not run
    } cases[] = {
        {1, "/dev/sda", false, "-l -uS -N1 /dev/sda\n"},
        {1, "sda", false, "-l -uS -N1 /dev/sda\n"},
        {3, "/dev/sda", false, "-l -uS -N3 /dev/sda\n"},
        {12, "/dev//dev/md0", false, "-l -uS -N12 /dev//dev/md0\n"},  // the prefix goes once
        {1, longest, false, longestCommand.c_str()},
        {1, longest + "e", false, nullptr},
        {0, "/dev/sda", false, nullptr},
        {-2, "/dev/sda", false, nullptr},
        {1, "", true, nullptr},
    };
    hvxtest::PrivateRoot root;
    auto r = withTool(root).run([&]() -> int {
        placeTool();
        hvxtest::writeFile("/out", "/dev/sda1 63 1000 938 fd Linux\n");
        for (const Case &c : cases) {
            SCOPED_TRACE(c.disk + " " + std::to_string(c.partition));
            unlink("/args");
            uint64_t start = kUnset, type = kUnset;
            int64_t size = RCPartitionConfigs(c.partition, c.nullDisk ? nullptr : c.disk.c_str(), &start, &type);
            if (c.command) {
                EXPECT_EQ(size, 938);
                EXPECT_EQ(hvxtest::readFile("/args"), c.command);
            } else {
                EXPECT_EQ(size, -1);
                EXPECT_EQ(start, kUnset);
                EXPECT_FALSE(hvxtest::exists("/args"));
            }
        }
        // Both outputs are required.
        uint64_t start = kUnset;
        EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, nullptr), -1);
        EXPECT_EQ(RCPartitionConfigs(1, "sda", nullptr, &start), -1);
        EXPECT_EQ(start, kUnset);

        // A tool that is not there lists nothing.
        EXPECT_EQ(unlink(KOVA_SFDISK), 0);
        uint64_t type = kUnset;
        EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &type), -1);
        EXPECT_EQ(start, kUnset);
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
