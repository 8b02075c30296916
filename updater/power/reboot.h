// The updater standing in for the system's reboot command: started as
// "reboot" it waits for envctld, schedules the machine's power-on a few
// minutes ahead and powers it off, so it comes back by its schedule.
#pragma once

#define UPDT_REBOOT "/sbin/reboot"
#define UPDT_HALT "/sbin/halt"
#define UPDT_POWEROFF "/sbin/poweroff"
#define UPDT_ENVCTLD_PID_FILE "/var/run/envctld.pid"

#include <stdint.h>

// The BIOS clock's current time, filled by the BIOS device's clock request
// (7 bytes, plain numbers, not BCD).
typedef struct BIOS_RTC_TIME {
    uint8_t second;
    uint8_t minute;
    uint8_t hour;
    uint8_t unused[4];  // not read
} BIOS_RTC_TIME;

static_assert(sizeof(BIOS_RTC_TIME) == 7, "the device fills 7 bytes");

// Schedules the power-on two minutes ahead of the system clock (installed
// system) or one minute ahead of the BIOS clock; 0, or -1 when the clock
// cannot be read or the schedule cannot be written.
int UPDTSetNextPowerOn(void);
// Moves the reboot command aside and puts the updater ("updater" in the
// working directory) in its place; on an installed system halt and poweroff
// become copies of the moved command. 0; -1 for a failed rename or removal
// (also when a moved command is there already); else the exit status of the
// copy that failed. Nothing is undone.
int UPDTReplaceReboot(void);
// Puts the reboot command back (and links halt and poweroff to it on an
// installed system). 0; -1 without the moved command or for a failed
// rename or removal; else the exit status of the link that failed.
int UPDTRestoreReboot(void);
// 1 when argv[0] is not "reboot" (its last component); 0 when it is, after
// the power-on was scheduled and poweroff run (not run when the schedule
// failed); -1 for a null argument.
int UPDTRebootEntry(const char *szArgv0);
