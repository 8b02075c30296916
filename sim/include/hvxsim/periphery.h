// The machine's flash partitions and power commands, as the flash driver
// stand-in (libsim_mtd.so) and the recording reboot, halt and poweroff see
// them. The devices "/dev/mtd<N>" are plain files the test writes with
// m.root().write().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hvxsim/machine.h"

namespace hvxsim {

// One ioctl on a flash device.
struct MtdRequest {
    pid_t pid;
    std::string device;  // "/dev/mtd0"
    unsigned long request;
    std::string bytes;   // the argument as passed (for the format request, the count as 4 bytes)
};

std::vector<MtdRequest> mtdRequests(Machine &m);
// The layout the one-device driver reports: eight (size, data length) pairs.
void setMtdLayout(Machine &m, const std::vector<std::pair<int32_t, int32_t>> &partitions);
// The erase size MEMGETINFO reports (default 16384).
void setMtdEraseSize(Machine &m, uint32_t bytes);
// Makes a request fail with the result and errno.
void setMtdFailure(Machine &m, unsigned long request, int result, int error);

// Each call of the machine's reboot, halt or poweroff: the name it was
// started under, then its arguments ("poweroff", "halt -f").
std::vector<std::string> powerCalls(Machine &m);

}  // namespace hvxsim
