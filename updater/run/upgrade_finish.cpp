// How an upgrade run ends: the database dump of a successful run on an old
// installed system, and the epilogue of every failed run.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kova_service.h"
#include "qlibc_file.h"
#include "qlibc_list.h"
#include "qlibc_proc.h"
#include "qlibc_entry.h"
#include "base/log.h"
#include "base/state_files.h"
#include "run/upgrade_run.h"

namespace {

constexpr const char *kVersionFile = "/etc.defaults/VERSION";
constexpr const char *kDumpScript = "/tmp/.@DDPGDUMP.sh";

// Starts the installed database service, dumps every database into the
// database directory and stops the service again.
constexpr char kDumpScriptText[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/kova/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/kova/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/kova/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

// The script runs as root from world-writable /tmp: it is made anew, never
// through a link or into a file someone else left there, and only a
// complete one is kept.
bool WriteDumpScript()
{
    int fd = qlibc::UniqueFd(QLIBCFileCreateNew(kDumpScript, 0700)).release();
    FILE *fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!fp) {
        int err = errno;
        if (fd >= 0) close(fd);
        errno = err;
        UPDT_LOG(LOG_ERR, "%s:%d failed to create script for upgrading PostgreSQL [%m]");
        return false;
    }
    bool bWritten = fwrite(kDumpScriptText, 1, sizeof kDumpScriptText - 1, fp) == sizeof kDumpScriptText - 1;
    if (fclose(fp) != 0) bWritten = false;
    if (!bWritten) {
        UPDT_LOG(LOG_ERR, "%s:%d failed to create script for upgrading PostgreSQL [%m]");
        unlink(kDumpScript);
    }
    return bWritten;
}

// Installed build 7135 left "hvx-upgrade" in the custom list of package
// services when an update failed; a failed run takes it out again.
void ResetPackageReasons()
{
    QLIBCList *pServices = QLIBCListAlloc(1024);
    QLIBCList *pCustom = QLIBCListAlloc(1024);
    if (!pServices || !pCustom) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to alloc list [0x%04X %s:%d]", UPDT_ERR_ARGS);
    } else if (KOVAServiceEnum(&pServices) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to enum service [0x%04X %s:%d]", UPDT_ERR_ARGS);
    } else {
        for (int32_t i = 0; i < pServices->nItem; ++i) {
            const char *szService = QLIBCListGet(pServices, i);
            if (!szService || !szService[0] || KOVAServiceIsPackage(szService) != 1) continue;
            QLIBCListReset(pCustom);
            if (KOVAServiceCfgConfigInfoGet(szService, SERVICECFG_INFO_CUSTOM, &pCustom) != 0) {
                UPDT_LOG(LOG_ERR, "%s:%d Failed to get info of %s [0x%04X %s:%d]", szService, UPDT_ERR_ARGS);
                continue;
            }
            int32_t index = QLIBCListFind(pCustom, "hvx-upgrade");
            if (index < 0) continue;
            if (!QLIBCListRemove(pCustom, index) ||
                KOVAServiceCfgConfigInfoSet(szService, SERVICECFG_INFO_CUSTOM, pCustom) != 0)
                UPDT_LOG(LOG_ERR, "%s:%d Failed to reset %s [0x%04X %s:%d]", szService, UPDT_ERR_ARGS);
        }
    }
    QLIBCListFree(pServices);
    QLIBCListFree(pCustom);
}

}  // namespace

void UpgradeDumpDatabase(void)
{
    char szBuild[256] = {};
    bool bFailed = false;
    if (QLIBCFileGetKeyValue(kVersionFile, "buildnumber", szBuild, sizeof szBuild, 0) < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get build number");
        bFailed = true;
    } else if (strtol(szBuild, nullptr, 10) <= 5873) {
        // Only a script made here runs: a file of its name that could not be
        // replaced is someone else's.
        if (!WriteDumpScript() || access(kDumpScript, F_OK) != 0 ||
            QLIBCExec("/bin/sh", kDumpScript, nullptr, nullptr, nullptr) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d failed to dump database[0x%04X %s:%d]", UPDT_ERR_ARGS);
            bFailed = true;
        }
    }
    // Whatever stands at the name goes, a directory someone else put there
    // too: the run leaves /tmp as a clean run does.
    QLIBCEntryRemove(kDumpScript);
    if (bFailed) UPDT_LOG(LOG_ERR, "%s:%d Failed to dump pgsql database.");
}

int UpgradeFailureEpilogue(int code, char stage)
{
    char szBuild[16] = {};
    if (QLIBCFileGetKeyValue(kVersionFile, "buildnumber", szBuild, sizeof szBuild, 0) < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get build number [0x%04X %s:%d]", UPDT_ERR_ARGS);
    } else if (strcmp(szBuild, "7135") != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d No need to reset reason for v.%s ", szBuild);
    } else {
        UPDT_LOG(LOG_ERR, "%s:%d Start reset reason for v.%s ", szBuild);
        ResetPackageReasons();
    }

    char szLine[64];
    snprintf(szLine, sizeof szLine, "Failed to accomplish the update! (errno = %d)", code);
    UPDT_LOG(LOG_ERR, "%s:%d %s", szLine);
    UPDTLogWrite(szLine);
    UPDTProgressSet(stage, -code);
    return code;
}
