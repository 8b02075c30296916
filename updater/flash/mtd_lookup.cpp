/*
 * Holds the flash globals that the update code shares, and the lookups over them. It maps a
 * partition name to a device through the gFlashPartitionDevices table and a name to a record
 * index. It also tests for reserved names, checks whether a name may go into a path or command,
 * and builds the backup path and the dd operand.
 */
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include "flash/mtd.h"
#include "flash/mtd_internal.h"
#include "base/settings.h"
#include "base/shell.h"

// Stays 0 until a patch-info initializer sets it; blocksFor then counts no blocks.
uint32_t gEraseBlockSize = 0;

namespace {
// Holds only the terminator, so every lookup fails until a real table is put in
// gFlashPartitionDevices.
const FlashPartitionDevice kNoDevices[] = {{nullptr, nullptr}};
}  // namespace

const FlashPartitionDevice *gFlashPartitionDevices = kNoDevices;
int64_t gFlashBytesDone = 0;
int64_t gFlashBytesTotal = 0;

namespace {

constexpr size_t kNameBytes = sizeof(FlashPartitionInfo::name);

// A record's name compared within its 16 bytes: a name without its NUL
// matches nothing.
bool recordNamed(const FlashPartitionInfo &r, const char *szName)
{
    return strnlen(r.name, kNameBytes) < kNameBytes && strcasecmp(r.name, szName) == 0;
}

}  // namespace

const char *SzUPDTGetDeviceByName(const char *szName)
{
    if (!szName) {
        FLASH_LOG("%s(%d): parameter error");
        return nullptr;
    }
    for (const FlashPartitionDevice *d = gFlashPartitionDevices; d && d->name; ++d)
        if (strcasecmp(d->name, szName) == 0) return d->device;
    FLASH_LOG("%s(%d): unknown partition name [%s]", szName);
    return nullptr;
}

int GetIdxByName(const char *szName, const FlashPartitionInfo *pInfo, int cInfo)
{
    if (!szName || !pInfo) {
        FLASH_LOG("%s(%d): parameter error");
        return -1;
    }
    for (int i = 0; i < cInfo; ++i)
        if (recordNamed(pInfo[i], szName)) return i;
    FLASH_LOG("%s(%d): unknown partition name [%s]", szName);
    return -1;
}

int IsReservedFlashPartition(const char *szName)
{
    if (!szName) return 0;
    for (const char *reserved : {"vendor", "RedBoot Config", "FIS Directory"})
        if (strcasecmp(szName, reserved) == 0) return 1;
    return 0;
}

// A name must take 1 to 15 of the 16 bytes, leaving room for its NUL. It must also contain no
// slash, double quote, dollar sign, backtick or backslash, since these would leave the backup
// directory or act inside double quotes.
int UPDTFlashNameIsSafe(const char *szName)
{
    if (!szName) return 0;
    size_t len = strnlen(szName, kNameBytes);
    if (len == 0 || len == kNameBytes) return 0;
    return strpbrk(szName, "/\"$`\\") == nullptr;
}

namespace updtflash {

std::string backupPath(const char *szName)
{
    return std::string(szPatchDir) + "/" + UPDT_FLASH_BACKUP_DIR + "/mtd_" + szName;
}

std::string ddOperand(const char *szKey, const std::string &path)
{
    if (path.find_first_of("\"$`\\") == std::string::npos) return std::string(szKey) + "=\"" + path + "\"";
    return std::string(szKey) + "=" + UPDTShellQuote(path);
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace updtflash
