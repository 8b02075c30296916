/*
 * Table-driven tests for KOVAVolumePathParse and KOVAVolumePathRootGet. Each case checks the
 * return value and the filled output, and uses SyslogCapture to check syslog. The QLIBCErr getters
 * are used to check the recorded error. The parse tests expect 1 with number and type set for a
 * supported path. For any other path they expect 0, with the output left as it was and exactly one
 * debug record logged. The root tests expect 0 and a terminated root string, or -1 with the buffer
 * untouched. On failure, only an oversized root records an error code, and no root case logs
 * anything. Null arguments to either function are expected to return -1 and record
 * QLIBC_ERR_BAD_PARAMETERS.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <syslog.h>

#include <string>

#include "kova_volume.h"
#include "qlibc_err.h"
#include "syslog_capture.h"

namespace {

// Sentinel preset into output fields, so a refused call that wrote zeros cannot pass as one that
// wrote nothing.
constexpr int32_t kUntouched = -7;

// A missing number reads as 0 and leading zeros are dropped ("/volume007" gives 7). 2147483647 is
// taken but 2147483648 is refused. USB and SATA paths with trailing non-digits still succeed with
// number 0.
TEST(VolumePathParse, Paths)
{
    struct Case {
        const char *path;
        // 1 means supported; for 0 the number and type columns are unused.
        int result;
        int32_t number;
        int32_t type;
    } cases[] = {
        {"/volume1", 1, 1, VOLUME_TYPE_INTERNAL},
        {"/volume12/share/dir", 1, 12, VOLUME_TYPE_INTERNAL},
        {"/volume", 1, 0, VOLUME_TYPE_INTERNAL},
        {"/volume/", 1, 0, VOLUME_TYPE_INTERNAL},
        {"/volume0", 1, 0, VOLUME_TYPE_INTERNAL},
        {"/volume007/x", 1, 7, VOLUME_TYPE_INTERNAL},
        {"/volume1a", 0, 0, 0},
        {"/volumes", 0, 0, 0},
        {"/Volume1", 0, 0, 0},
        {"/volumeX3", 1, 3, VOLUME_TYPE_VOLUMEX},
        {"/volumeX", 1, 0, VOLUME_TYPE_VOLUMEX},
        {"/volumeX0/a", 1, 0, VOLUME_TYPE_VOLUMEX},
        // Decided by "/volumeX" and refused; never tried as "/volume".
        {"/volumeXyz", 0, 0, 0},
        {"/volumeUSB1", 1, 1, VOLUME_TYPE_USB},
        {"/volumeUSB2/usbshare1-1", 1, 2, VOLUME_TYPE_USB},
        {"/volumeUSB", 1, 0, VOLUME_TYPE_USB},
        {"/volumeUSBstick", 1, 0, VOLUME_TYPE_USB},
        {"/volumeSATA/satashare", 1, 0, VOLUME_TYPE_SATA},
        {"/volumeSATA3/satashare1-1", 1, 3, VOLUME_TYPE_SATA},
        {"/volumeGluster5", 1, 5, VOLUME_TYPE_GLUSTER},
        {"/tmp", 0, 0, 0},
        {"", 0, 0, 0},
        {"volume1", 0, 0, 0},
        // The number's range and shape.
        {"/volume2147483647", 1, 2147483647, VOLUME_TYPE_INTERNAL},
        {"/volume2147483648", 0, 0, 0},
        {"/volume4294967297/x", 0, 0, 0},
        {"/volume99999999999999999999", 0, 0, 0},
        {"/volumeX4294967299", 0, 0, 0},
        {"/volumeUSB4294967297/usbshare1-1", 0, 0, 0},
        {"/volume-1", 0, 0, 0},
        {"/volume+1", 0, 0, 0},
        {"/volume 1", 0, 0, 0},
        {"/volumeX 2", 0, 0, 0},
        // The kinds without a digit check take no sign or blank either.
        {"/volumeUSB-3", 1, 0, VOLUME_TYPE_USB},
        {"/volumeSATA 4", 1, 0, VOLUME_TYPE_SATA},
    };
    // Created once for the whole table; cleared before each case so each case's checks see only
    // that call's records.
    hvxtest::SyslogCapture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        log.clear();
        VOLUME_PATH_INFO info = {kUntouched, kUntouched};
        EXPECT_EQ(KOVAVolumePathParse(c.path, &info), c.result);
        if (c.result == 1) {
            EXPECT_EQ(info.number, c.number);
            EXPECT_EQ(info.type, c.type);
            // A supported path must not log anything.
            EXPECT_TRUE(log.records().empty());
        } else {
            EXPECT_EQ(info.number, kUntouched);
            EXPECT_EQ(info.type, kUntouched);
            // A refusal logs exactly one record, at LOG_DEBUG, naming the path.
            ASSERT_EQ(log.records().size(), 1u);
            EXPECT_TRUE(log.contains(LOG_DEBUG, std::string("NOT supported volume path: ") + c.path));
            // rfind from position 0 can only match at the start, so a result of 0 proves the
            // record text begins with that file name.
            EXPECT_EQ(log.records()[0].text.rfind("volume_path_parse.cpp:", 0), 0u);
        }
    }
}

// Null arguments are reported through the QLIBC error record, not through syslog.
TEST(VolumePathParse, NullArgumentsRecordBadParameters)
{
    hvxtest::SyslogCapture log;
    VOLUME_PATH_INFO info = {kUntouched, kUntouched};
    struct Case {
        const char *path;
        VOLUME_PATH_INFO *info;
    } cases[] = {{nullptr, &info}, {"/volume1", nullptr}};
    for (const auto &c : cases) {
        // Reset before each call so a code left by the previous case cannot satisfy the check.
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVAVolumePathParse(c.path, c.info), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        EXPECT_STREQ(QLIBCErrGetFile(), "volume_path_parse.cpp");
    }
    // info was handed to the null-path case and must still hold the sentinel.
    EXPECT_EQ(info.number, kUntouched);
    EXPECT_TRUE(log.records().empty());
}

// The root keeps a ".snap_N" suffix only when N is digits: ".snap_x" and ".snap_-2" fall back to
// "/volume1". USB and SATA roots include the share directory. A too-large snapshot or USB share
// number is not refused.
TEST(VolumePathRootGet, Paths)
{
    // "usbshare" is 8 characters plus 107, giving 115. With the 12-character "/volumeUSB1/" the
    // root is 127 characters. tooLong adds one more, making 128, which must fail.
    const std::string share115 = "usbshare" + std::string(107, 's');  // root of exactly 127 characters
    const std::string fits = "/volumeUSB1/" + share115 + "/file";
    const std::string tooLong = "/volumeUSB1/" + share115 + "t/file";
    // A share name thousands of characters long, far past any root field.
    const std::string huge = "/volumeUSB1/usbshare" + std::string(5000, 'h') + "/file";
    struct Case {
        std::string path;
        int result;
        std::string root;
        int32_t type;
        // Only the oversized-root cases record a code; other refusals leave the reset 0.
        int32_t code;  // recorded on failure, 0 for none
    } cases[] = {
        {"/volume1.snap_2/dir/file", 0, "/volume1.snap_2", VOLUME_TYPE_INTERNAL, 0},
        {"/volume1/share/file", 0, "/volume1", VOLUME_TYPE_INTERNAL, 0},
        {"/volume1", 0, "/volume1", VOLUME_TYPE_INTERNAL, 0},
        {"/volume1.snap_x", 0, "/volume1", VOLUME_TYPE_INTERNAL, 0},
        {"/volume0/x", 0, "/volume0", VOLUME_TYPE_INTERNAL, 0},
        {"/volume0.snap_0", 0, "/volume0.snap_0", VOLUME_TYPE_INTERNAL, 0},
        {"/volumeGluster5/a", 0, "/volumeGluster5", VOLUME_TYPE_GLUSTER, 0},
        {"/volumeX3/a", 0, "/volumeX3", VOLUME_TYPE_VOLUMEX, 0},
        {"/volumeUSB1/usbshare1-2/photos", 0, "/volumeUSB1/usbshare1-2", VOLUME_TYPE_USB, 0},
        {"/volumeUSB1/usbshare3", 0, "/volumeUSB1/usbshare3", VOLUME_TYPE_USB, 0},
        {"/volumeUSB1/usbshare/x", 0, "/volumeUSB1/usbshare", VOLUME_TYPE_USB, 0},
        {"/volumeUSB1/other", -1, "", 0, 0},
        {"/volumeUSB1", -1, "", 0, 0},
        {"/volumeUSB1/", -1, "", 0, 0},
        {"/volumeSATA2/satashare1-1/x", 0, "/volumeSATA2/satashare1-1", VOLUME_TYPE_SATA, 0},
        {"/volumeSATA2/satashare", 0, "/volumeSATA2/satashare", VOLUME_TYPE_SATA, 0},
        // A SATA share must be named exactly; a USB share only begin so.
        {"/volumeSATA2/satashare7", -1, "", 0, 0},
        {"/volumeSATA/satashare3-4/x", 0, "/volumeSATA/satashare3-4", VOLUME_TYPE_SATA, 0},
        {"/volumeSATA/satashare", 0, "/volumeSATA/satashare", VOLUME_TYPE_SATA, 0},
        {"/volumeSATA/satashare7", 0, "/volumeSATA/satashare", VOLUME_TYPE_SATA, 0},
        {"/tmp/x", -1, "", 0, 0},
        {"", -1, "", 0, 0},
        // Numbers: no sign, no blank, no overflow.
        {"/volume-1/x", -1, "", 0, 0},
        {"/volume 1/x", -1, "", 0, 0},
        {"/volume+1/x", -1, "", 0, 0},
        {"/volume1.snap_-2/x", 0, "/volume1", VOLUME_TYPE_INTERNAL, 0},
        {"/volume2147483647/x", 0, "/volume2147483647", VOLUME_TYPE_INTERNAL, 0},
        {"/volume4294967297/x", -1, "", 0, 0},
        {"/volume1.snap_4294967298/x", 0, "/volume1", VOLUME_TYPE_INTERNAL, 0},
        {"/volumeUSB1/usbshare1-4294967297/x", 0, "/volumeUSB1/usbshare1-4294967297", VOLUME_TYPE_USB, 0},
        // Roots that fill the field to the last byte, or would not fit.
        {fits, 0, "/volumeUSB1/" + share115, VOLUME_TYPE_USB, 0},
        {tooLong, -1, "", 0, QLIBC_ERR_BUFFER_TOO_SMALL},
        {huge, -1, "", 0, QLIBC_ERR_BUFFER_TOO_SMALL},
    };
    // Confirms the length arithmetic behind the fits and tooLong cases.
    ASSERT_EQ(("/volumeUSB1/" + share115).size(), 127u);
    hvxtest::SyslogCapture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        QLIBCErrSet(0, nullptr, 0);
        VOLUME_ROOT_INFO info;
        // 'u' fill lets a failed call's stray write show at the first or last byte.
        memset(&info, 'u', sizeof info);
        EXPECT_EQ(KOVAVolumePathRootGet(c.path.c_str(), &info), c.result);
        if (c.result == 0) {
            // Requires a terminator inside the field before std::string reads it, so a missing one
            // fails instead of overrunning the array.
            ASSERT_NE(memchr(info.szRoot, '\0', sizeof info.szRoot), nullptr);
            EXPECT_EQ(std::string(info.szRoot), c.root);
            EXPECT_EQ(info.type, c.type);
        } else {
            EXPECT_EQ(info.szRoot[0], 'u');
            EXPECT_EQ(info.szRoot[sizeof info.szRoot - 1], 'u');
            EXPECT_EQ(QLIBCErrGet(), c.code);
        }
    }
    // No case in this table, success or failure, may log.
    EXPECT_TRUE(log.records().empty());
}

// Same null-argument contract as the parse function, with the same source file recorded.
TEST(VolumePathRootGet, NullArgumentsRecordBadParameters)
{
    VOLUME_ROOT_INFO info;
    struct Case {
        const char *path;
        VOLUME_ROOT_INFO *info;
    } cases[] = {{nullptr, &info}, {"/volume1/x", nullptr}};
    for (const auto &c : cases) {
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(KOVAVolumePathRootGet(c.path, c.info), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        EXPECT_STREQ(QLIBCErrGetFile(), "volume_path_parse.cpp");
    }
}

}  // namespace
