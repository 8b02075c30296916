// The sample NAS and patch, and the small program that runs a patch's
// program on them outside of any test framework.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "hvxsim/sample.h"
#include "hvxsim/text.h"

namespace {

using namespace hvxsim;

TEST(SampleNas, BootPartitionMatchesItsChecksumFile)
{
    Machine m;
    sampleNas(m);
    // Mounts the second boot partition inside the machine and runs cksum -o 3 on each file named
    // in checksum.kova, in file order.
    RunResult r = m.sh(
        "set -e; mkdir -p /tmp/bootmnt; mount -t ext2 /dev/kovaboot2 /tmp/bootmnt; cd /tmp/bootmnt;"
        "while read crc size name rest; do /usr/bin/cksum -o 3 \"$name\"; done < checksum.kova;"
        "cd /; umount /tmp/bootmnt");
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    Machine::Mounted boot = m.inspect("/dev/kovaboot2");
    std::istringstream listed(boot.tree().read("/checksum.kova")), tool(r.out);
    int lines = 0;
    // Stops at the shorter of the two listings. Each listed line has five words, and its first
    // three must equal the three words cksum prints.
    for (std::string want, got; std::getline(listed, want) && std::getline(tool, got); ++lines) {
        auto w = words(want), g = words(got);
        ASSERT_EQ(w.size(), 5u);
        ASSERT_EQ(g.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 3), g);
    }
    EXPECT_EQ(lines, 4);
}

TEST(SampleNas, SystemDiskHoldsTheInstalledSystem)
{
    Machine m;
    sampleNas(m);
    // The fifth word of the sfdisk line for partition 1 must be "fd".
    EXPECT_EQ(words(m.sh("/sbin/sfdisk -l -uS -N1 /dev/sda").out)[4], "fd");
    RunResult r = m.sh("mkdir /tmpRoot && mount /dev/sda1 /tmpRoot && diff /etc.defaults/VERSION /tmpRoot/etc.defaults/VERSION");
    EXPECT_EQ(r.exitCode(), 0) << r.out << r.err;
    // The root's VERSION is the text a default SystemSpec produces.
    EXPECT_EQ(m.root().read("/etc.defaults/VERSION"), SystemSpec{}.versionText());
}

TEST(SampleNas, PatchNamesTheVendorFileAsThePatchDoes)
{
    Patch patch = samplePatch();
    std::vector<std::string> names;
    for (const auto &e : patch.entries()) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"zImage", "rd.gz", "grub_cksum.kova", "vender"}));
}

struct Outcome {
    int status;
    std::string out;
};

// Runs sim_run through the shell with the probe as its program. status is -1 when popen fails or
// the child did not exit normally.
Outcome simRun(const std::string &args)
{
    // The build tree's path may hold blanks.
    std::string cmd = "'" + builtFile("sim/tools/sim_run") + "' --program '" + builtFile("sim/probe/sim_probe") +
                      "' -- " + args;
    FILE *p = popen(cmd.c_str(), "r");
    Outcome o{-1, ""};
    if (!p) return o;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) o.out.append(buf, n);
    int st = pclose(p);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

TEST(SimRun, RunsThePatchProgramAndShowsWhatItLeft)
{
    Outcome exit = simRun("exit 5");
    EXPECT_EQ(exit.status, 5);
    Outcome log = simRun("log 3 'main.cpp:1 hello'");
    EXPECT_EQ(log.status, 0);
    // "log 3" logs at LOG_ERR with the user facility added, 8 | 3 = 11.
    EXPECT_NE(log.out.find("--- syslog\n<11> main.cpp:1 hello\n"), std::string::npos) << log.out;
    Outcome self = simRun("self");
    EXPECT_NE(self.out.find("argv0=/volume1/upd@te/updater"), std::string::npos) << self.out;
}

}  // namespace
