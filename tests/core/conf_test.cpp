/*
 * Tests the defaults-file readers: the yes/no flags, which of them keep their first answer for the
 * life of the process, and the dual-head decision with its two marker files under /tmp. Every case
 * runs in a forked child chrooted into a fresh tmpfs. The child writes the defaults file there,
 * calls the function and returns the answer as digits in its output, which the parent compares.
 * The parent never calls the readers itself, so a new child per case starts with nothing cached
 * and no marker left over.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "child_run.h"
#include "qlibc_conf.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

using hvxtest::exists;
using hvxtest::writeFile;

// Runs body in a forked child whose root is a fresh tmpfs holding only
// /etc.defaults and /tmp, in a mount namespace of its own: the fixed paths
// are the test's, the caches are fresh, and nothing reaches the host.
hvxtest::ChildResult RunInPrivateRoot(const std::function<std::string()> &body)
{
    hvxtest::TempDir dir;
    std::string root = dir / "root";
    // If the directory cannot be made, no child is started and a default result comes back.
    if (mkdir(root.c_str(), 0755) != 0) return {};
    auto freshRoot = [&]() -> std::string {
        // The tmpfs is mounted before the directories are made so that they land inside it, and
        // chroot comes last so both resolve in the new root. /tmp gets the sticky, world-writable
        // mode of a usual /tmp. Any failing step returns a message instead of the empty string of
        // the success path.
        if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0 ||
            mkdir((root + "/etc.defaults").c_str(), 0755) != 0 || mkdir((root + "/tmp").c_str(), 01777) != 0 ||
            chroot(root.c_str()) != 0 || chdir("/") != 0)
            return "private root failed";
        return "";
    };
    return hvxtest::runInChild(body, {.privateMounts = true, .setup = freshRoot});
}

// Rewrites the whole defaults file; its absolute path resolves inside the child's private root.
void Defaults(const std::string &content) { writeFile(QLIBC_CONF_DEFAULTS_FILE, content); }

// Answers travel as decimal text: 1 becomes "1", and two answers in a row read as "10".
std::string Answer(int value) { return std::to_string(value); }

TEST(ConfFlags, ValuesAndCaseRules)
{
    // The key is right, but the value runs 603 characters, "yes" followed by 600 more y's; the
    // case expects 0.
    const std::string longUart2 = "supportuart2=yes" + std::string(600, 'y') + "\n";
    struct Case {
        const char *name;
        const char *defaults;  // null: no defaults file
        std::function<int()> ask;
        int expected;
    } cases[] = {
        {"usbpod upper case", "usbpod=YES\n", QLIBCConfIsUsbpod, 1},
        {"usbpod in quotes", "usbpod=\"yes\"\n", QLIBCConfIsUsbpod, 1},
        {"usbpod no", "usbpod=no\n", QLIBCConfIsUsbpod, 0},
        {"usbpod five characters", "usbpod=yesss\n", QLIBCConfIsUsbpod, 0},
        {"usbpod missing key", "supportraid=yes\n", QLIBCConfIsUsbpod, 0},
        {"supportraid blanks around", "supportraid = yes \n", QLIBCConfSupportRaid, 1},
        {"supportraid mixed case", "supportraid=Yes\n", QLIBCConfSupportRaid, 1},
        {"supportuart2 exact", "supportuart2=\"yes\"\n", QLIBCConfSupportUart2, 1},
        {"supportuart2 upper case", "supportuart2=YES\n", QLIBCConfSupportUart2, 0},
        {"supportuart2 empty", "supportuart2=\n", QLIBCConfSupportUart2, 0},
        {"supportuart2 too long", longUart2.c_str(), QLIBCConfSupportUart2, 0},
        {"key is yes", "support_emmc_boot=yEs\n", [] { return QLIBCConfKeyIsYes("support_emmc_boot"); }, 1},
        {"key is yes, other key", "support_emmc_boot=yes\n", [] { return QLIBCConfKeyIsYes("support_ha"); }, 0},
        {"key is yes, null key", "=yes\n", [] { return QLIBCConfKeyIsYes(nullptr); }, 0},
        {"no defaults file", nullptr, QLIBCConfIsUsbpod, 0},
    };
    // Quotes around the value (usbpod, supportuart2) and blanks around key and value (supportraid)
    // are dropped. usbpod and supportraid take yes in any letter case, supportuart2 only in lower
    // case. A longer value such as "yesss", a missing key, a missing file or a null key gives 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = RunInPrivateRoot([&] {
            if (c.defaults) Defaults(c.defaults);
            return Answer(c.ask());
        });
        // ASSERT_EQ leaves the whole test at the first child that does not exit with 0, so later
        // cases are not run after it.
        ASSERT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, Answer(c.expected));
    }
}

TEST(ConfFlags, CachedFlagsKeepTheirFirstAnswer)
{
    struct Case {
        const char *name;
        const char *first;   // null: no defaults file at the first call
        const char *second;  // the file when asked again
        std::function<int()> ask;
        const char *answers;
    } cases[] = {
        {"usbpod", "usbpod=yes\n", "usbpod=no\n", QLIBCConfIsUsbpod, "11"},
        {"supportraid", "supportraid=no\n", "supportraid=yes\n", QLIBCConfSupportRaid, "00"},
        {"supportuart2", "supportuart2=yes\n", "supportuart2=no\n", QLIBCConfSupportUart2, "11"},
        {"failed first read stays false", nullptr, "usbpod=yes\n", QLIBCConfIsUsbpod, "00"},
        // Not cached: every call reads the file.
        {"key is yes", "support_ha=yes\n", "support_ha=no\n", [] { return QLIBCConfKeyIsYes("support_ha"); }, "10"},
    };
    // Each child answers once, has the file rewritten, then answers again. For supportraid, "00"
    // means the first "no" is kept although the file now says yes, and a first call made without
    // any file keeps its 0 in the same way.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = RunInPrivateRoot([&] {
            if (c.first) Defaults(c.first);
            std::string out = Answer(c.ask());
            Defaults(c.second);
            return out + Answer(c.ask());
        });
        ASSERT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, c.answers);
    }
}

TEST(ConfDualHead, MarkersDecideAndAreLeftForLaterProcesses)
{
    struct Case {
        const char *name;
        const char *defaults;  // null: no defaults file
        bool dualMarker;
        bool notDualMarker;
        int expected;
        bool dualAfter;     // "/tmp/.dualhead" exists afterwards
        bool notDualAfter;  // "/tmp/.not.dualhead" exists afterwards
    } cases[] = {
        {"key yes creates dual marker", "support_dual_head=yes\n", false, false, 1, true, false},
        {"key in upper case", "support_dual_head=\"YES\"\n", false, false, 1, true, false},
        {"key no creates not-dual marker", "support_dual_head=no\n", false, false, 0, false, true},
        {"missing key creates not-dual marker", "usbpod=yes\n", false, false, 0, false, true},
        {"not-dual marker beats the key", "support_dual_head=yes\n", false, true, 0, false, true},
        {"dual marker beats the key", "support_dual_head=no\n", true, false, 1, true, false},
        {"dual marker wins over both", "support_dual_head=no\n", true, true, 1, true, true},
        // A failed read decides nothing for later processes.
        {"unreadable defaults leave no marker", nullptr, false, false, 0, false, false},
    };
    // Each child reports its answer, then D or N for each marker left behind and - for each absent
    // one, so a yes key with no markers gives "1D-". A marker present before the call outranks the
    // key, the dual marker outranks the other, and an answer taken from the key is left behind as
    // a new marker.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = RunInPrivateRoot([&] {
            if (c.defaults) Defaults(c.defaults);
            if (c.dualMarker) writeFile("/tmp/.dualhead", "");
            if (c.notDualMarker) writeFile("/tmp/.not.dualhead", "");
            std::string out = Answer(QLIBCConfSupportDualHead());
            out += exists("/tmp/.dualhead") ? "D" : "-";
            out += exists("/tmp/.not.dualhead") ? "N" : "-";
            return out;
        });
        ASSERT_EQ(r.exitCode(), 0);
        EXPECT_EQ(r.out, Answer(c.expected) + (c.dualAfter ? "D" : "-") + (c.notDualAfter ? "N" : "-"));
    }
}

TEST(ConfDualHead, DecisionIsKeptInTheProcess)
{
    // The second call must still answer 1 although its marker is gone, the opposite marker exists
    // and the key says no. So the answer is held in the process, not read again from the markers
    // or the file.
    auto r = RunInPrivateRoot([] {
        Defaults("support_dual_head=yes\n");
        std::string out = Answer(QLIBCConfSupportDualHead());
        unlink("/tmp/.dualhead");
        writeFile("/tmp/.not.dualhead", "");
        Defaults("support_dual_head=no\n");
        return out + Answer(QLIBCConfSupportDualHead());
    });
    ASSERT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "11");
}

TEST(ConfDualHead, FailedMarkerIsLoggedAndValueStands)
{
    auto r = RunInPrivateRoot([] {
        hvxtest::SyslogCapture log;
        Defaults("support_dual_head=yes\n");
        // Another user's file held at the marker's name by a mount over it:
        // not believed, and it cannot be replaced.
        writeFile("/etc.defaults/held", "");
        writeFile("/tmp/.dualhead", "");
        // The chown comes before the bind so that the entry at the marker's name shows the foreign
        // owner. If either step fails, the child answers "no mount" and the comparison fails.
        if (chown("/etc.defaults/held", 1000, 1000) != 0 ||
            mount("/etc.defaults/held", "/tmp/.dualhead", nullptr, MS_BIND, nullptr) != 0)
            return std::string("no mount");
        std::string out = Answer(QLIBCConfSupportDualHead());
        // The test expects the key's answer to stand although the marker could not be written,
        // with the LOG_ERR line as the only trace of that.
        out += log.contains(LOG_ERR, "Failed to touch '/tmp/.dualhead'") ? " logged" : " -";
        return out;
    });
    ASSERT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "1 logged");
}

// Markers are believed only when they are our own regular files: another
// user's entry at either name (a file, a link, a fifo) counts as
// absent; the key decides, another user's entry at either name goes and the
// decision is left in a marker of ours. Nothing a link leads to changes.
TEST(ConfDualHead, AnotherUsersMarkersAreNotBelieved)
{
    struct Case {
        const char *name;
        const char *defaults;
        const char *marker;  // where another user's entry stands
        const char *kind;    // "file", "link" or "fifo"
        int expected;
    } cases[] = {
        {"a dual marker of theirs on a single head", "support_dual_head=no\n", "/tmp/.dualhead", "file", 0},
        {"a not-dual marker of theirs on a dual head", "support_dual_head=yes\n", "/tmp/.not.dualhead", "file", 1},
        {"a link of theirs to a file of ours", "support_dual_head=no\n", "/tmp/.dualhead", "link", 0},
        {"a fifo of theirs", "support_dual_head=yes\n", "/tmp/.not.dualhead", "fifo", 1},
        {"their file where our marker goes", "support_dual_head=yes\n", "/tmp/.dualhead", "file", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = RunInPrivateRoot([&] {
            Defaults(c.defaults);
            // The contents are read back at the end, which shows whether anything was written
            // through the link that points here.
            writeFile("/etc.defaults/ours", "kept");
            std::string kind = c.kind;
            if (kind == "file") writeFile(c.marker, "");
            if (kind == "link" && symlink("/etc.defaults/ours", c.marker) != 0) return std::string("no link");
            if (kind == "fifo" && mkfifo(c.marker, 0666) != 0) return std::string("no fifo");
            // lchown changes the entry itself, so a link becomes uid 1000's while the file it
            // leads to stays ours.
            if (lchown(c.marker, 1000, 1000) != 0) return std::string("no chown");
            std::string out = Answer(QLIBCConfSupportDualHead());
            for (const char *m : {"/tmp/.dualhead", "/tmp/.not.dualhead"}) {
                struct stat st;
                // A name reads as - when absent, ours only for a regular file with our effective
                // uid, and theirs for anything else, a link or fifo included.
                out += lstat(m, &st) != 0                           ? " -"
                       : S_ISREG(st.st_mode) && st.st_uid == geteuid() ? " ours"
                                                                       : " theirs";
            }
            return out + " " + hvxtest::readFile("/etc.defaults/ours");
        });
        ASSERT_EQ(r.exitCode(), 0);
        // A single-head answer expects "0 - ours kept": the foreign entry is gone, our not-dual
        // marker is in place and the linked file is untouched. A dual answer expects "1 ours -
        // kept".
        EXPECT_EQ(r.out, Answer(c.expected) + (c.expected ? " ours -" : " - ours") + " kept");
    }
}

}  // namespace
