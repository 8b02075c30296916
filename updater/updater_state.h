// The progress file, the user message file and the update log.
#pragma once

#include <time.h>

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/kovaupdate.log"

// 0 written; -1 not opened or created; -2 lock not obtained; -3 write failed.
int UPDTFileWriteLocked(const char *szPath, const char *szText, int retry);
void UPDTProgressSet(char stage, int value);
void UPDTMessageSet(const char *szKey, const char *szValue);
void UPDTLogWrite(const char *szText);

// The update-log line for the given time: the local time, a tab, the text;
// only the tab and the text when the local time is unavailable. Heap text
// for free(), null for a null text or without memory.
char *UPDTLogLineFormat(time_t now, const char *szText);
