/*
 * Lets the updater stand in for the system's reboot command and turn a reboot into a scheduled
 * power cycle. UPDTReplaceReboot moves the command to a ".bak" name and copies the updater into
 * its place, and that backup is the state UPDTRestoreReboot needs and uses up to put things back.
 * When the updater is later started as "reboot", UPDTRebootEntry has UPDTSetNextPowerOn wait for
 * envctld, read a clock and write a one-entry power-on schedule, then runs poweroff.
 */
#include "power/reboot.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "kova_external.h"
#include "qlibc_fd.h"
#include "qlibc_proc.h"
#include "base/log.h"
#include "base/shell.h"

namespace {

// Whether this name exists tells whether a replacement happened: Replace refuses when it does,
// Restore refuses when it does not.
constexpr const char *kRebootBackup = UPDT_REBOOT ".bak";

bool installedSystem()
{
    // The only test is whether "/initrd" exists. It picks the system clock over the BIOS clock and
    // decides whether halt and poweroff are touched.
    struct stat st;
    return stat("/initrd", &st) == 0;
}

// The pid file may be stale and name a process that has nothing to do with
// envctld: only envctld itself is waited for and killed.
bool isEnvctld(pid_t pid)
{
    // comm holds the name, cut to 15 characters, plus a newline, which fits the buffer. fgets
    // keeps that newline, so the match includes it, and an unreadable file counts as not envctld.
    char path[64], name[32] = {0};
    snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
    FILE *fp = fopen(path, "re");
    if (!fp) return false;
    bool read = fgets(name, sizeof name, fp) != nullptr;
    fclose(fp);
    return read && strcmp(name, "envctld\n") == 0;
}

void waitForEnvctld()
{
    // A pid of 0 or below, or one that is not envctld, is not waited for. Otherwise it is checked
    // up to five times, a second apart, each time by name too, since the pid may be reused once
    // envctld exits.
    int pid = QLIBCProcPidRead(UPDT_ENVCTLD_PID_FILE);
    if (pid <= 0 || !isEnvctld(pid)) return;
    for (int left = 5; left > 0; --left) {
        if (!QLIBCProcAlive(pid) || !isEnvctld(pid)) return;
        UPDT_LOG(LOG_ERR, "%s:%d Waiting for envctld terminatation --- %d", left);
        sleep(1);
    }
    // The kill is sent only if the pid still names envctld, and the three-second sleep follows
    // either way.
    UPDT_LOG(LOG_ERR, "%s:%d Send SIGKILL to Envctld");
    if (isEnvctld(pid)) kill(pid, SIGKILL);
    sleep(3);
}

// A missing file is as good as a removed one.
bool removeGone(const char *szPath) { return unlink(szPath) == 0 || errno == ENOENT; }

int run(const std::string &cmd) { return UPDTShellRun(cmd.c_str()); }

}  // namespace

int UPDTSetNextPowerOn(void)
{
    waitForEnvctld();

    int second, minute, hour, ahead;
    if (installedSystem()) {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        second = tm.tm_sec;
        minute = tm.tm_min;
        hour = tm.tm_hour;
        ahead = 2;
    } else {
        BIOS_RTC_TIME rtc = {};
        {
            qlibc::UniqueFd bios(KOVABiosOpen());
            if (!bios) {
                UPDT_LOG(LOG_ERR, "%s:%d Failed to get device.");
                return -1;
            }
            if (ioctl(bios.get(), KOVA_BIOS_REQ_RTC_TIME_GET, &rtc) < 0) {
                UPDT_LOG(LOG_ERR, "%s:%d Failed to get current time.");
                return -1;
            }
        }
        second = rtc.second;
        minute = rtc.minute;
        hour = rtc.hour;
        ahead = 1;
    }
    // The target is now plus ahead minutes, one more from the half minute on, so it is always more
    // than ahead minutes less half a minute away. At 23:59:45 on the system clock, minute 59 + 2 +
    // 1 = 62 becomes 2 and hour 24 becomes 0, giving 00:02. Minute reaches at most 62, so one
    // subtraction suffices, and no date is carried.
    minute += ahead + (second >= 30 ? 1 : 0);
    if (minute > 59) {
        minute -= 60;
        ++hour;
    }
    if (hour > 23) hour -= 24;

    POWER_ON_SCHEDULE schedule;
    memset(&schedule, 0, sizeof schedule);
    schedule.count = 1;
    schedule.enabled = 1;
    schedule.entries[0] = {static_cast<uint8_t>(minute), static_cast<uint8_t>(hour), 0x7F};
    if (KOVAExternalAutoPowerOnHwSet(&schedule) < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

int UPDTReplaceReboot(void)
{
    // A moved-aside command from an earlier replacement is the only copy of
    // the system's own: renaming over it would lose it for good.
    struct stat st;
    // lstat counts even a dangling symbolic link as a backup. The rename happens only when there
    // is none, so a refusal changes nothing.
    if (lstat(kRebootBackup, &st) == 0 || rename(UPDT_REBOOT, kRebootBackup) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d failed to backup reboot binary.");
        return -1;
    }
    if (installedSystem()) {
        if (unlink(UPDT_POWEROFF) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d failed to remove original poweroff.");
            return -1;
        }
        if (unlink(UPDT_HALT) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d failed to remove original halt.");
            return -1;
        }
        // cp -af gives halt and poweroff the moved command's mode, owner and times. A nonzero
        // shell status is returned as it came.
        if (int status = run(std::string("/bin/cp -af ") + kRebootBackup + " " + UPDT_POWEROFF)) {
            UPDT_LOG(LOG_ERR, "%s:%d failed to create new poweroff.");
            return status;
        }
        if (int status = run(std::string("/bin/cp -af ") + kRebootBackup + " " + UPDT_HALT)) {
            UPDT_LOG(LOG_ERR, "%s:%d failed to create new halt.");
            return status;
        }
    }
    if (int status = run(std::string("/bin/cp -af updater ") + UPDT_REBOOT)) {
        UPDT_LOG(LOG_ERR, "%s:%d failed to create new reboot.");
        return status;
    }
    return 0;
}

int UPDTRestoreReboot(void)
{
    struct stat st;
    // Nothing is removed until the backup is known to exist, so a Restore without a Replace
    // changes nothing.
    if (lstat(kRebootBackup, &st) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d backup file does not exist.");
        return -1;
    }
    // A replacement that stopped before its copy left no reboot behind.
    if (!removeGone(UPDT_REBOOT)) {
        UPDT_LOG(LOG_ERR, "%s:%d failed to remove replaced reboot.");
        return -1;
    }
    if (rename(kRebootBackup, UPDT_REBOOT) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d failed to restore reboot binary.");
        return -1;
    }
    if (installedSystem()) {
        if (!removeGone(UPDT_POWEROFF)) {
            UPDT_LOG(LOG_ERR, "%s:%d failed to remove replaced poweroff.");
            return -1;
        }
        if (!removeGone(UPDT_HALT)) {
            UPDT_LOG(LOG_ERR, "%s:%d failed to remove replaced halt.");
            return -1;
        }
        // ln -s without -f fails on an existing name, which is why both names were removed first.
        if (int status = run(std::string("/bin/ln -s ") + UPDT_REBOOT + " " + UPDT_POWEROFF)) {
            UPDT_LOG(LOG_ERR, "%s:%d failed to restore poweroff.");
            return status;
        }
        if (int status = run(std::string("/bin/ln -s ") + UPDT_REBOOT + " " + UPDT_HALT)) {
            UPDT_LOG(LOG_ERR, "%s:%d failed to restore halt.");
            return status;
        }
    }
    return 0;
}

int UPDTRebootEntry(const char *szArgv0)
{
    if (!szArgv0) {
        UPDT_LOG(LOG_ERR, "%s:%d Invalid parameter.");
        return -1;
    }
    // Only the last path component counts, so "/sbin/reboot" and "reboot" both match, and 1 lets
    // the caller go on as the updater. Poweroff runs only after a schedule was written, and its
    // result is not checked.
    const char *slash = strrchr(szArgv0, '/');
    if (strcmp(slash ? slash + 1 : szArgv0, "reboot") != 0) return 1;
    if (UPDTSetNextPowerOn() == 0) UPDTShellRun(UPDT_POWEROFF);
    return 0;
}
