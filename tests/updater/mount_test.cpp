// Shell commands and the unmount on real mounts in a private root.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "private_root.h"
#include "syslog_capture.h"
#include "base/mounts.h"
#include "base/shell.h"
#include "base/settings.h"

namespace {

TEST(UPDTExecute, ExitStatusDecides)
{
    struct Case {
        const char *cmd;
        int result;
        const char *message;  // after "UPDTExecute(<line>): "; null: none
    } cases[] = {
        {"exit 0", 0, nullptr},
        {"true > /dev/null", 0, nullptr},
        {"exit 3", -1, "failed to execute cmd=[exit 3], ret = 3"},
        {"/nonexistent-hvx-program 2>/dev/null", -1,
         "failed to execute cmd=[/nonexistent-hvx-program 2>/dev/null], ret = 127"},
        // Killed by a signal: a failure, never a success.
        {"kill -KILL $$", -1, "failed to execute cmd=[kill -KILL $$], ret = 137"},
        {nullptr, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmd ? c.cmd : "(null)");
        hvxtest::SyslogCapture log;
        EXPECT_EQ(UPDTExecute(c.cmd), c.result);
        auto records = log.records();
        if (!c.message) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].priority, LOG_ERR);
        std::string text = log.messages()[0];
        ASSERT_EQ(text.rfind("UPDTExecute(", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.find("): ") + 3), c.message);
    }
}

bool isMountPoint(const std::string &path)
{
    struct stat self, parent;
    if (stat(path.c_str(), &self) != 0 || stat((path + "/..").c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev;
}

TEST(UPDTUmount, RecursiveOnInstalledSystemForcedOtherwise)
{
    // Names that only reach umount whole when quoted.
    const std::string top = "/root it's";
    const std::string inner = top + "/inner $(x)";
    struct Case {
        int noInitrd;
        bool nested;
        bool unmounted;  // everything below top is gone
    } cases[] = {
        {0, false, true},
        {0, true, true},   // -R takes the inner mount along
        {1, false, true},
        {1, true, false},  // -f alone refuses a mount with another below it
    };
    hvxtest::PrivateRoot root;
    root.withUsr().withDev().mkdir(top);
    auto r = root.run([&]() -> int {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::to_string(c.noInitrd) + (c.nested ? " nested" : " single"));
            if (mount("hvx-top", top.c_str(), "tmpfs", 0, "size=1m") != 0) return 10;
            if (c.nested && (mkdir(inner.c_str(), 0755) != 0 ||
                             mount("hvx-inner", inner.c_str(), "tmpfs", 0, "size=1m") != 0))
                return 11;
            bNoInitrd = c.noInitrd;
            int status = UPDTUmount(top.c_str());
            if (c.unmounted) {
                EXPECT_EQ(status, 0);
                EXPECT_FALSE(isMountPoint(top));
            } else {
                EXPECT_NE(status, 0);
                EXPECT_TRUE(isMountPoint(top));
                EXPECT_EQ(umount2(inner.c_str(), 0), 0);
                EXPECT_EQ(umount2(top.c_str(), 0), 0);
            }
        }
        // Nothing mounted: umount's own failure status comes back.
        for (int noInitrd : {0, 1}) {
            bNoInitrd = noInitrd;
            int status = UPDTUmount(top.c_str());
            EXPECT_NE(status, 0);
            EXPECT_NE(status, 255);
        }
        // A path that does not fit the command is not run at all.
        EXPECT_EQ(UPDTUmount((top + "/" + std::string(1100, 'x')).c_str()), 255);
        EXPECT_EQ(UPDTUmount(nullptr), 255);
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
