// The system disk, the partition query through the machine's partition tool
// and the high-availability state, called by the library driver on a
// simulated NAS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_run.h"
#include "hvxsim/machine.h"

namespace {

using hvxsim::Machine;
using hvxtest::drive;
using Lines = std::vector<std::string>;

TEST(RCPartitionConfigs, ReadsTheDisksPartitionTable)
{
    struct Case {
        std::vector<hvxsim::PartitionSpec> partitions;
        // Each partition is listed as size, start and type in hex. In the first case the second
        // partition's listed start, 10240, is 2048 + 8192, right after the first. Actions come in
        // threes: the word partition, a partition number from 1, and the disk with or without
        // /dev. Numbers 0 or past the last give -1 0 0, and each action prints one line.
        Lines actions, out;
    } cases[] = {
        // A bootable first partition: the listing carries the boot flag.
        {{{2048, 8192, 0xfd, true, {}}, {0, 4096, 0x82, false, {}}},
         {"partition", "1", "/dev/sda", "partition", "1", "sda", "partition", "2", "sda", "partition", "3", "sda",
          "partition", "0", "sda"},
         {"partition=8192 2048 fd", "partition=8192 2048 fd", "partition=4096 10240 82", "partition=-1 0 0",
          "partition=-1 0 0"}},
        {{{63, 1000, 0x83, false, {}}, {4096, 2048, 0x8e, false, {}}, {8192, 16384, 0x83, true, {}}},
         {"partition", "3", "/dev/sda", "partition", "1", "/dev/sda", "partition", "4", "sda"},
         {"partition=16384 8192 83", "partition=1000 63 83", "partition=-1 0 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.actions));
        Machine m;
        hvxsim::DiskSpec disk;
        disk.bytes = 16ull << 20;
        disk.partitions = c.partitions;
        m.attachDisk("/dev/sda", disk);
        hvxtest::installDriver(m);
        EXPECT_EQ(drive(m, c.actions), c.out);
        // A query logs nothing, not even for a number out of range.
        EXPECT_TRUE(m.logMessages().empty());
    }
}

TEST(KOVADiskSysDevicePathGet, RaidDecides)
{
    struct Case {
        const char *supportraid;  // null: key absent
        Lines out;
    } cases[] = {
        {"yes", {"sysdev=0 /dev/md0", "sysdev=0 /dev", "sysdev=-1 " + std::string(63, '#')}},
        {"no", {"sysdev=0 /dev/sda1", "sysdev=0 /dev", "sysdev=-1 " + std::string(63, '#')}},
        {nullptr, {"sysdev=0 /dev/sda1", "sysdev=0 /dev", "sysdev=-1 " + std::string(63, '#')}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.supportraid ? c.supportraid : "absent");
        Machine m;
        hvxsim::SystemSpec sys;
        // Only supportraid "yes" picks /dev/md0; "no" and an absent key both give /dev/sda1.
        if (c.supportraid) sys.defaultsInfo = {{"supportraid", c.supportraid}};
        m.installSystem(sys);
        hvxtest::installDriver(m);
        // Each sysdev takes a buffer length: 32 holds the whole path, 5 cuts it to four
        // characters, "/dev", and 0 fails with -1 while the printed buffer stays 63 '#'.
        EXPECT_EQ(drive(m, {"sysdev", "32", "sysdev", "5", "sysdev", "0"}), c.out);
        // Only the length-0 call logs, once, and its syslog record starts with the source file's
        // name and a colon.
        EXPECT_EQ(m.logMessages(), Lines{"out put szDevPath can not be NULL and path length can't be zero"});
        auto records = m.syslog();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].text.rfind("disk/disk_sys_device_path_get.cpp:", 0), 0u) << records[0].text;
    }
}

TEST(KOVAHAIsRunning, MarkersFirstThenBothKeys)
{
    struct Case {
        const char *name;
        std::vector<const char *> markers;  // regular files made in /tmp
        const char *supportHa, *runha;      // null: key absent
        Lines out;
        // Whether /tmp/.ha.not.running exists after the run: a negative answer reached from the
        // keys creates it, a positive one does not.
        bool notRunningMarkerAfter;
    } cases[] = {
        {"running marker", {"/tmp/.ha.running"}, nullptr, nullptr, {"harunning=1", "haactive=0"}, false},
        {"running and active", {"/tmp/.ha.running", "/tmp/ha_role_active"}, nullptr, nullptr,
         {"harunning=1", "haactive=1"}, false},
        {"not-running marker wins over keys", {"/tmp/.ha.not.running", "/tmp/ha_role_active"}, "yes", "yes",
         {"harunning=0", "haactive=0"}, true},
        {"both keys in any case", {}, "YES", "Yes", {"harunning=1", "haactive=0"}, false},
        {"both keys and active", {"/tmp/ha_role_active"}, "yes", "yes", {"harunning=1", "haactive=1"}, false},
        {"runha absent", {"/tmp/ha_role_active"}, "yes", nullptr, {"harunning=0", "haactive=0"}, true},
        {"support_ha no", {}, "no", "yes", {"harunning=0", "haactive=0"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        hvxsim::SystemSpec sys;
        // support_ha is read from the defaults record, runha from the other. Both must say yes, in
        // any letter case, for a running answer, and haactive is 1 only when running and
        // /tmp/ha_role_active exists.
        if (c.supportHa) sys.defaultsInfo = {{"support_ha", c.supportHa}};
        if (c.runha) sys.info = {{"runha", c.runha}};
        m.installSystem(sys);
        // Empty files: a marker counts by its existence alone.
        for (const char *marker : c.markers) m.root().write(marker, "");
        hvxtest::installDriver(m);
        EXPECT_EQ(drive(m, {"harunning", "haactive"}), c.out);
        EXPECT_EQ(m.root().exists("/tmp/.ha.not.running"), c.notRunningMarkerAfter);
    }
}

TEST(KOVAHAIsRunning, NegativeAnswerIsRememberedForLaterProcesses)
{
    Machine m;
    m.installSystem({});
    hvxtest::installDriver(m);
    // With neither key the answer is 0, and the marker it leaves answers for later processes.
    EXPECT_EQ(drive(m, {"harunning"}), Lines{"harunning=0"});
    ASSERT_TRUE(m.root().exists("/tmp/.ha.not.running"));
    // The keys say yes now, but the marker answers first.
    hvxsim::SystemSpec sys;
    sys.defaultsInfo = {{"support_ha", "yes"}};
    sys.info = {{"runha", "yes"}};
    // Installing again on the same machine rewrites both records with yes.
    m.installSystem(sys);
    EXPECT_EQ(drive(m, {"harunning"}), Lines{"harunning=0"});
    m.root().remove("/tmp/.ha.not.running");
    // Once the marker is gone the keys answer, and a positive answer writes no marker.
    EXPECT_EQ(drive(m, {"harunning"}), Lines{"harunning=1"});
    EXPECT_FALSE(m.root().exists("/tmp/.ha.not.running"));
}

}  // namespace
