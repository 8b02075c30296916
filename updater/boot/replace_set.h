// Copies onto a boot partition that never cut the file the machine starts
// from and that put a set of files in place together or not at all.
//
// Each new file is written under a temporary name beside its target
// (".NAME.tmp"), checked against its source and synced, and renamed over the
// target in one step, so the name never goes missing. The old file is kept
// until the whole set is in: beside the target as a second name ".NAME.old"
// (a hard link made before the rename) where the partition has room for
// both, else saved on the data volume and written over in place, so that a
// set that fitted in place still fits. A failure puts every file of the set
// back as it was. Before the first change a record of the set is written
// (durably) to /var, outside the partition, so it needs no room there: a run
// killed half-way is undone by the next one that mounts the partition. The
// partition's file system is synced (syncfs) after each step, so that its
// block and inode maps on disk match what the step did.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

// Failures around the copies, as a wait status: exit status 1, as a cp that
// could not write its destination ends.
#define UPDT_REPLACE_FAILED (1 << 8)

// One file of a set: its place on the mounted partition, the file its new
// bytes come from (a path, or an open file in sourceFd, which then is what
// the copy is checked against), and the copy that writes them to the
// destination it is given: 0, or a wait status as system() returns it (-1:
// no shell). An item without a copy takes the target away. placed, when
// set, is called once the item has taken its place.
struct UPDTReplaceItem {
    std::string target;
    std::string source;
    std::function<int(const char *szDest)> copy;
    int sourceFd = -1;
    std::function<void()> placed = {};
};

// An item whose copy is the shell command "szCopy SOURCE DEST" (the words
// quoted where they need it).
UPDTReplaceItem UPDTReplaceShell(const char *szCopy, const char *szSource, std::string target);
// An item whose bytes come from the open file fd (read from its start), the
// new file taking mode.
UPDTReplaceItem UPDTReplaceFromFd(std::string target, int fd, mode_t mode);
// An item that removes the target; until the set is in, the old file is
// kept as a replaced one is.
UPDTReplaceItem UPDTReplaceRemoval(std::string target);

// How a set ended: all in (failed == the item count, status 0), or the
// index of the item that failed with its copy's wait status or
// UPDT_REPLACE_FAILED, every file of the set then as it was before.
struct UPDTReplaceResult {
    size_t failed;
    int status;
    bool ok() const { return status == 0; }
};

// Where one partition's sets keep their state.
struct UPDTReplacePlace {
    std::string root;     // the mounted partition: every target lies below it
    std::string record;   // the record of the set in progress
    std::string saveDir;  // on the data volume: old files the partition has no room to keep
};

// Puts the items in place together. First settles what a killed run left
// (a record that cannot be settled refuses the set with item 0). A set that
// cannot fit even with every old file saved elsewhere, or a directory where
// a target is, is refused before anything on the partition changes.
UPDTReplaceResult UPDTReplaceFilesAt(const UPDTReplacePlace &place, const std::vector<UPDTReplaceItem> &items);

// Undoes (or, once it was complete, finishes) the set of a run that was
// killed: its files as they were before it, its temporary and saved copies
// gone. True when no record is left.
bool UPDTReplaceSettleAt(const UPDTReplacePlace &place);

// The boot partitions, as mounted on "/tmp/bootmnt".
enum class UPDTBootPart { Factory = 1, Second = 2 };

// The place of a partition's sets: its record in /var, the old files in the
// volume's "kovab@saved1" or "kovab@saved2".
UPDTReplacePlace UPDTReplacePlaceOf(UPDTBootPart part);

// UPDTReplaceFilesAt on the partition mounted on "/tmp/bootmnt".
UPDTReplaceResult UPDTReplaceFiles(UPDTBootPart part, const std::vector<UPDTReplaceItem> &items);

// Mounts the partition under the boot lock (KOVABootPartition1Mount or
// KOVABootPartition2Mount) and settles it before anything else reads or
// writes there: a killed set, and on the second partition an unfinished
// flash update (boot/image_flash.h) other than that of the run ownRun. The
// mount's result.
int UPDTBootMountSettled(UPDTBootPart part, const std::string &ownRun = "");
