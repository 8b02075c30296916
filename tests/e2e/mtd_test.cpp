// The flash-partition update on a simulated NAS whose /dev/mtd<N> are files
// and whose flash driver stand-in answers the information, layout, format
// and partition requests.
#include <gtest/gtest.h>

#include <string.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "driver_run.h"
#include "hvxsim/machine.h"
#include "hvxsim/periphery.h"

namespace {

using hvxsim::Machine;
using Lines = std::vector<std::string>;

// The '@' is part of the directory name, and the commands logged later quote this path.
constexpr const char *kPatch = "/volume1/upd@te";
// Layouts and expected rows are given in units and multiplied by this, so 200 units is 3276800
// bytes.
constexpr uint32_t U = 16384;  // one unit of the one-device flash
// These are the request codes the simulated driver records. Tests compare them with
// MtdRequest::request to pick out the layout, format and partition requests.
constexpr unsigned long kLayout = 0x80084D1A, kFormat = 0x40044D18, kPartition = 0x40084D19;
constexpr unsigned long kMemGetInfo = 0x80204D01;

// Parallel to kFiles: entry i is row i's partition name, and kFiles[i] is the file looked for in
// the patch. The two tables differ only at index 2.
const char *const kNames[8] = {"zImage", "rd.gz", "vendor", "grub_cksum.kova",
                               "hda1.tgz", "updater", "VERSION", "checksum.kova"};
const char *const kFiles[8] = {"zImage", "rd.gz", "vender", "grub_cksum.kova",
                               "hda1.tgz", "updater", "VERSION", "checksum.kova"};

// Deterministic bytes from the position and the seed; different seeds tell partitions apart. The i
// / 251 term shifts the values every 251 bytes, so neighbouring 256-byte blocks differ. For
// example, pattern(3, 1) is 31, 38, 45.
std::string pattern(size_t size, int seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 31 + i / 251) & 0xff);
    return s;
}

std::string device(int n) { return "/dev/mtd" + std::to_string(n); }

// Values of the driver's lines with this name, in order.
Lines values(const Lines &out, const std::string &name)
{
    Lines v;
    for (const auto &l : out)
        if (l.rfind(name + "=", 0) == 0) v.push_back(l.substr(name.size() + 1));
    return v;
}

std::string last(const Lines &out, const std::string &name)
{
    Lines v = values(out, name);
    // "(none)" stands for a name the driver never printed, so the comparison fails with a readable
    // value instead of indexing an empty vector.
    return v.empty() ? "(none)" : v.back();
}

// Builds the device table argument: the word flashdevices, the count 8, then each kNames[i] paired
// with /dev/mtd i.
std::vector<std::string> msysDevices()
{
    std::vector<std::string> a = {"flashdevices", "8"};
    for (int i = 0; i < 8; ++i) {
        a.push_back(kNames[i]);
        a.push_back(device(i));
    }
    return a;
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A flash of eight partitions, sizes in units, each device holding its own
// bytes over its whole size (a small flash only: the machine's /dev holds a
// few MiB; the devices of a large one are empty).
struct MSysFlash {
    MSysFlash(const std::vector<uint32_t> &units, const std::vector<uint32_t> &dataLengths,
              const std::string &patchDir = kPatch)
        : patch(patchDir)
    {
        hvxtest::installDriver(m);
        m.root().mkdirs(patch);
        std::vector<std::pair<int32_t, int32_t>> layout;
        uint32_t total = 0;
        // The sum decides whether the devices get contents. Up to 64 units, which is 1 MiB, every
        // device is filled; above that, every device is written empty.
        for (uint32_t u : units) total += u;
        for (int i = 0; i < 8; ++i) {
            // Each layout pair is a partition's size in bytes followed by its data length, as the
            // simulated driver will report them.
            layout.emplace_back(static_cast<int32_t>(units[static_cast<size_t>(i)] * U),
                                static_cast<int32_t>(dataLengths[static_cast<size_t>(i)]));
            before.push_back(total <= 64 ? pattern(units[static_cast<size_t>(i)] * U, i + 1) : "");
            // The device file is written even when it is empty, so every /dev/mtd0 to /dev/mtd7
            // exists.
            m.root().write(device(i), before.back());
        }
        hvxsim::setMtdLayout(m, layout);
    }

    // The patch file for a row is named from kFiles, so row 2 writes "vender".
    void image(int row, const std::string &bytes) { m.root().write(patch + "/" + kFiles[row], bytes); }

    Lines drive(const std::vector<std::string> &actions)
    {
        // Every call is a separate driver process. The patch directory, the default boot table,
        // the eight devices and the partition information are set up again each time, before the
        // given actions run.
        return hvxtest::drive(m, concat({{"patchdir", patch, "boottable"}, msysDevices(), {"msysinfo"}, actions}));
    }

    std::vector<std::string> contents()
    {
        std::vector<std::string> c;
        for (int i = 0; i < 8; ++i) c.push_back(m.root().read(device(i)));
        return c;
    }

    // Filters the recorded requests in the order they were sent, keeping only those with the given
    // code.
    std::vector<hvxsim::MtdRequest> requests(unsigned long request)
    {
        std::vector<hvxsim::MtdRequest> out;
        for (const auto &r : hvxsim::mtdRequests(m))
            if (r.request == request) out.push_back(r);
        return out;
    }

    // The block counts of every partition request, in order.
    std::vector<std::vector<int32_t>> partitionCounts()
    {
        std::vector<std::vector<int32_t>> out;
        for (const auto &r : requests(kPartition)) {
            std::vector<int32_t> counts(8);
            // The first 32 bytes of a partition request are read as eight int32 counts in host
            // byte order, so each request must carry at least 32 bytes.
            memcpy(counts.data(), r.bytes.data(), 32);
            out.push_back(counts);
        }
        return out;
    }

    bool logged(const std::string &message)
    {
        auto logs = m.logMessages();
        return std::find(logs.begin(), logs.end(), message) != logs.end();
    }

    Machine m;
    std::string patch;
    // Holds the contents each device had when the flash was built. Later comparisons check the
    // devices against it, byte for byte.
    std::vector<std::string> before;
};

// Formats an expected "row" line: the two names, then the start and the partition size in bytes
// (converted from units), the size in bytes as given, and balance, delta and inPatch. For example,
// rowLine(3, 608, 1, 4, 3, 0, 1) gives "vendor"... rather, it gives row 3's names followed by
// 9961472 1 65536 3 0 1.
std::string rowLine(int i, uint32_t startUnits, uint64_t size, uint32_t units, int balance, int delta, int inPatch)
{
    return std::string(kNames[i]) + "|" + kFiles[i] + "|" + std::to_string(startUnits * U) + " " + std::to_string(size) +
           " " + std::to_string(units * U) + " " + std::to_string(balance) + " " + std::to_string(delta) + " " +
           std::to_string(inPatch);
}

// A flash directory of 256-byte records, as read from the device.
struct FisRecord {
    std::string name;  // up to 16 bytes; 16 leaves it without its NUL
    uint32_t start, size, dataLength;
};

// Each record is 256 zero-filled bytes: up to 16 name bytes, then start, size and data length in
// host byte order, each followed by its fixed four-letter marker.
std::string fisBytes(const std::vector<FisRecord> &records)
{
    std::string out;
    for (const auto &r : records) {
        std::string rec(256, '\0');
        memcpy(rec.data(), r.name.data(), std::min<size_t>(r.name.size(), 16));
        memcpy(rec.data() + 16, &r.start, 4);
        memcpy(rec.data() + 20, "MEMB", 4);
        memcpy(rec.data() + 24, &r.size, 4);
        memcpy(rec.data() + 28, "ENTR", 4);
        memcpy(rec.data() + 32, &r.dataLength, 4);
        out += rec;
    }
    return out;
}

// The stand-in itself: the information request on any flash device, the
// driver's own requests on /dev/mtd0 only, every other file untouched.
TEST(FlashStandIn, InformationAndRequestsByDevice)
{
    Machine m;
    hvxtest::installDriver(m);
    // Three units give 49152 bytes, the size the information request must report for this device.
    m.root().write("/dev/mtd3", std::string(3 * U, 'f'));
    m.root().write("/dev/mtdx", "not a flash device");
    m.root().write("/root/plain", "plain");
    hvxsim::setMtdEraseSize(m, 65536);
    auto out = hvxtest::drive(m, {"mtdinfo", "/dev/mtd3", "mtdinfo", "/dev/mtdx", "mtdinfo", "/root/plain",
                                  "format", "1", "1", "1", "1", "1", "1", "1", "1"});
    // The information request succeeds only on the flash device. The other two paths fail with
    // errno 25, which is ENOTTY. format fails with ENOENT, because /dev/mtd0 was never written.
    EXPECT_EQ(out, (Lines{"mtdinfo=0 49152 65536", "mtdinfo=-1 0 0", "mtdinfo=-1 0 0", "format=-1"}));
    EXPECT_EQ(m.logMessages(), (Lines{"fail to get mtd size, errno = 25", "fail to get mtd size, errno = 25",
                                      "failed to open /dev/mtd0, errno = 2"}));
    auto reqs = hvxsim::mtdRequests(m);
    // Only the successful information request is recorded; the failed ones on the other files and
    // the format attempt leave no entry.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].device, "/dev/mtd3");
    EXPECT_EQ(reqs[0].request, kMemGetInfo);
}

TEST(UPDTMSysGetPartitionInfo, RecordsFromTheDriversLayout)
{
    MSysFlash f({200, 400, 8, 4, 300, 30, 1, 24}, {5, 6, 7, 8, 9, 10, 11, 12});
    auto out = f.drive({"records", "erasesize"});
    // 8 is the number of records read from the layout.
    EXPECT_EQ(last(out, "msysinfo"), "8");
    Lines want;
    // Record starts accumulate. Record 1, for instance, starts at 200 * U = 3276800 bytes with a
    // size of 400 * U and a data length of 6.
    uint32_t start = 0;
    uint32_t units[8] = {200, 400, 8, 4, 300, 30, 1, 24};
    for (int i = 0; i < 8; ++i) {
        want.push_back(std::string(kNames[i]) + "|" + std::to_string(start * U) + " " + std::to_string(units[i] * U) +
                       " " + std::to_string(5 + i));
        start += units[i];
    }
    EXPECT_EQ(values(out, "record"), want);
    auto layout = f.requests(kLayout);
    ASSERT_EQ(layout.size(), 1u);
    EXPECT_EQ(layout[0].device, "/dev/mtd0");
    EXPECT_EQ(layout[0].bytes, std::string(64, '\0'));  // handed over zeroed
    // A successful read logs nothing at all.
    EXPECT_TRUE(f.m.syslog().empty());
}

TEST(UPDTMSysGetPartitionInfo, Failures)
{
    struct Case {
        bool device;
        bool requestFails;
        const char *message;
    } cases[] = {
        {false, false, "fail to open /dev/mtd0, errno = 2"},
        {true, true, "fail to get partition information, errno = 5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        MSysFlash f({1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0});
        // Without /dev/mtd0 the open fails with ENOENT (2). In the other case the layout request
        // returns -1 with errno 5, which is EIO.
        if (!c.device) f.m.root().remove("/dev/mtd0");
        if (c.requestFails) hvxsim::setMtdFailure(f.m, kLayout, -1, 5);
        EXPECT_EQ(last(f.drive({}), "msysinfo"), "-1");
        // Exactly one message is expected, so the failure must stop the work at once.
        EXPECT_EQ(f.m.logMessages(), Lines{c.message});
    }
}

// A row's name becomes its record's name and so its backup file's: one that
// does not fit the record is refused, not cut (two cut names could share
// one backup).
TEST(UPDTMSysGetPartitionInfo, RowNameLongerThanItsRecord)
{
    struct Case {
        const char *name;
        const char *rc;
    } cases[] = {{"fifteen_chars_x", "8"}, {"sixteen_chars_xy", "-1"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MSysFlash f({1, 1, 1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 0});
        // The driver is called directly so that row 3 can be renamed with setrow before the
        // partition information is read.
        auto out = hvxtest::drive(f.m, {"boottable", "setrow", "3", c.name, "grub_cksum.kova", "msysinfo", "records"});
        EXPECT_EQ(last(out, "msysinfo"), c.rc);
        if (std::string(c.rc) == "8") {
            // Each partition is one unit, so record 3 starts at 3 * U, is U long and has data
            // length 0.
            EXPECT_EQ(values(out, "record").at(3), std::string(c.name) + "|" + std::to_string(3 * U) + " " +
                                                       std::to_string(U) + " 0");
            EXPECT_TRUE(f.m.logMessages().empty());
        } else {
            EXPECT_EQ(f.m.logMessages(), Lines{std::string("partition name [") + c.name + "] too long"});
            // No layout request is sent, so the name is refused before the driver is asked
            // anything.
            EXPECT_TRUE(f.requests(kLayout).empty());
        }
    }
}

// Row k is planned from record k: fewer records than rows is refused
// rather than read past.
TEST(UPDTMSysInitPatchInfo, FewerRecordsThanRows)
{
    Machine m;
    hvxtest::installDriver(m);
    // The directory read from this file holds only two records, while the default table has more
    // rows.
    m.root().write("/root/fis", fisBytes({{"zImage", 0, U, 0}, {"rd.gz", U, U, 0}}));
    auto out = hvxtest::drive(m, {"patchdir", "/root", "boottable", "fis", "/root/fis", "msysplan", "rowcount", "2",
                                  "msysplan", "dopatch", "0", "rollback", "0"});
    // The first plan uses the default row count and is refused. The second, after rowcount 2,
    // matches the two records and succeeds.
    EXPECT_EQ(values(out, "msysplan"), (Lines{"-1", "0"}));
    EXPECT_EQ(m.logMessages().at(0), "parameter error ");
    EXPECT_EQ(last(out, "rollback"), "-1");  // no backup area
}

TEST(UPDTMSysInitPatchInfo, PlansEveryRowAgainstTheWholeFlash)
{
    // In the first case row 0 needs ceil((150U - 5) / U) = 150 of its 200 units, leaving a balance
    // of 50. Row 1 has no image, so its data length of 100U + 1 fills 101 units, leaving 400 - 101
    // = 299. Row 6's ten bytes still take a whole unit.
    const std::vector<uint32_t> units = {200, 400, 8, 4, 300, 30, 1, 24};  // 967 in all
    struct Case {
        const char *name;
        std::vector<std::pair<int, uint64_t>> images;  // row, size
        std::vector<uint32_t> dataLengths;
        int rc;
        const char *message;
        Lines rows;
    } cases[] = {
        {"images and left-alone partitions",
         {{0, 150 * U - 5}, {3, 1}, {5, 30 * U}, {6, 10}},
         {0, 100 * U + 1, 0, 0, 300 * U, 0, 0, 0},
         0,
         nullptr,
         {rowLine(0, 0, 150 * U - 5, 200, 50, 0, 1), rowLine(1, 200, 100 * U + 1, 400, 299, 0, 0),
          rowLine(2, 600, 0, 8, 8, 0, 0), rowLine(3, 608, 1, 4, 3, 0, 1), rowLine(4, 612, 300 * U, 300, 0, 0, 0),
          rowLine(5, 912, 30 * U, 30, 0, 0, 1), rowLine(6, 942, 10, 1, 0, 0, 1), rowLine(7, 943, 0, 24, 24, 0, 0)}},
        {"an image larger than its partition is planned, not refused",
         {{0, 201 * U}},
         {0, 0, 0, 0, 0, 0, 0, 0},
         0,
         nullptr,
         {rowLine(0, 0, 201 * U, 200, -1, 0, 1), rowLine(1, 200, 0, 400, 400, 0, 0), rowLine(2, 600, 0, 8, 8, 0, 0),
          rowLine(3, 608, 0, 4, 4, 0, 0), rowLine(4, 612, 0, 300, 300, 0, 0), rowLine(5, 912, 0, 30, 30, 0, 0),
          rowLine(6, 942, 0, 1, 1, 0, 0), rowLine(7, 943, 0, 24, 24, 0, 0)}},
        // Data of partitions left alone counts toward the 967 units.
        {"exactly the whole flash", {}, {200 * U, 400 * U, 8 * U, 4 * U, 300 * U, 30 * U, U, 24 * U}, 0, nullptr, {}},
        {"one unit more",
         {},
         {200 * U, 400 * U, 8 * U, 4 * U, 300 * U, 30 * U, U, 24 * U + 1},
         -1,
         "the binary size exceeds flash size limit(total = 968 blocks)",
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MSysFlash f(units, c.dataLengths);
        // Images are written only for the listed rows. The other rows are planned from their data
        // lengths and marked as not in the patch.
        for (const auto &[row, size] : c.images) f.image(row, std::string(size, 'i'));
        auto out = f.drive({"msysplan", "rows", "erasesize"});
        EXPECT_EQ(last(out, "msysplan"), std::to_string(c.rc));
        EXPECT_EQ(last(out, "erasesize"), "16384");
        if (!c.rows.empty()) {
            EXPECT_EQ(values(out, "row"), c.rows);
        }
        // Every case logs the same available total, 967 units, however its images and data lengths
        // are set.
        EXPECT_TRUE(f.logged("Available flash units = 967 blocks, eraseblock = 16384 bytes"));
        if (c.message) {
            EXPECT_TRUE(f.logged(c.message));
        }
        // Row 1 has no image in any case, so its file is reported missing each time.
        EXPECT_EQ(f.logged("file [rd.gz] not included in the patch package "), true);
    }
}

// The eight partitions total 17 units, below the 64 that MSysFlash fills with data. Each holds one
// unit of data.
const std::vector<uint32_t> kSmall = {2, 2, 1, 2, 6, 2, 1, 1};
const std::vector<uint32_t> kSmallData = {U, U, U, U, U, U, U, U};

TEST(UPDTMSysDoPatch, WithoutRepartitionOnlyPlannedImagesAreWritten)
{
    MSysFlash f(kSmall, kSmallData);
    // U + 100 bytes takes two units, which is exactly zImage's partition, so no repartition is
    // needed.
    std::string zImage = pattern(U + 100, 50), version = "6.2-7700\n";
    f.image(0, zImage);
    f.image(6, version);
    auto out = f.drive({"msysplan", "dopatch", "0"});
    EXPECT_EQ(last(out, "msysplan"), "0");
    // The second number is the repartition flag. It is 0 here, and 1 in the repartition test
    // below.
    EXPECT_EQ(last(out, "dopatch"), "0 0");
    auto want = f.before;
    want[0] = zImage;  // dd truncates the file that stands in for the device
    want[6] = version;
    EXPECT_EQ(f.contents(), want);
    // The block size in the logged command equals U, the erase size the layout reports.
    EXPECT_TRUE(f.logged("szCmd=[/bin/dd if=\"/volume1/upd@te/zImage\" of=\"/dev/mtd0\" bs=16384]"));
    EXPECT_TRUE(f.logged("szCmd=[/bin/dd if=\"/volume1/upd@te/VERSION\" of=\"/dev/mtd6\" bs=16384]"));
    EXPECT_TRUE(f.logged("UPDTMSysDoPatch: skip updating [rd.gz]"));
    EXPECT_TRUE(f.logged("UPDTMSysDoPatch: Finish updating [VERSION]"));
    // No format request is sent, because the flash is written in place.
    EXPECT_TRUE(f.requests(kFormat).empty());
    EXPECT_EQ(f.m.root().read("/tmp/update.progress"), "P:95:      ");
}

// An image that does not fit makes the flash re-partitioned; every row is
// then written, from the patch or from the backup; the rollback puts the old
// layout back and every partition byte for byte.
TEST(UPDTMSysDoPatch, RepartitionAndRollBackRestoreEveryByte)
{
    // The second directory name contains a space, a command substitution, a double quote and a
    // backquote. Every command built from it must keep it as one path.
    for (const char *patchDir : {kPatch, "/volume1/up d$(x)\"`"}) {
        SCOPED_TRACE(patchDir);
        MSysFlash f(kSmall, kSmallData, patchDir);
        std::string zImage = pattern(3 * U + 1, 60);  // four units in a partition of two
        f.image(0, zImage);
        auto out = f.drive({"msysplan", "flashbackup", "dopatch", "0", "rows"});
        EXPECT_EQ(last(out, "flashbackup"), "0");
        // "0 1" is success with a repartition, forced because the four-unit zImage is planned into
        // a partition of two.
        ASSERT_EQ(last(out, "dopatch"), "0 1");
        // hda1.tgz had most to spare: it gave both units and shrank; the rows
        // between moved on, the reserved vendor stayed.
        EXPECT_EQ(values(out, "row"),
                  (Lines{rowLine(0, 0, 3 * U + 1, 4, 0, 2, 1), rowLine(1, 4, U, 2, 1, 0, 1), rowLine(2, 4, U, 1, 0, 0, 0),
                         rowLine(3, 7, U, 2, 1, 0, 1), rowLine(4, 9, U, 4, 3, -2, 1), rowLine(5, 13, U, 2, 1, 0, 0),
                         rowLine(6, 15, U, 1, 0, 0, 0), rowLine(7, 16, U, 1, 0, 0, 0)}));
        EXPECT_TRUE(f.logged("NEED RE-PARTITION!!"));
        auto formats = f.requests(kFormat);
        ASSERT_EQ(formats.size(), 1u);
        EXPECT_EQ(formats[0].bytes, std::string("\xc7\x03\x00\x00", 4));  // 967
        // The new counts still add up to the 17 units of the old layout.
        EXPECT_EQ(f.partitionCounts(), (std::vector<std::vector<int32_t>>{{4, 2, 1, 2, 4, 2, 1, 1}}));
        auto want = f.before;
        want[0] = zImage;
        // Only zImage changes. Every other row, written back from its backup after the format,
        // holds the same bytes as before.
        EXPECT_EQ(f.contents(), want);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(f.m.root().read(f.patch + "/b@ckup/mtd_" + kNames[i]), f.before[static_cast<size_t>(i)]);

        // Later, in another process: the rollback works from the backup area.
        f.m.clearSyslog();
        out = f.drive({"rollback", "1"});
        EXPECT_EQ(last(out, "rollback"), "0");
        // The rollback sends a second partition request with the original counts, after the one
        // from the patch.
        EXPECT_EQ(f.partitionCounts(), (std::vector<std::vector<int32_t>>{{4, 2, 1, 2, 4, 2, 1, 1}, {2, 2, 1, 2, 6, 2, 1, 1}}));
        EXPECT_EQ(f.contents(), f.before);
        EXPECT_TRUE(f.logged("UPDTMSysRollBack: Finish updating [checksum.kova]"));
        EXPECT_EQ(f.m.root().read("/tmp/update.progress"), "P:100:      ");
        // A command that split the directory name at its space would have created /volume1/up.
        EXPECT_FALSE(f.m.root().exists("/volume1/up"));
    }
}

TEST(UPDTMSysRollBack, WithoutRepartitionEveryPartitionIsWrittenBack)
{
    MSysFlash f(kSmall, kSmallData);
    auto out = f.drive({"flashbackup"});
    ASSERT_EQ(last(out, "flashbackup"), "0");
    // Every device is overwritten, so only a full write-back from the backup area can restore all
    // eight.
    for (int i = 0; i < 8; ++i) f.m.root().write(device(i), "damaged");
    out = f.drive({"rollback", "0"});
    EXPECT_EQ(last(out, "rollback"), "0");
    EXPECT_EQ(f.contents(), f.before);
    EXPECT_TRUE(f.requests(kFormat).empty());
    // A flag other than exactly 1 does not re-partition.
    out = f.drive({"rollback", "2"});
    EXPECT_EQ(last(out, "rollback"), "0");
    EXPECT_TRUE(f.requests(kFormat).empty());
}

// Formatting erases every partition: without a complete backup area it is
// never started.
TEST(UPDTMSysDoPatch, NoFormatBeforeEveryBackupExists)
{
    struct Case {
        const char *name;
        std::vector<std::string> actions;
        const char *result;
    } cases[] = {
        {"write", {"msysplan", "dopatch", "0"}, "dopatch=-1 0"},
        {"rollback", {"rollback", "1"}, "rollback=-1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MSysFlash f(kSmall, kSmallData);
        f.image(0, pattern(3 * U + 1, 60));
        // Only zImage's backup exists, so the check stops at rd.gz, the next name in the table.
        f.m.root().write(f.patch + "/b@ckup/mtd_zImage", f.before[0]);  // one of eight
        auto out = f.drive(c.actions);
        // The failure shows in the last driver line: "-1 0" for the patch, and -1 for the
        // rollback.
        EXPECT_EQ(out.back(), c.result);
        EXPECT_TRUE(f.logged("backup [/volume1/upd@te/b@ckup/mtd_rd.gz] does not exist"));
        EXPECT_TRUE(f.requests(kFormat).empty());
        EXPECT_TRUE(f.requests(kPartition).empty());
        // The partition and format requests are both absent and every device is unchanged, so the
        // refusal comes before any write.
        EXPECT_EQ(f.contents(), f.before);
    }
}

// The refusal leaves the plan as it was: once the backups are made, a retry
// in the same process still re-partitions before the larger image goes in.
TEST(UPDTMSysDoPatch, RetryAfterAMissingBackupStillRepartitions)
{
    MSysFlash f(kSmall, kSmallData);
    std::string zImage = pattern(3 * U + 1, 60);  // four units in a partition of two
    f.image(0, zImage);
    // Plan, then print the rows, then attempt a patch that fails for lack of backups, then print
    // the rows again. After the backups are made, the patch is run once more.
    auto out = f.drive({"msysplan", "rows", "dopatch", "0", "rows", "flashbackup", "dopatch", "0"});
    Lines rows = values(out, "row");
    // The two printings give 8 rows each.
    ASSERT_EQ(rows.size(), 16u);
    // The failed attempt leaves the planned rows exactly as they were.
    EXPECT_EQ(Lines(rows.begin() + 8, rows.end()), Lines(rows.begin(), rows.begin() + 8));
    EXPECT_EQ(values(out, "dopatch"), (Lines{"-1 0", "0 1"}));
    // Only the successful attempt sends a partition request.
    EXPECT_EQ(f.partitionCounts(), (std::vector<std::vector<int32_t>>{{4, 2, 1, 2, 4, 2, 1, 1}}));
    auto want = f.before;
    want[0] = zImage;
    EXPECT_EQ(f.contents(), want);
}

TEST(UPDTMSysDoPatch, RepartitionRefusals)
{
    struct Case {
        const char *name;
        std::vector<uint32_t> units;
        bool group;
        const char *message;
    } cases[] = {
        // A group update needs every image in the patch before it re-partitions.
        {"group update with images missing", kSmall, true, "failed to update. [rd.gz] does not exist"},
        // Nobody has a unit to spare.
        {"no donor", {2, 1, 1, 1, 1, 1, 1, 1}, false, "negative balance"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MSysFlash f(c.units, kSmallData);
        f.image(0, pattern(3 * U + 1, 60));
        // The group flag is set per case. In both cases the backups are made, so the refusal
        // cannot come from the backup check.
        auto out = f.drive({"group", c.group ? "1" : "0", "msysplan", "flashbackup", "dopatch", "0"});
        // Neither case reaches the repartition, so the flag stays 0 along with the -1.
        EXPECT_EQ(last(out, "dopatch"), "-1 0");
        EXPECT_TRUE(f.logged(c.message));
        EXPECT_TRUE(f.requests(kFormat).empty());
        EXPECT_EQ(f.contents(), f.before);
    }
}

TEST(UPDTMSysFormat, FormatThenPartition)
{
    struct Case {
        const char *name;
        bool device;
        unsigned long failing;
        int rc;
        const char *message;
        std::vector<unsigned long> requests;
    } cases[] = {
        {"both", true, 0, 0, nullptr, {kFormat, kPartition}},
        {"format fails", true, kFormat, -1, "failed to format, errno = 5", {kFormat}},
        {"partition fails", true, kPartition, -1, "failed to partition, errno = 5", {kFormat, kPartition}},
        {"no device", false, 0, -1, "failed to open /dev/mtd0, errno = 2", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MSysFlash f(kSmall, kSmallData);
        if (!c.device) f.m.root().remove("/dev/mtd0");
        if (c.failing) hvxsim::setMtdFailure(f.m, c.failing, -1, 5);
        // The eight numbers go straight into the partition request, as partitionCounts then shows.
        auto out = hvxtest::drive(f.m, {"format", "9", "8", "7", "6", "5", "4", "3", "2"});
        EXPECT_EQ(out, Lines{"format=" + std::to_string(c.rc)});
        std::vector<unsigned long> seen;
        for (const auto &r : hvxsim::mtdRequests(f.m)) seen.push_back(r.request);
        // The request order is fixed: a failed format stops before the partition request, and a
        // missing device stops before either.
        EXPECT_EQ(seen, c.requests);
        if (c.rc == 0) {
            EXPECT_EQ(f.partitionCounts(), (std::vector<std::vector<int32_t>>{{9, 8, 7, 6, 5, 4, 3, 2}}));
        }
        EXPECT_EQ(f.m.logMessages(), c.message ? Lines{c.message} : Lines{});
    }
}

TEST(UPDTBackupOldPartition, EveryNamedPartitionAndHostileNames)
{
    // All 16 bytes are used, so the name record has no NUL.
    const std::string unterminated("ABCDEFGHIJKLMNOP", 16);
    struct Case {
        const char *name;
        std::string second;  // the second record's name
        bool inTable;
        int rc;
        const char *message;
    } cases[] = {
        {"blanks are fine", "FIS Directory", true, 0, nullptr},
        {"slash", "../../../tmp/x", true, -1, "bad partition name at 1"},
        {"double quote", "a\" of=/dev/mtd0", true, -1, "bad partition name at 1"},
        {"dollar", "$(touch /pwn)", true, -1, "bad partition name at 1"},
        {"backquote", "`touch /pwn`", true, -1, "bad partition name at 1"},
        {"backslash", "a\\", true, -1, "bad partition name at 1"},
        {"no NUL", unterminated, true, -1, "bad partition name at 1"},
        {"unknown", "RedBoot Config", false, -1, "fail to get device path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        hvxtest::installDriver(m);
        // A leftover file is placed in the backup area, to show whether the area was recreated or
        // left alone.
        m.root().write(std::string(kPatch) + "/b@ckup/stale", "from before");
        m.root().write("/dev/mtd0", pattern(3 * U, 1));
        // U + 7 bytes lets the copy be checked on a device whose size is not a whole number of
        // units.
        m.root().write("/dev/mtd1", pattern(U + 7, 2));
        m.root().write("/root/fis", fisBytes({{"RedBoot", 0, 3 * U, 0}, {c.second, 3 * U, U, 0}}));
        // When the second name is left out of the table, only the first record can be matched to a
        // device.
        std::vector<std::string> table = {"flashdevices", c.inTable ? "2" : "1", "RedBoot", "/dev/mtd0"};
        // c_str stays valid because c, and so c.second, outlives the call to drive.
        if (c.inTable) table.insert(table.end(), {c.second.c_str(), "/dev/mtd1"});
        auto out = hvxtest::drive(m, concat({{"patchdir", kPatch, "fis", "/root/fis"}, table, {"flashbackup"}}));
        EXPECT_EQ(last(out, "flashbackup"), std::to_string(c.rc));
        // A refused name leaves the area as it was; otherwise it is
        // recreated first and the first record is always copied.
        std::vector<std::string> want = {"mtd_RedBoot"};
        if (c.rc == 0) want.push_back("mtd_" + c.second);
        if (c.inTable && c.rc != 0) want = {"stale"};
        // Sorting matches the expectation to the sorted order the listing returns in these checks.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(m.root().list(std::string(kPatch) + "/b@ckup"), want);
        if (want[0] == "mtd_RedBoot") {
            EXPECT_EQ(m.root().read(std::string(kPatch) + "/b@ckup/mtd_RedBoot"), pattern(3 * U, 1));
        }
        if (c.rc == 0) {
            EXPECT_EQ(m.root().read(std::string(kPatch) + "/b@ckup/mtd_FIS Directory"), pattern(U + 7, 2));
            // A complete backup leaves the progress file at 35.
            EXPECT_EQ(m.root().read("/tmp/update.progress"), "P:35:      ");
        } else {
            auto logs = m.logMessages();
            EXPECT_NE(std::find(logs.begin(), logs.end(), c.message), logs.end());
        }
        // No name may create a file through a shell or move a copy outside the area, and the flash
        // device that is read must stay as it was.
        EXPECT_FALSE(m.root().exists("/pwn"));
        EXPECT_FALSE(m.root().exists("/tmp/x"));
        EXPECT_EQ(m.root().read("/dev/mtd0"), pattern(3 * U, 1));
    }
}

TEST(UPDTBackupOldPartition, EmptyDeviceTable)
{
    Machine m;
    hvxtest::installDriver(m);
    m.root().write("/root/fis", fisBytes({{"RedBoot", 0, U, 0}}));
    m.root().write(std::string(kPatch) + "/b@ckup/stale", "from before");
    auto out = hvxtest::drive(m, {"patchdir", kPatch, "fis", "/root/fis", "flashbackup"});
    EXPECT_EQ(last(out, "flashbackup"), "-1");
    auto logs = m.logMessages();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "unknown partition name [RedBoot]"), logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "fail to get device path"), logs.end());
    // The backup area is recreated empty before the first record fails its device lookup, so the
    // stale file is gone as well.
    EXPECT_EQ(m.root().list(std::string(kPatch) + "/b@ckup"), Lines{});
}

// A directory flash: boot loader, kernel, ramdisk, the loader's
// configuration and the directory itself, erase blocks of 64 KiB.
struct RedBootFlash {
    // 0x10000 bytes, or 64 KiB; addresses and sizes in this layout are whole multiples of it.
    static constexpr uint32_t E = 0x10000;

    explicit RedBootFlash(uint32_t fisStart = 0xFE0000, bool systemCksum = true)
    {
        hvxtest::installDriver(m);
        // With systemCksum false, the machine's own cksum (which, as a later comment notes, knows
        // only "-o 3") stays mounted in place.
        if (systemCksum) m.unmount("/usr/bin/cksum");  // the system's own checksum tool
        m.root().mkdirs(kPatch);
        loader = pattern(0x3000, 9);
        // The loader fills the start of four blocks, and the rest is 0xff, the value of erased
        // flash.
        std::string mtd0 = loader + std::string(4 * E - loader.size(), '\xff');
        m.root().write("/dev/mtd0", mtd0);
        m.root().write("/dev/mtd4", std::string(E, '\0'));
        hvxsim::setMtdEraseSize(m, E);
        // The loader's record has a data length of three blocks. The directory's start decides the
        // flash size, which is logged as 0xFE0000 + 0x10000 = 0x00FF0000 by default.
        records = {{"RedBoot", 0, 4 * E, 0x30000},
                   {"zImage", 4 * E, 32 * E, 0x180000},
                   {"rd.gz", 36 * E, 64 * E, 0x100},
                   {"RedBoot Config", 0xFC0000, 0x1000, 0x1000},
                   {"FIS Directory", fisStart, E, 0x400}};
    }

    Lines drive(const std::vector<std::string> &extra = {}, bool table = true)
    {
        // The directory file is rewritten on every call, so a test can change records before
        // driving.
        m.root().write("/root/fis", fisBytes(records));
        std::vector<std::string> a = {"patchdir", kPatch, "boottable", "rowcount", "3",
                                      "setrow", "0", "RedBoot", "RedBoot.msys", "setrow", "1", "zImage", "zImage",
                                      "setrow", "2", "rd.gz", "rd.gz", "fis", "/root/fis"};
        // The table maps the directory to /dev/mtd4 and the loader to /dev/mtd0. The other records
        // get no device.
        if (table) a.insert(a.end(), {"flashdevices", "2", "FIS Directory", "/dev/mtd4", "RedBoot", "/dev/mtd0"});
        a.insert(a.end(), extra.begin(), extra.end());
        a.insert(a.end(), {"redbootplan", "rows", "erasesize"});
        return hvxtest::drive(m, a);
    }

    bool logged(const std::string &message)
    {
        auto logs = m.logMessages();
        return std::find(logs.begin(), logs.end(), message) != logs.end();
    }

    Machine m;
    std::string loader;
    std::vector<FisRecord> records;
};

// Start and partition are already in bytes, unlike rowLine. Delta is always 0 in these rows.
std::string redbootRow(const char *name, const char *file, uint32_t start, uint64_t size, uint32_t partition,
                       int balance, int inPatch)
{
    return std::string(name) + "|" + file + "|" + std::to_string(start) + " " + std::to_string(size) + " " +
           std::to_string(partition) + " " + std::to_string(balance) + " 0 " + std::to_string(inPatch);
}

TEST(UPDTInitPatchInfo, BootLoaderSkippedWhenTheFlashAlreadyHoldsIt)
{
    constexpr uint32_t E = RedBootFlash::E;
    struct Case {
        const char *name;
        bool same;
        Lines rows;
        // Defaults to false, so the first two cases leave it out.
        bool planted = false;  // a link where the image buffer goes
    } cases[] = {
        {"same loader, rest erased", true,
         {redbootRow("RedBoot", "RedBoot.msys", 0, 0x30000, 4 * E, 1, 0),
          redbootRow("zImage", "zImage", 4 * E, 0x180001, 32 * E, 7, 1),
          redbootRow("rd.gz", "rd.gz", 36 * E, 0x100, 64 * E, 63, 0)}},
        {"another loader", false,
         {redbootRow("RedBoot", "RedBoot.msys", 0, 0x3000, 4 * E, 3, 1),
          redbootRow("zImage", "zImage", 4 * E, 0x180001, 32 * E, 7, 1),
          redbootRow("rd.gz", "rd.gz", 36 * E, 0x100, 64 * E, 63, 0)}},
        // The buffer in /tmp is made anew: the file a link names is neither
        // written nor padded.
        {"link planted at the image buffer", true,
         {redbootRow("RedBoot", "RedBoot.msys", 0, 0x30000, 4 * E, 1, 0),
          redbootRow("zImage", "zImage", 4 * E, 0x180001, 32 * E, 7, 1),
          redbootRow("rd.gz", "rd.gz", 36 * E, 0x100, 64 * E, 63, 0)},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RedBootFlash f;
        if (c.planted) {
            f.m.root().write("/root/victim", "the victim's bytes\n");
            f.m.root().symlink("/root/victim", "/tmp/imgbuff.tmp");
        }
        std::string loader = f.loader;
        // One flipped bit is enough for the checksums to differ.
        if (!c.same) loader[100] ^= 1;
        f.m.root().write(std::string(kPatch) + "/RedBoot.msys", loader);
        f.m.root().write(std::string(kPatch) + "/zImage", std::string(0x180001, 'z'));
        auto out = f.drive();
        EXPECT_EQ(last(out, "redbootplan"), "0");
        EXPECT_EQ(values(out, "row"), c.rows);
        EXPECT_EQ(last(out, "erasesize"), "65536");
        EXPECT_EQ(f.logged("Skipping RedBoot.msys due to the checksum matches"), c.same);
        EXPECT_TRUE(f.logged("flashsize = 0x00FF0000, eraseblock = 0x00010000"));
        EXPECT_TRUE(f.logged("file [rd.gz] not included in the patch package "));
        // The image buffer is removed after planning in every case, whether or not a file or link
        // was there before.
        EXPECT_FALSE(f.m.root().exists("/tmp/imgbuff.tmp"));
        if (c.planted) {
            EXPECT_TRUE(f.m.root().read("/root/victim") == "the victim's bytes\n") << "written through the link";
        }
        // The information request went to the directory's device.
        auto reqs = hvxsim::mtdRequests(f.m);
        // Exactly one request goes out, and it goes to the directory's device, not to the
        // loader's.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].request, kMemGetInfo);
        EXPECT_EQ(reqs[0].device, "/dev/mtd4");
    }
}

// A buffer that holds only part of the padded image matches nothing: the
// loader is written, although the flash already holds it.
TEST(UPDTInitPatchInfo, BootLoaderWrittenWhenItsBufferFallsShort)
{
    struct Case {
        const char *name;
        uint64_t tmpBytes;  // a /tmp of this size
        const char *message;
    } cases[] = {
        {"the copy fails", 8 << 10, "fail to copy Image (RedBoot.msys) to a temp file. WEXITSTATUS()=1"},
        {"the padding fails part-way", 64 << 10, "fail to pad /tmp/imgbuff.tmp, err=No space left on device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RedBootFlash f;
        f.m.mountTmpfs("/tmp", c.tmpBytes, 01777);
        f.m.root().write(std::string(kPatch) + "/RedBoot.msys", f.loader);
        auto out = f.drive();
        EXPECT_EQ(last(out, "redbootplan"), "0");
        ASSERT_FALSE(values(out, "row").empty());
        // Because the comparison is abandoned, the loader is planned from the patch: 0x3000 bytes
        // in one block, a balance of 3 and marked as in the patch.
        EXPECT_EQ(values(out, "row")[0], redbootRow("RedBoot", "RedBoot.msys", 0, 0x3000, 4 * RedBootFlash::E, 3, 1));
        EXPECT_TRUE(f.logged(c.message));
        EXPECT_FALSE(f.logged("Skipping RedBoot.msys due to the checksum matches"));
        EXPECT_FALSE(f.m.root().exists("/tmp/imgbuff.tmp"));
    }
}

// A checksum that could not be read matches nothing: two unread words are
// not two equal checksums. (The machine's own cksum stand-in knows only
// "-o 3" and prints nothing here.)
TEST(UPDTInitPatchInfo, UnreadChecksumsNeverSkipTheBootLoader)
{
    // The second argument keeps the machine's own cksum in place, so no checksum word can be read.
    RedBootFlash f(0xFE0000, false);
    f.m.root().write(std::string(kPatch) + "/RedBoot.msys", f.loader);
    auto out = f.drive();
    EXPECT_EQ(last(out, "redbootplan"), "0");
    ASSERT_FALSE(values(out, "row").empty());
    EXPECT_EQ(values(out, "row")[0], redbootRow("RedBoot", "RedBoot.msys", 0, 0x3000, 4 * RedBootFlash::E, 3, 1));
    EXPECT_FALSE(f.logged("Skipping RedBoot.msys due to the checksum matches"));
    EXPECT_FALSE(f.m.root().exists("/tmp/imgbuff.tmp"));
}

TEST(UPDTInitPatchInfo, Failures)
{
    struct Case {
        const char *name;
        uint32_t fisStart;
        uint32_t eraseSize;
        bool table;
        std::vector<std::string> extra;
        std::vector<FisRecord> replace;  // records instead of the usual ones
        Lines messages;                  // all among those logged
    } cases[] = {
        {"no device table", 0xFE0000, 0x10000, false, {}, {},
         {"unknown partition name [FIS Directory]", "fail to get device info"}},
        {"no erase size", 0xFE0000, 0, true, {}, {}, {"gEraseBlockSize == 0"}},
        {"no directory record", 0xFE0000, 0x10000, true, {}, {{"RedBoot", 0, 0x40000, 0}},
         {"ulAddrMtd7 = 0, ulAddrMtd0 = 0, ulSizeMtd7 = 0", "flashsize == 0"}},
        {"directory before the loader", 0xFE0000, 0x10000, true, {},
         {{"RedBoot", 0x20000, 0x40000, 0}, {"FIS Directory", 0x10000, 0x10000, 0}},
         {"ulAddrMtd7 = 10000, ulAddrMtd0 = 20000, ulSizeMtd7 = 10000", "flashsize == 0"}},
        {"row not in the directory", 0xFE0000, 0x10000, true, {"setrow", "2", "vendor", "vender"}, {},
         {"unknown partition name [vendor]", "get idx of partition 2 [vendor] fail"}},
        // 17 blocks of flash, 25 to write.
        {"images beyond the flash", 0x100000, 0x10000, true, {}, {},
         {"the binary size exceeds flash size limit(total = 25)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RedBootFlash f(c.fisStart);
        // Each case sets its own erase size. The value 0 is the case that makes the plan refuse.
        hvxsim::setMtdEraseSize(f.m, c.eraseSize);
        if (!c.replace.empty()) f.records = c.replace;
        // zImage is always in the patch, so every case has at least one image to plan.
        f.m.root().write(std::string(kPatch) + "/zImage", std::string(0x180001, 'z'));
        auto out = f.drive(c.extra, c.table);
        EXPECT_EQ(last(out, "redbootplan"), "-1");
        // The check is only that each expected message is among those logged; other messages may
        // appear too.
        for (const auto &msg : c.messages) EXPECT_TRUE(f.logged(msg)) << msg;
    }
}

TEST(UPDTGetCksum, WordsOfTheChecksumTool)
{
    struct Case {
        const char *name;
        const char *tool;  // a tool of the test's own, else the system's
        const char *out;
        Lines messages;  // the start of each
    } cases[] = {
        {"the system's tool", nullptr, "0 [930766865] [9]", {}},
        // Each word is read and missed on its own.
        {"nothing printed", "#!/bin/sh\nexit 1\n", "0 [] []",
         {"Fail to get checksum, err=", "Fail to get file size, err="}},
        {"no size", "#!/bin/sh\necho 12345\n", "0 [12345] []", {"Fail to get file size, err="}},
        // A word longer than its buffer is not cut into two.
        {"checksum too long", "#!/bin/sh\necho 1234567890123456789 42\n", "0 [] [42]", {"Fail to get checksum, err="}},
        {"size too long", "#!/bin/sh\necho 1 1234567890123456789\n", "0 [1] []", {"Fail to get file size, err="}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        hvxtest::installDriver(m);
        m.unmount("/usr/bin/cksum");
        if (c.tool) {
            m.root().write("/root/tool", c.tool, 0755);
            // The test's script is bound over /usr/bin/cksum, so the driver runs it under that
            // name.
            m.bind("/root/tool", "/usr/bin/cksum");
        }
        // A path the shell must not split or expand.
        m.root().write("/root/a b'$(x)", "123456789");
        auto out = hvxtest::drive(m, {"cksum", "/root/a b'$(x)"});
        EXPECT_EQ(out, Lines{std::string("cksum=") + c.out});
        auto logs = m.logMessages();
        ASSERT_EQ(logs.size(), c.messages.size());
        // Each message must start with the expected prefix. The text after "err=" is not checked.
        for (size_t k = 0; k < logs.size(); ++k) EXPECT_EQ(logs[k].rfind(c.messages[k], 0), 0u) << logs[k];
    }
}

// The text after "file:line(operation) ".
std::string afterOperation(const std::string &text, const std::string &op)
{
    // Skips the operation's name plus three characters, the two parentheses and the space. For
    // example, "f.cpp:9(UPDTCopyFile) open..." gives "open...". When the operation is missing, a
    // string saying so is returned, so the failing comparison shows the full text.
    size_t p = text.find("(" + op + ") ");
    return p == std::string::npos ? "no operation in: " + text : text.substr(p + op.size() + 3);
}

TEST(UPDTCopyFile, OverTheExistingTargetWithProgress)
{
    Machine m;
    hvxtest::installDriver(m);
    std::string src = pattern(10240, 3);
    m.root().write("/root/src", src);
    m.root().write("/root/dst", std::string(20000, 'x'));
    // Only 10240 bytes are copied, in 4096-byte chunks, against a progress total of 20480.
    auto out = hvxtest::drive(m, {"flashtotal", "20480", "copyfile", "/root/src", "/root/dst", "10240", "4096",
                                  "flashdone"});
    EXPECT_EQ(last(out, "copyfile"), "0");
    // The completed count is the bytes copied, not the target's length.
    EXPECT_EQ(last(out, "flashdone"), "10240");
    // Neither created nor truncated: the rest of the target stays.
    EXPECT_EQ(m.root().read("/root/dst"), src + std::string(20000 - 10240, 'x'));
    EXPECT_EQ(m.root().read("/tmp/update.progress"), "P:80:      ");
    EXPECT_TRUE(m.syslog().empty());
}

// An image onto a flash partition and compared back: the device is longer
// than the image, and its bytes beyond are not examined.
TEST(UPDTCopyFile, OntoAFlashDeviceAndComparedBack)
{
    Machine m;
    hvxtest::installDriver(m);
    std::string image = pattern(3 * 4096 + 5, 8);
    m.root().write("/root/image", image);
    m.root().write("/dev/mtd2", std::string(4 * U, '\xff'));
    // The total counts both passes over the image, so after the copy and the verify the progress
    // reaches 100.
    auto out = hvxtest::drive(m, {"flashtotal", std::to_string(2 * image.size()), "copyfile", "/root/image",
                                  "/dev/mtd2", std::to_string(image.size()), "4096", "verifyfile", "/root/image",
                                  "/dev/mtd2", std::to_string(image.size()), "4096", "flashdone"});
    EXPECT_EQ(last(out, "copyfile"), "0");
    EXPECT_EQ(last(out, "verifyfile"), "0");
    EXPECT_EQ(last(out, "flashdone"), std::to_string(2 * image.size()));  // both count
    // The device keeps its 0xff bytes after the image, because the copy does not truncate it.
    EXPECT_EQ(m.root().read("/dev/mtd2"), image + std::string(4 * U - image.size(), '\xff'));
    EXPECT_EQ(m.root().read("/tmp/update.progress"), "P:100:      ");
    EXPECT_TRUE(m.syslog().empty());
}

TEST(UPDTCopyFile, Failures)
{
    struct Case {
        std::vector<std::string> args;
        const char *rc;
        const char *message;  // the start of the text after the operation's name
    } cases[] = {
        {{"/root/src", "/root/none", "10", "4096"}, "-1", "open [/root/none] error: (2) No such file or directory."},
        {{"/root/none", "/root/dst", "10", "4096"}, "-1", "open [/root/none] error: (2) No such file or directory."},
        {{"/root/src", "/root/dst", "9999", "4096"}, "0", "read file [/root/src] only 100 bytes, 9999 bytes needed: "},
        {{"/root/dir", "/root/dst", "10", "4096"}, "-1", "read file [/root/dir] error: (21) Is a directory."},
        {{"null", "/root/dst", "10", "4096"}, "-1", nullptr},
        {{"/root/src", "null", "10", "4096"}, "-1", nullptr},
        {{"/root/src", "/root/dst", "0", "4096"}, "-1", nullptr},
        {{"/root/src", "/root/dst", "10", "0"}, "-1", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3]);
        Machine m;
        hvxtest::installDriver(m);
        m.root().write("/root/src", std::string(100, 's'));
        m.root().write("/root/dst", "d");
        m.root().mkdirs("/root/dir");
        auto out = hvxtest::drive(m, concat({{"copyfile"}, c.args}));
        EXPECT_EQ(last(out, "copyfile"), c.rc);
        auto logs = m.syslog();
        if (c.message) {
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_EQ(afterOperation(logs[0].text, "UPDTCopyFile").rfind(c.message, 0), 0u) << logs[0].text;
            // Every message starts with the source file and line, and then the operation's name,
            // which afterOperation skips past.
            EXPECT_EQ(logs[0].text.rfind("updater/flash/mtd_file.cpp:", 0), 0u) << logs[0].text;
        } else {
            EXPECT_TRUE(logs.empty());
        }
        // A missing target is not created by the failed copy.
        EXPECT_FALSE(m.root().exists("/root/none"));
        // Without a progress total nothing is measured.
        EXPECT_FALSE(m.root().exists("/tmp/update.progress"));
    }
}

TEST(UPDTVerifyFile, ChunkByChunk)
{
    std::string a = pattern(10240, 4);  // two and a half chunks of 4096
    std::string differs = a;
    // Byte 5000 lies in the second chunk, which covers offsets 4096 to 8191.
    differs[5000] ^= 1;
    struct Case {
        const char *name;
        std::string second;
        const char *rc;
        const char *message;
        const char *done;
    } cases[] = {
        {"equal", a, "0", nullptr, "10240"},
        {"longer second file", a + "tail", "0", nullptr, "10240"},
        {"difference in the second chunk", differs, "-1",
         "compare file [/root/a] vs [/root/b] error at offset 0x4096", "4096"},
        {"shorter second file", a.substr(0, 9000), "-1", "read file [/root/b] error: ", "8192"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        hvxtest::installDriver(m);
        m.root().write("/root/a", a);
        m.root().write("/root/b", c.second);
        auto out = hvxtest::drive(m, {"flashtotal", "10240", "verifyfile", "/root/a", "/root/b", "10240", "4096",
                                      "flashdone"});
        EXPECT_EQ(last(out, "verifyfile"), c.rc);
        EXPECT_EQ(last(out, "flashdone"), c.done);
        auto logs = m.syslog();
        if (c.message) {
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_EQ(afterOperation(logs[0].text, "UPDTVerifyFile").rfind(c.message, 0), 0u) << logs[0].text;
        } else {
            // Success logs nothing and leaves the progress at 100, since the verified bytes equal
            // the total.
            EXPECT_TRUE(logs.empty());
            EXPECT_EQ(m.root().read("/tmp/update.progress"), "P:100:      ");
        }
    }
}

}  // namespace
