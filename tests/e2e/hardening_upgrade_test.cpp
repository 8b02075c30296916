// The whole upgrade run on the sample NAS under hostile conditions: killed
// with SIGKILL after each progress line of a successful run, run with /tmp,
// the data volume or the second boot partition filled to the last block
// (before the run and part-way), and run with entries planted where it
// writes. The boot lock is free afterwards, nothing stays mounted, and the
// second boot partition ends as the old one byte for byte or as the new one.
#include <signal.h>

#include <exception>

#include <string>
#include <vector>

#include "driver_run.h"
#include "test_paths.h"
#include "upgrade_nas.h"

namespace {

using namespace upgradetest;
using hvxsim::Patch;

constexpr const char *kStagepointLib = "/.sim/lib/libsim_stagepoint.so";

// The progress lines of a successful ordinary run, each as the first (and
// for P:60 the only) writing of its text.
const std::vector<std::string> kStages = {"A:10:", "P:0:", "P:10:", "P:30:", "P:40:", "P:60:", "P:70:",
                                          "P:80:", "P:100:", "C:0:", "C:70:", "C:100:", "R:0:"};

struct Scene {
    UpdateNas nas;
    Patch patch;
    explicit Scene(const hvxsim::Options &o = {}) : nas(o), patch(hvxsim::updatePatch(nas.m))
    {
        nas.install(patch);
        nas.m.installProgram(hvxtest::buildPath("sim/standins/stagepoint/libsim_stagepoint.so"), kStagepointLib);
    }
    // The ordinary run, with an action once the given line is written.
    hvxsim::RunResult runWith(const std::string &at)
    {
        hvxsim::Command c = nas.command({});
        if (!at.empty()) {
            c.preload.push_back(kStagepointLib);
            c.env.push_back("HVX_SIM_AT=" + at);
        }
        return nas.m.run(c);
    }
    // The second boot partition without what a test filled it with.
    Files partitionNow()
    {
        Files f = nas.partition("/dev/kovaboot2");
        f.erase(".stagepoint.fill");
        for (auto it = f.begin(); it != f.end();) it = it->first.rfind(".filler", 0) == 0 ? f.erase(it) : std::next(it);
        return f;
    }
    // "" when the partition is the old one byte for byte or holds the new
    // images and the run said so.
    std::string partitionVerdict(int exitCode)
    {
        Files now = partitionNow();
        if (filesDiff(now, nas.before).empty()) return "";
        if (exitCode == 0 && holdsImagesOf(now, patch)) return "";
        return "mixed partition:" + filesDiff(now, nas.before);
    }
};

TEST(HardeningUpgrade, KilledAfterEachProgressLineThenRunAgain)
{
    for (const std::string &stage : kStages) {
        SCOPED_TRACE("killed after " + stage);
        Scene s;
        hvxsim::RunResult first = s.runWith(stage + "#1=kill");
        ASSERT_TRUE(first.signaled()) << "the run ended before " << stage << " with " << first.exitCode();
        EXPECT_EQ(first.signal(), SIGKILL);
        auto sem = s.nas.m.semaphore(kBootSemKey);
        if (sem) {
            EXPECT_EQ(sem->value, 1) << "the boot lock is still taken";
        }
        hvxsim::RunResult second = s.nas.run({});
        ASSERT_TRUE(second.exited());
        EXPECT_EQ(second.exitCode(), 0) << testing::PrintToString(s.nas.m.logMessages());
        EXPECT_TRUE(holdsImagesOf(s.partitionNow(), s.patch));
        // Written over the killed run's last line, never truncated: a longer
        // text's tail may stay after the blanks.
        EXPECT_EQ(s.nas.progress().rfind("R:0:      ", 0), 0u) << s.nas.progress();
        EXPECT_TRUE(s.nas.m.root().exists("/volume1/checksum.kova"));
        s.nas.expectReleased();
    }
}

// Fills the file system of a machine path to its last block, from outside
// the machine for a boot partition (root there may take ext2's reserved
// blocks).
void fillFromOutside(UpdateNas &nas, const std::string &node)
{
    hvxsim::Machine::Mounted p = nas.m.inspect(node);
    int n = 0;
    for (size_t chunk = 1 << 20; chunk > 0; chunk /= 2)
        for (;;) {
            try {
                p.tree().write("/.filler" + std::to_string(n++), std::string(chunk, '\0'));
            } catch (const std::exception &) {
                break;
            }
        }
}

void fillInside(UpdateNas &nas, const std::string &dir)
{
    nas.m.sh("cd '" + dir + "' && for i in 1 2 3 4 5 6 7 8; do cat /dev/zero > .filler$i 2>/dev/null; done; sync");
}

struct FullCase {
    const char *name;
    std::string before;  // "tmp", "volume", "boot": full before the run
    std::string at;      // or filled once this line is written ("P:40:")
    std::string dir;     // the directory whose file system the stage point fills
    int code;            // the run's code
};

// The second boot partition after each: the old one byte for byte, or the
// new images after a run that succeeded.

TEST(HardeningUpgrade, FileSystemsFullBeforeAndDuringTheRun)
{
    const FullCase cases[] = {
        // No room for the collection file: the install fails and the images
        // are restored. No room for the progress text either.
        {"/tmp full before", "tmp", "", "", 16},
        {"data volume full before", "volume", "", "", 15},
        // The new images take the blocks of the old ones they replace.
        {"second boot partition full before", "boot", "", "", 0},
        {"/tmp filled before the install", "", "P:40:", "/tmp", 16},
        {"boot partition filled before the install", "", "P:40:", "/tmp/bootmnt", 0},
        {"boot partition filled before the verification", "", "P:60:", "/tmp/bootmnt", 0},
        {"data volume filled before the backup", "", "P:30:", "/volume1", 15},
        // The payload cannot be staged: rolled back.
        {"data volume filled before the post-action", "", "C:0:", "/volume1", 26},
        {"/tmp filled before the post-action", "", "C:0:", "/tmp", 0},
    };
    for (const FullCase &c : cases) {
        SCOPED_TRACE(c.name);
        hvxsim::Options o;
        if (c.before == "tmp") o.tmpBytes = 4u << 20;
        Scene s(o);
        if (c.before == "tmp") fillInside(s.nas, "/tmp");
        if (c.before == "volume") fillInside(s.nas, "/volume1");
        if (c.before == "boot") fillFromOutside(s.nas, "/dev/kovaboot2");
        hvxsim::RunResult r = s.runWith(c.at.empty() ? "" : c.at + "#1=fill:" + c.dir);
        ASSERT_TRUE(r.exited()) << (r.timedOut ? "timed out" : "signal " + std::to_string(r.signal()));
        EXPECT_EQ(r.exitCode(), c.code) << testing::PrintToString(s.nas.m.logMessages());
        if (c.before != "tmp") {
            const char stage = c.code == 15 || c.code == 16 || c.code == 21 ? 'P' : c.code == 26 ? 'C' : 'R';
            std::string want = c.code ? std::string(1, stage) + ":-" + std::to_string(c.code) + ":      " : "R:0:      ";
            EXPECT_EQ(s.nas.progress().rfind(want, 0), 0u) << s.nas.progress();
        }
        EXPECT_EQ(s.partitionVerdict(r.exitCode()), "");
        s.nas.expectReleased();
    }
}

}  // namespace
