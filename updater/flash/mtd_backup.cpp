/*
 * Saves the current content of each listed partition before an update. Every name is checked
 * first. Then the backup directory under the patch directory is removed and made anew, and each
 * partition's device is copied into its own backup file with dd. Any failure returns -1 at once,
 * so files already copied stay behind.
 */
#include <string>

#include "base/mounts.h"
#include "flash/mtd.h"
#include "flash/mtd_internal.h"
#include "base/settings.h"
#include "base/shell.h"
#include "base/state_files.h"

int UPDTBackupOldPartition(const FlashPartitionInfo *pInfo, int cInfo)
{
    if (!pInfo || cInfo <= 0) {
        FLASH_LOG("%s(%d): parameter error ");
        return -1;
    }
    // Names come from flash: they become paths and parts of commands. One
    // that is refused leaves the backup area as it was.
    for (int i = 0; i < cInfo; ++i) {
        if (!UPDTFlashNameIsSafe(pInfo[i].name)) {
            FLASH_LOG("%s(%d): bad partition name at %d", i);
            return -1;
        }
    }
    std::string dir = UPDTShellQuote(std::string(szPatchDir) + "/" + UPDT_FLASH_BACKUP_DIR);
    std::string cmd = "/bin/rm -rf " + dir + "; /bin/mkdir -p " + dir;
    syslog(LOG_ERR, "szCmd=[%s]", cmd.c_str());
    if (UPDTExecute(cmd.c_str()) != 0) return -1;
    for (int i = 0; i < cInfo; ++i) {
        const char *szDevice = SzUPDTGetDeviceByName(pInfo[i].name);
        if (!szDevice) {
            FLASH_LOG("%s(%d): fail to get device path");
            return -1;
        }
        cmd = "/bin/dd " + updtflash::ddOperand("if", szDevice) + " " +
              updtflash::ddOperand("of", updtflash::backupPath(pInfo[i].name)) + " bs=16384";
        FLASH_LOG("%s(%d): command=[%s]", cmd.c_str());
        if (UPDTExecute(cmd.c_str()) != 0) return -1;
        // Progress moves by 5 per partition from 30: partition i reports 30 + 5*i, so the third
        // reports 40.
        UPDTProgressSet('P', 30 + 5 * i);
    }
    return 0;
}
