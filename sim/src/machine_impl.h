// Shared by the test's side of a machine (machine*.cpp) and its init.
#pragma once

#include <errno.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "hvxsim/machine.h"
#include "wire.h"

namespace hvxsim::detail {

// Paths inside the machine where the stand-ins keep what they record.
inline constexpr const char *kSimDir = "/.sim";
inline constexpr const char *kPreloadDir = "/.sim/lib";
inline constexpr const char *kClockLog = "/.sim/clock.log";
inline constexpr const char *kBiosLog = "/.sim/kovabios.log";
inline constexpr const char *kBiosAnswers = "/.sim/kovabios.answers";
inline constexpr const char *kMtdLog = "/.sim/mtd.log";
inline constexpr const char *kMtdLayout = "/.sim/mtd.layout";
inline constexpr const char *kMtdEraseSize = "/.sim/mtd.erasesize";
inline constexpr const char *kMtdAnswers = "/.sim/mtd.answers";
inline constexpr const char *kPowerLog = "/.sim/power.log";
inline constexpr const char *kNodeDir = "/.sim/dev";    // nodes of volume images and power-cut copies
inline constexpr const char *kKeptDir = "/.sim/kept";   // file systems kept mounted
inline constexpr const char *kClockLib = "libsim_clock.so";
inline constexpr const char *kBiosLib = "libsim_kovabios.so";
inline constexpr const char *kMtdLib = "libsim_mtd.so";

struct InitConfig {
    Options options;
    std::string rootDir;  // host path the machine's root tmpfs is mounted on
    int ctl = -1;         // the init's end of the control channel
    int syslogRecord = -1, flagRecord = -1, uartRecord = -1;  // shared with the test
    // Host files of the stand-ins; empty when not built.
    std::string clockLib, biosLib, sfdisk, cksum;
    std::string mtdLib, power;  // the flash driver; reboot, halt and poweroff
};

// The machine's holder (forked by the test): enters new namespaces and
// starts the init, then waits for it. Never returns.
[[noreturn]] void holderMain(const InitConfig &config, pid_t testPid);

// Closes every descriptor from 3 up except those listed.
void closeAllExcept(std::initializer_list<int> keep);

// The test's side.
using Clock = std::chrono::steady_clock;

[[noreturn]] void sysFail(const std::string &what, int err = errno);
Fd memFile(const char *name);  // an anonymous file, as the machine's records are
std::string readFrom(int fd, off_t offset);  // to the end
std::string readHostFile(const std::string &path);

}  // namespace hvxsim::detail

namespace hvxsim {

struct Machine::Impl {
    Options opt;
    std::string scratch, rootDir, imagesDir, inspectDir;
    Fd ctl, syslogRec, flagRec, uartRec;
    pid_t holder = -1, init = -1;
    Tree root;
    std::map<pid_t, int> exits;
    off_t syslogOffset = 0;
    std::vector<LogRecord> logs;
    struct Loop {
        int number;
        std::string image;
        std::string node;
        uint64_t offset, size;  // the part of the image; size 0: to its end
        dev_t dev;
    };
    std::vector<Loop> loops;
    std::map<unsigned long, std::string> biosAnswers;
    int counter = 0;

    // The control channel (machine.cpp).
    void take(wire::Message &msg);
    wire::Message call(wire::Message req);
    // One message, if one comes within the time; false otherwise.
    bool pump(std::chrono::milliseconds timeout);
    void sync();
    void check(const wire::Message &rep, const std::string &what);

    // Images and loop devices (machine_disks.cpp).
    std::string newImage(const std::string &node, uint64_t bytes);
    void makeFs(const std::string &image, const std::string &type, uint64_t offset, uint64_t bytes,
                const std::vector<std::string> &extra = {});
    int attachLoop(const std::string &node, const std::string &image, uint64_t offset, uint64_t size);
    static bool loopHolds(int number, const std::string &image);
    // Mounts a machine node inside the machine, named as the program names it.
    void mountNode(const std::string &node, const std::string &target, const std::string &type, unsigned long flags);
    // Mounts a machine node on a new directory outside the machine's view:
    // the directory and its descriptor.
    std::pair<std::string, Fd> mountOutside(const std::string &node, const std::string &type, unsigned long flags);

    // Power cuts (machine_power.cpp).
    const Loop &loopOf(const std::string &nodeOrPath);
    // Lets go of a copy's loop device, waits for it to detach, removes the image.
    void releaseCopy(const std::string &node, int number, const std::string &image) noexcept;

    // Ends the machine and waits for its loop devices (machine.cpp).
    void teardown() noexcept;
};

}  // namespace hvxsim
