/*
 * Runs the pre- or post-upgrade hook table for the installed build. HookExecute reads the build
 * number and picks the table, and HookTableExecute walks its rows up to one without an action.
 * HookEntryExecute skips each row whose version is below the build, and HookActionRun forks a
 * child for each action and turns its wait status into a result. A failing hard row stops a
 * pre-upgrade run; any other failure is only logged.
 */
#include "run/hooks.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qlibc_file.h"
#include "qlibc_proc.h"
#include "base/log.h"

int HookPreActionNone(void) { return 0; }
int HookPostActionNone(void) { return 0; }

int HookActionRun(HookAction action)
{
    pid_t pid = QLIBCProcForkCloseIO();
    if (pid < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d fork failed");
        return -1;
    }
    if (pid == 0) {
        // The action's own memory and streams die with the child: nothing
        // it leaves behind reaches the updater, no buffer is flushed twice.
        _exit(action ? action() : 0);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it. The status's high byte is the exit code, and
    // it is 0 for a child killed by a signal.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return (status >> 8) & 0xFF;
}

int HookEntryExecute(const HookEntry *pEntry, uint32_t build)
{
    if (!pEntry) {
        UPDT_LOG(LOG_ERR, "%s:%d bad parameter");
        return -1;
    }
    if (pEntry->version != 0) {
        // A row applies to builds up to its version: with version 4000, build 4100 skips it and
        // returns 0, while build 4000 runs it.
        if (pEntry->version < build) return 0;
        UPDT_LOG(LOG_ERR, "%s:%d execute hook action for version: %d", pEntry->version);
    }
    int rc = HookActionRun(pEntry->action);
    if (rc != 0) UPDT_LOG(LOG_ERR, "%s:%d failed to execute action: %d", pEntry->version);
    return rc;
}

int HookTableExecute(const HookEntry *rgTable, int isPre, uint32_t build)
{
    if (!rgTable) return 0;
    for (const HookEntry *p = rgTable; p->action; ++p) {
        int rc = HookEntryExecute(p, build);
        if (rc == 0) continue;
        // Only isPre exactly 1 can stop the walk, and a failing pre row that is not hard is passed
        // over without a log.
        if (isPre == 1) {
            if (p->type == HOOK_TYPE_HARD) {
                UPDT_LOG(LOG_ERR, "%s:%d upgrade flow is interruptted by hard type pre-hook, err=%d", rc);
                return rc;
            }
        } else {
            UPDT_LOG(LOG_ERR, "%s:%d post-hook of version %d failed, err=%d", p->version, rc);
        }
    }
    return 0;
}

uint32_t HookBuildNumberGet(void)
{
    char szBuild[16] = {};
    if (QLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", szBuild, sizeof szBuild, 0) < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to get buildnum from %s", "/etc.defaults/VERSION");
        // A read that broke off may have left part of a value.
        szBuild[0] = '\0';
    }
    return static_cast<uint32_t>(strtol(szBuild, nullptr, 10));
}

int HookExecute(int isPre)
{
    uint32_t build = HookBuildNumberGet();
    return HookTableExecute(isPre == 1 ? rgPreHooks : rgPostHooks, isPre, build);
}
