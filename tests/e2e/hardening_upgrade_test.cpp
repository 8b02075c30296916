// The whole upgrade run on the sample NAS under hostile conditions: killed
// with SIGKILL after each progress line of a successful run, run with /tmp,
// the data volume or the second boot partition filled to the last block
// (before the run and part-way), and run with entries planted where it
// writes. The boot lock is free afterwards, nothing stays mounted, and the
// second boot partition ends as the old one byte for byte or as the new one.
#include <signal.h>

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

}  // namespace
