// Shared by the test's side of a machine and its init.
#pragma once

#include <string>

#include "hvxsim/machine.h"

namespace hvxsim::detail {

// Paths inside the machine where the stand-ins keep what they record.
inline constexpr const char *kSimDir = "/.sim";
inline constexpr const char *kPreloadDir = "/.sim/lib";
inline constexpr const char *kClockLog = "/.sim/clock.log";
inline constexpr const char *kBiosLog = "/.sim/kovabios.log";
inline constexpr const char *kBiosAnswers = "/.sim/kovabios.answers";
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

}  // namespace hvxsim::detail
