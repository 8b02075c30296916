// Shared by the flash-partition sources.
#pragma once

#include <stdint.h>
#include <syslog.h>

#include <string>

#include "flash/mtd.h"

// "name(line): " messages carry the operation's own name.
#define FLASH_LOG(fmt, ...) syslog(LOG_ERR, fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace updtflash {

// The erase blocks that n bytes occupy; none without a block size.
inline int32_t blocksFor(uint64_t bytes, uint32_t unit = gEraseBlockSize)
{
    if (unit == 0) return 0;
    return static_cast<int32_t>(bytes / unit + (bytes % unit ? 1 : 0));
}

// "<patch dir>/b@ckup/mtd_<name>".
std::string backupPath(const char *szName);
// A path as one word of a dd operand: "if=" + word. Double-quoted as the
// commands are documented when that is safe, else quoted by the helper.
std::string ddOperand(const char *szKey, const std::string &path);
// 1 when the file exists.
bool exists(const std::string &path);

}  // namespace updtflash
