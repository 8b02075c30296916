/*
 * Drives KOVAMTDGetDeviceInfo through each failure it reports and checks the single LOG_ERR
 * message that names the failing step, as well as how much of the caller's record was cleared. A
 * regular file stands in for a device that opens but fails the size query with errno 25.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <syslog.h>

#include <mtd/mtd-user.h>

#include <string>
#include <vector>

#include "kova_disk.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

TEST(KOVAMTDGetDeviceInfo, FailuresLogTheirStep)
{
    hvxtest::TempDir dir;
    const std::string plain = dir / "plain", absent = dir / "absent";
    hvxtest::writeFile(plain, "not a flash device");
    struct Case {
        const char *device;
        bool record;
        int size;
        const char *message;
        // size 31 and -1 are refused before anything is touched, while 32 and 40 pass the check.
        // The later failures have first zeroed exactly size bytes of the record, 40 in the
        // absent-file row.
        bool zeroed;  // the record was cleared over the size before the failure
    } cases[] = {
        {plain.c_str(), true, 31, "parameter error", false},
        {plain.c_str(), true, -1, "parameter error", false},
        {nullptr, true, 32, "parameter error", false},
        {plain.c_str(), false, 32, "parameter error", false},
        {"", true, 32, "fail to open mtd device, errno = 2", true},
        {absent.c_str(), true, 40, "fail to open mtd device, errno = 2", true},
        {plain.c_str(), true, 32, "fail to get mtd size, errno = 25", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.device ? c.device : "(null)") + " " + std::to_string(c.size));
        unsigned char record[64];
        // The 0xAA fill makes zeroed bytes visible; the loop below checks that the first size
        // bytes were cleared and nothing after them.
        memset(record, 0xAA, sizeof record);
        hvxtest::SyslogCapture log;
        EXPECT_EQ(KOVAMTDGetDeviceInfo(c.device, c.record ? reinterpret_cast<mtd_info_user *>(record) : nullptr,
                                       c.size),
                  -1);
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].priority, LOG_ERR);
        // rfind at position 0 checks that the text begins with the function's name and an opening
        // parenthesis.
        EXPECT_EQ(log.records()[0].text.rfind("KOVAMTDGetDeviceInfo(", 0), 0u) << log.records()[0].text;
        size_t cleared = c.zeroed ? static_cast<size_t>(c.size) : 0;
        for (size_t i = 0; i < sizeof record; ++i)
            ASSERT_EQ(record[i], i < cleared ? 0 : 0xAA) << "byte " << i;
    }
}

}  // namespace
