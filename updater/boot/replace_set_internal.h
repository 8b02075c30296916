// What the replacement of a set of boot files shares with the settling of
// one a killed run left; not used outside them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/journal.h"
#include "boot/replace_set.h"

namespace updtreplace {

// Where a target's old file is until its set is in.
enum class Keep {
    None,    // there was none: putting back removes the target
    Beside,  // renamed to ".NAME.old" beside the target
    Volume,  // copied to the save directory, then removed from the partition
};

struct Entry {
    Keep keep = Keep::None;
    std::string target;
    std::string saved;  // Keep::Volume: the copy in the save directory
};

// The record of a set: its entries and the save directory they use ("" when
// none does).
struct Record {
    std::vector<Entry> entries;
    std::string saveDir;
};

// From index at on, path goes through no component that leads elsewhere.
bool Clean(const std::string &path, size_t at);
// path names an entry below dir.
bool Below(const std::string &path, const std::string &dir);

std::string TempOf(const std::string &target);  // ".NAME.tmp" beside the target
std::string OldOf(const std::string &target);   // ".NAME.old" beside the target
// The journal of the place's sets: the record of the set in progress at the
// place's record path, that of a set that is in beside it (".done").
UPDTJournal JournalOf(const UPDTReplacePlace &place);

UPDTJournalLines RecordLines(const Record &r);
// The record of the lines when every path in them lies where a set of this
// place puts it; false otherwise.
bool RecordFromLines(const UPDTJournalLines &lines, const UPDTReplacePlace &place, Record &out);

// The file at szPath (not followed when a link) is a regular file with the
// bytes of szOther.
bool SameBytes(const char *szPath, const char *szOther);

// A durable copy of a regular file (never through a link) at szTo with the
// mode: made anew there, or with bOverwrite written over the file of ours
// that stands there, in its own blocks. False (a new file removed again)
// when it is not whole.
bool CopyBytes(const char *szFrom, const char *szTo, mode_t mode, bool bOverwrite);

// Every entry's target as it was before the set, the last entry first. False
// when an old file could not be put back (its saved copy gone or not ours).
bool PutBack(const Record &r, size_t count);

// What a set leaves besides its targets: the temporary and old files, the
// save directory.
void Finish(const Record &r);

}  // namespace updtreplace
