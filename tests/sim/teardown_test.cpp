// Nothing of a machine survives it: no process, mount, loop device or
// semaphore, whether the test ends normally or its process is killed.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hvxsim/machine.h"
#include "eventually.h"
#include "temp_dir.h"

namespace {

using namespace hvxsim;
using namespace std::chrono_literals;
using hvxtest::eventually;

// The argument of a sleep left running, unique to the process that made it
// (tests run in parallel).
std::string marker(pid_t pid) { return "7777." + std::to_string(pid); }

std::string hostMounts() { return hvxtest::readFile("/proc/self/mountinfo"); }

bool processAlive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// A process on the host whose command line is "sleep <marker>".
bool markedSleeperAlive(const std::string &mark)
{
    DIR *proc = opendir("/proc");
    if (!proc) return false;
    bool found = false;
    std::string want = std::string("sleep") + '\0' + mark + '\0';
    while (struct dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        try {
            if (hvxtest::readFile(std::string("/proc/") + e->d_name + "/cmdline").find(want) != std::string::npos)
                found = true;
        } catch (const std::exception &) {
            // The process ended while we looked.
        }
    }
    closedir(proc);
    return found;
}

bool loopUsesDir(int number, const std::string &dir)
{
    try {
        return hvxtest::readFile("/sys/block/loop" + std::to_string(number) + "/loop/backing_file").rfind(dir, 0) == 0;
    } catch (const std::exception &) {
        return false;  // detached
    }
}

// A machine with something of every kind in use; cut is a power cut's copy
// of a volume on an image, left for the caller to hold.
void busyMachine(Machine &m, std::optional<Machine::Mounted> &cut)
{
    m.attachFilesystem("/dev/kovaboot2", FsSpec{});
    DiskSpec d;
    d.partitions = {{0, 8192, 0x83, false, FsSpec{"ext2", 0, {}}}};
    m.attachDisk("/dev/sda", d);
    m.addVolume("/volume1", 4 << 20);
    m.addVolumeImage("/volume2", 8 << 20);
    m.keepMounted("/dev/sda1", "ext2");
    cut.emplace(m.powerCut("/volume2"));
    ASSERT_EQ(m.sh("mkdir -p /tmp/bootmnt && mount -t ext2 /dev/kovaboot2 /tmp/bootmnt").exitCode(), 0);
    Command daemon;
    daemon.program = "/bin/sh";
    daemon.args = {"-c", "setsid sleep " + marker(getpid()) + " </dev/null >/dev/null 2>&1 &"};
    daemon.fakeClock = false;
    ASSERT_EQ(m.run(daemon).exitCode(), 0);
    m.holdSemaphore(0x9335808);  // taken and given back: the semaphore stays in the machine
    ASSERT_TRUE(eventually([] { return markedSleeperAlive(marker(getpid())); }));
}

TEST(Teardown, NothingOutlivesTheMachine)
{
    std::string mountsBefore = hostMounts();
    pid_t init;
    std::vector<int> loops;
    std::string scratch;
    {
        Machine m;
        std::optional<Machine::Mounted> cut;
        busyMachine(m, cut);
        init = m.initHostPid();
        loops = m.loopDevices();
        scratch = m.scratchDir();
        ASSERT_GT(init, 0);
        ASSERT_EQ(loops.size(), 5u);
        for (int l : loops) EXPECT_TRUE(loopUsesDir(l, scratch)) << l;
        EXPECT_TRUE(processAlive(init));
        EXPECT_TRUE(m.semaphore(0x9335808));
    }
    EXPECT_FALSE(processAlive(init));
    EXPECT_FALSE(markedSleeperAlive(marker(getpid())));
    for (int l : loops) EXPECT_FALSE(loopUsesDir(l, scratch)) << l;
    EXPECT_FALSE(std::filesystem::exists(scratch));
    EXPECT_EQ(hostMounts(), mountsBefore);
    errno = 0;
    EXPECT_EQ(semget(0x9335808, 0, 0), -1);
}

TEST(Teardown, KilledTestProcessLeavesNothingEither)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        try {
            Machine m;
            std::optional<Machine::Mounted> cut;
            busyMachine(m, cut);
            std::ostringstream out;
            // The scratch path last, on a line of its own: it may hold blanks.
            out << m.initHostPid();
            for (int l : m.loopDevices()) out << " " << l;
            out << "\n" << m.scratchDir();
            std::string text = out.str();
            if (write(report[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
        } catch (...) {
            _exit(1);
        }
        // The machine's destructor never runs.
        kill(getpid(), SIGKILL);
    }
    close(report[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(report[0]);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed to build its machine";

    size_t lf = text.find('\n');
    ASSERT_NE(lf, std::string::npos) << text;
    std::istringstream in(text.substr(0, lf));
    const std::string scratch = text.substr(lf + 1);
    pid_t init;
    ASSERT_TRUE(in >> init) << text;
    std::vector<int> loops;
    for (int l; in >> l;) loops.push_back(l);
    ASSERT_EQ(loops.size(), 5u);

    EXPECT_TRUE(eventually([&] { return !processAlive(init); }));
    EXPECT_TRUE(eventually([&] { return !markedSleeperAlive(marker(child)); }));
    for (int l : loops) EXPECT_TRUE(eventually([&] { return !loopUsesDir(l, scratch); })) << l;
    // Only the scratch files in the build tree stay behind a killed test.
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
