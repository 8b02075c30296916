// The check the user interface runs before it starts an update: may the
// update go on, and what must the user read first.
#pragma once

#include <stddef.h>

#define UPDT_REASON_FILE "/tmp/customized_reason"
// The result that sends the interface to the reason file.
#define UPDT_PRECHECK_INFORM 62

// 0 when there is nothing to report (or this is the passive node of a
// high-availability pair), 62 when a reason was written to the reason file
// or the check itself failed. Reads szProgPath and szLang. A reason file
// that is not ours is removed on every path.
int CheckPackageSizeFullVolume(void);

// Puts szArg in place of the first "%s" of szFormat and "%" in place of each
// "%%"; every other character is copied as it stands, so a text that holds
// "%n" or a second "%s" is shown, never interpreted. Cut to cbOut - 1
// characters and always terminated.
void UPDTReasonFormat(char *szOut, size_t cbOut, const char *szFormat, const char *szArg);

// Sets one key of the reason file at szPath through the key=value writer,
// each line feed of the value written as a blank, after making sure that
// what the writer opens by name is a regular file of this process's own
// (UPDTStateFileOpen): anything else planted at the path (a link, a
// directory, a file with other names or another owner) is replaced by a new
// file of ours first. 1, or -1 with the error state set.
int UPDTReasonKeySet(const char *szPath, const char *szKey, const char *szValue);
