// The progress file, the user message file and the update log.
#pragma once

#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/kovaupdate.log"

// 0 written; -1 not opened or created; -2 lock not obtained; -3 write failed.
int UPDTFileWriteLocked(const char *szPath, const char *szText, int retry);
void UPDTProgressSet(char stage, int value);
void UPDTMessageSet(const char *szKey, const char *szValue);
void UPDTLogWrite(const char *szText);
