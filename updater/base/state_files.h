// The progress file, the user message file and the update log.
#pragma once

#include <time.h>

#include "qlibc_fd.h"

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/kovaupdate.log"

// Opens a state file in /tmp that the user interface reads (progress,
// message, reason) for reading and writing. Anyone may create a name in
// /tmp, and what the interface shows must be ours: only our own regular file
// with one name (QLIBCEntryIsOwn) is kept; anything else at the name is
// replaced by a new, empty file of ours. An empty owner on failure.
qlibc::UniqueFd UPDTStateFileOpen(const char *szPath);

// 0 written; -1 not opened or created; -2 lock not obtained; -3 write failed.
int UPDTFileWriteLocked(const char *szPath, const char *szText, int retry);
// Writes the progress file; a message file that is not ours goes with it.
void UPDTProgressSet(char stage, int value);
void UPDTMessageSet(const char *szKey, const char *szValue);
void UPDTLogWrite(const char *szText);

// The update-log line for the given time: the local time, a tab, the text;
// only the tab and the text when the local time is unavailable. Heap text
// for free(), null for a null text or without memory.
char *UPDTLogLineFormat(time_t now, const char *szText);
