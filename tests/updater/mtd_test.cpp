// The flash-partition operations that touch no device: the size adjustment
// over the table rows, and the checks of partition names read from flash.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "syslog_capture.h"
#include "flash/mtd.h"

namespace {

constexpr uint32_t kBlock = 16384;

struct Row {
    const char *name;
    uint32_t start, partitionBlocks;
    int32_t balance, inPatch;
};

struct Want {
    uint32_t start, partitionBlocks;
    int32_t balance, blockDelta, inPatch;
    bool operator==(const Want &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Want &w)
{
    return os << "{start " << w.start << " blocks " << w.partitionBlocks << " balance " << w.balance << " delta "
              << w.blockDelta << " inPatch " << w.inPatch << "}";
}

TEST(ErrUPDTAdjustPartitionSize, BlocksMoveToTheRowsThatNeedThem)
{
    struct Case {
        const char *name;
        std::vector<Row> rows;  // start in blocks
        int rc;
        std::vector<Want> after;  // start and size in blocks
        const char *message;
    } cases[] = {
        {"nothing negative: untouched",
         {{"a", 0, 4, 1, 0}, {"b", 4, 4, 0, 1}},
         0,
         {{0, 4, 1, 0, 0}, {4, 4, 0, 0, 1}},
         nullptr},
        // The third row takes one block from the last: the first two stay,
        // later rows move one block on, the last also shrinks.
        {"third row gains from the last",
         {{"a", 0, 2, 0, 0}, {"b", 2, 2, 0, 0}, {"c", 4, 2, -1, 1}, {"d", 6, 2, 0, 0}, {"e", 8, 4, 2, 0}},
         0,
         {{0, 2, 0, 0, 0}, {2, 2, 0, 0, 0}, {4, 3, 0, 1, 1}, {7, 2, 0, 0, 1}, {9, 3, 1, -1, 1}},
         nullptr},
        // Two blocks, one at a time, each from the row with most to spare
        // at that moment (the earlier row on a tie).
        {"balance -2 from two donors",
         {{"a", 0, 4, -2, 1}, {"b", 4, 4, 2, 0}, {"c", 8, 4, 3, 0}},
         0,
         {{0, 6, 0, 2, 1}, {6, 3, 1, -1, 1}, {9, 3, 2, -1, 1}},
         nullptr},
        {"tie goes to the earlier row",
         {{"a", 0, 4, -1, 1}, {"b", 4, 4, 2, 0}, {"c", 8, 4, 2, 0}},
         0,
         {{0, 5, 0, 1, 1}, {5, 3, 1, -1, 1}, {8, 4, 2, 0, 0}},
         nullptr},
        // Reserved rows and the boot loader give nothing and are not moved;
        // names compared without regard to case.
        {"reserved rows never give or move",
         {{"a", 0, 2, -1, 1},
          {"VENDOR", 2, 8, 8, 0},
          {"redboot config", 10, 8, 8, 0},
          {"fis directory", 18, 8, 8, 0},
          {"redboot.MSYS", 26, 8, 8, 0},
          {"f", 34, 4, 1, 0}},
         0,
         {{0, 3, 0, 1, 1}, {2, 8, 8, 0, 0}, {10, 8, 8, 0, 0}, {18, 8, 8, 0, 0}, {27, 8, 8, 0, 1}, {35, 3, 0, -1, 1}},
         nullptr},
        {"no donor with a block to spare",
         {{"a", 0, 2, -1, 1}, {"b", 2, 2, 0, 0}, {"vendor", 4, 4, 4, 0}},
         -1,
         {{0, 2, -1, 0, 1}, {2, 2, 0, 0, 0}, {4, 4, 4, 0, 0}},
         "negative balance"},
        // Blocks already moved stay moved when a later row cannot be served.
        {"second negative row runs dry",
         {{"a", 0, 2, -1, 1}, {"b", 2, 2, 1, 0}, {"c", 4, 2, -1, 1}},
         -1,
         {{0, 2, 0, 1, 1}, {2, 2, 0, -1, 0}, {4, 2, -1, 0, 1}},
         "negative balance"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gEraseBlockSize = kBlock;
        std::vector<BootImageEntry> rows;
        for (const Row &r : c.rows)
            rows.push_back({r.name, "file", r.start * kBlock, 0, r.partitionBlocks * kBlock, r.balance, 0, r.inPatch, 0});
        hvxtest::SyslogCapture log;
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(rows.data(), static_cast<int>(rows.size())), c.rc);
        std::vector<Want> after;
        for (const auto &r : rows) {
            EXPECT_EQ(r.start % kBlock, 0u);
            EXPECT_EQ(r.partitionSize % kBlock, 0u);
            after.push_back({r.start / kBlock, r.partitionSize / kBlock, r.balance, r.blockDelta, r.inPatch});
        }
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(log.messages(), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    }
}

TEST(ErrUPDTAdjustPartitionSize, ParameterErrors)
{
    BootImageEntry row = {"a", "a", 0, 0, 0, -1, 0, 0, 0};
    for (int count : {0, -1}) {
        hvxtest::SyslogCapture log;
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(&row, count), -1);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"parameter error "});
    }
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(nullptr, 1), -1);
    EXPECT_EQ(row.balance, -1);
}

TEST(UPDTFlashNameIsSafe, NamesReadFromFlash)
{
    struct Case {
        std::string name;  // up to 16 bytes as they lie in the record
        int safe;
    } cases[] = {
        {"RedBoot", 1},
        {"FIS Directory", 1},
        {"RedBoot Config", 1},
        {"rd.gz", 1},
        {"a-b_c+d@e", 1},
        {std::string("123456789012345\0", 16), 1},  // 15 characters and the NUL
        {"", 0},
        {std::string("1234567890123456", 16), 0},  // no NUL within the 16 bytes
        {"../etc", 0},
        {"a/b", 0},
        {"a\"b", 0},
        {"$(reboot)", 0},
        {"a`id`", 0},
        {"a\\b", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char field[32];
        memset(field, 'x', sizeof field);  // what follows the record's 16 bytes
        memcpy(field, c.name.data(), std::min<size_t>(c.name.size() + 1, 16));
        EXPECT_EQ(UPDTFlashNameIsSafe(field), c.safe);
    }
    EXPECT_EQ(UPDTFlashNameIsSafe(nullptr), 0);
}

TEST(FlashLookups, ByNameWithoutRegardToCase)
{
    std::vector<FlashPartitionInfo> recs(4);
    memset(recs.data(), 0, recs.size() * sizeof recs[0]);
    strcpy(recs[0].name, "RedBoot");
    memcpy(recs[1].name, "0123456789abcdef", 16);  // unterminated: matches nothing
    recs[1].start = 'X';                           // so the text would run on into it
    strcpy(recs[2].name, "zImage");
    strcpy(recs[3].name, "ZIMAGE");
    struct Case {
        const char *name;
        int count, idx;
        const char *message;
    } cases[] = {
        {"redboot", 4, 0, nullptr},
        {"zimage", 4, 2, nullptr},  // the first match
        {"0123456789abcdef", 4, -1, "unknown partition name [0123456789abcdef]"},
        {"zImage", 2, -1, "unknown partition name [zImage]"},
        {"RedBoot", 0, -1, "unknown partition name [RedBoot]"},
        {nullptr, 4, -1, "parameter error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        hvxtest::SyslogCapture log;
        EXPECT_EQ(GetIdxByName(c.name, recs.data(), c.count), c.idx);
        EXPECT_EQ(log.messages(), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    }
    EXPECT_EQ(GetIdxByName("RedBoot", nullptr, 4), -1);

    const FlashPartitionDevice table[] = {{"FIS Directory", "/dev/mtd7"}, {"RedBoot", "/dev/mtd0"}, {nullptr, nullptr}};
    const FlashPartitionDevice *saved = gFlashPartitionDevices;
    EXPECT_EQ(SzUPDTGetDeviceByName("RedBoot"), nullptr);  // the table starts empty
    gFlashPartitionDevices = table;
    EXPECT_STREQ(SzUPDTGetDeviceByName("fis directory"), "/dev/mtd7");
    EXPECT_EQ(SzUPDTGetDeviceByName("redboot"), table[1].device);  // the table's own text
    hvxtest::SyslogCapture log;
    EXPECT_EQ(SzUPDTGetDeviceByName("vendor"), nullptr);
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"unknown partition name [vendor]", "parameter error"}));
    gFlashPartitionDevices = saved;

    for (const char *reserved : {"vendor", "Vendor", "RedBoot Config", "FIS DIRECTORY"})
        EXPECT_EQ(IsReservedFlashPartition(reserved), 1) << reserved;
    for (const char *other : {"RedBoot", "RedBoot.msys", "zImage", "vendor2", ""})
        EXPECT_EQ(IsReservedFlashPartition(other), 0) << other;
}

}  // namespace
