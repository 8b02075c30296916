// What the replacement of a set of boot files shares with the settling of
// one a killed run left; not used outside them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/held_dir.h"
#include "base/journal.h"
#include "boot/replace_set.h"

namespace updtreplace {

// Where a target's old file is until its set is in.
enum class Keep {
    None,    // there was none: putting back removes the target
    Beside,  // a second name ".NAME.old" beside the target
    Volume,  // copied to the save directory, then written over in place
};

struct Entry {
    Keep keep = Keep::None;
    std::string target;
    std::string saved;  // Keep::Volume: the copy in the save directory
};

// The record of a set: its entries and the save directory they use ("" when
// none does), with that directory's inode number (0 when a record names
// none: it is then believed at its path when it is ours).
struct Record {
    std::vector<Entry> entries;
    std::string saveDir;
    ino_t saveIno = 0;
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
// bytes of the open file otherFd (or of szOther when otherFd is -1).
bool SameBytes(const char *szPath, const char *szOther, int otherFd = -1);

// A durable copy of the open regular file fromFd at szTo with the mode: made
// anew there, or with bOverwrite written over the file of ours that stands
// there, in its own blocks. False (a new file removed again) when it is not
// whole.
bool CopyBytes(int fromFd, const char *szTo, mode_t mode, bool bOverwrite);

// The save directory of the record, held: found by its identity (or its
// path, for a record without one); -1 when there is none of ours.
int SaveDirFind(const Record &r);

// Every entry's target as it was before the set, the last entry first, the
// saved copies read through saveFd (the held save directory, -1 when none).
// False when an old file could not be put back (its saved copy gone or not
// ours).
bool PutBack(const Record &r, size_t count, int saveFd);

// What a set leaves besides its targets: the temporary and old files, the
// save directory (held by saveFd).
void Finish(const Record &r, int saveFd);

// syncfs of the partition that holds the target.
void SyncPartitionOf(const std::string &target);

}  // namespace updtreplace
