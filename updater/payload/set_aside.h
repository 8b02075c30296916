// What a run replaces besides the boot images: the staged payload on the
// data volume and the recovery patch on the installed root. For each of the
// two directories the run holds a handle and keeps a record, in an aside
// directory of its own beside the names, that is written to disk before each
// step it describes and read first by every later run:
//   - who the run is (its patch directory, by path and identity);
//   - each earlier entry it renamed into "old/" (set aside);
//   - each entry it moved out of its patch directory (with the entry's
//     identity) or made there itself.
// A run that ends without committing (failed, killed, cut off) is undone by
// the record: its work at the names goes, what it moved out of its patch
// directory returns there when that directory is still the same one, and
// what it set aside comes back. A committed run is finished: what it set
// aside goes. Nothing is decided from what merely lies on disk.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

// One name of the directory that the run replaces, and the part of the
// patch it is staged from (null for a name that has no such part).
struct UPDTAsideName {
    const char *szName;
    const char *szSource;
};

// A patch directory by path and by identity: the same path may name another
// directory later, and the same directory may be emptied and given another
// patch; its version record tells the one unpacked patch from the next.
struct UPDTPatchDirId {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    dev_t versionDev = 0;  // its "VERSION" file
    ino_t versionIno = 0;
    off_t versionSize = 0;
    long long versionMtime = 0;  // nanoseconds
};

// The directory's identity (lstat, a directory itself, and its VERSION
// file); false when it is none.
bool UPDTPatchDirIdGet(const std::string &path, UPDTPatchDirId *pId);
// The same patch directory, holding the same unpacked patch.
bool UPDTPatchDirIdSame(const UPDTPatchDirId &a, const UPDTPatchDirId &b);

// One record line: what this run did at a name.
struct UPDTAsideLine {
    enum Kind { Aside, Moved, Made, Kept } kind;
    std::string name;
    std::string source;  // Moved, Made, Kept: the patch's part ("-" for none)
    dev_t dev = 0;       // Moved: the entry's identity, taken before the move
    ino_t ino = 0;
};

// The record of one directory as it is kept on disk.
struct UPDTAsideRecord {
    enum State { Staging, Undoing, Committed } state = Staging;
    UPDTPatchDirId patch;  // empty path: the run named no patch directory
    bool bMadeDir = false;  // the run made the directory of the names
    std::vector<UPDTAsideLine> lines;
    std::vector<std::string> prev;  // the committed record this run replaces, as text lines
};
std::string UPDTAsideRecordText(const UPDTAsideRecord &r);
// False for a text that is not a record of ours (the caller then has none).
bool UPDTAsideRecordParse(const std::string &text, UPDTAsideRecord *pRecord);

class UPDTAside {
public:
    // dir: the directory of the names; aside: the directory of the record
    // beside them; bKeepRecord: a committed record stays after the run (the
    // payload's, which tells the next run what this patch staged).
    UPDTAside(std::string dir, std::string aside, std::span<const UPDTAsideName> names, bool bKeepRecord);
    ~UPDTAside() = default;
    UPDTAside(const UPDTAside &) = delete;
    UPDTAside &operator=(const UPDTAside &) = delete;

    // Settles what an earlier run left: undoes an unfinished record, finishes
    // a committed one; an aside directory that is not ours, or holds no
    // record, goes. 0, or -1 when something could not be put in order.
    int Settle();

    // Starts this run: settles what it finds, records itself and sets aside
    // every own entry at the names (anything else there is removed), but for
    // a name that this same patch directory staged in the committed run found
    // and whose part the patch no longer holds: that one stays, as it is.
    // bMakeDir: create dir when missing (else a missing dir fails). 0, or -1
    // with everything as it was.
    int Begin(const UPDTPatchDirId &patch, bool bMakeDir);

    // Whether Begin left the name as it was (kept from the earlier run).
    bool Kept(const char *szName) const;

    // Records, on disk, that the run is about to move the patch's entry
    // szSource (in the record's patch directory) to the name, or to make the
    // name itself. False when the record could not be written: the step must
    // not be taken.
    bool NoteMoved(const char *szName, const char *szSource);
    bool NoteMade(const char *szName, const char *szSource);

    // Where the run prepares an entry before it takes its name: a directory
    // only root can write, beside the names on the same file system.
    std::string Work(const char *szName) const;
    // Moves the prepared entry to its name, whatever another user put there.
    bool Publish(const char *szName) const;

    // The run succeeded: committed on disk in one step (a rename of the
    // record). True when committed.
    bool Commit();
    // After Commit: what was set aside goes.
    void Drop();
    // The run failed: its work is undone as a killed run's would be.
    void Restore();

    bool Held() const { return held_; }
    const std::string &Dir() const { return dir_; }

private:
    std::string RecordPath() const;
    std::string Old(const std::string &name) const;
    bool Write(const UPDTAsideRecord &r) const;
    bool Read(UPDTAsideRecord *pRecord) const;
    bool Note(UPDTAsideLine line);
    void Undo(UPDTAsideRecord r);
    void Finish(const UPDTAsideRecord &r);

    std::string dir_, aside_;
    std::vector<UPDTAsideName> names_;
    bool bKeepRecord_;
    bool held_ = false;
    UPDTAsideRecord record_;             // this run's, while held
    std::vector<UPDTAsideLine> keptFrom_;  // the earlier run's lines of the names kept
};
