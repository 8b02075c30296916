// One run that changes the machine at a time: the upgrade run, -f and -b
// take this lock before they write anything, and a second one is refused.
#pragma once

// Exit code of a run refused because it could not take the run lock. The
// conventional "temporary failure, try again" status, outside the range of
// the program's other codes.
inline constexpr int UPDT_EXIT_RUN_LOCKED = 75;

// In a directory only root may write, so no user can plant the file or hold
// it locked; not under /tmp, which every user may write. Never removed: a
// run that unlinked it would let the next one lock a new file while another
// still holds the old one.
inline constexpr const char *UPDT_RUN_LOCK_FILE = "/var/run/kovaupdate.lock";

// Takes the run lock for the rest of the process: true when held. The kernel
// releases it when the process ends however it ends; programs the run starts
// do not inherit it. False after one syslog line that names the reason
// (another run holds it, or the lock file is not a usable file of ours); the
// file is then left as it was.
bool UPDTRunLockTake(const char *szPath = UPDT_RUN_LOCK_FILE);
