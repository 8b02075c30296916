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

#include "base/journal.h"
#include "qlibc_fd.h"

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

// Moves the entry at from to the name to, where nothing stands: a rename that
// never replaces, or "/bin/mv -T" where the two lie on different file
// systems. 0, or the move's exit status (1 for a failed rename).
int UPDTEntryMove(const std::string &from, const std::string &to);

// One record line: what this run did at a name.
struct UPDTAsideLine {
    enum Kind { Aside, Moved, Made, Kept } kind;
    std::string name;
    std::string source;  // Moved, Made, Kept: the patch's part ("" for none)
    dev_t dev = 0;       // Moved: the entry's identity, taken before the move
    ino_t ino = 0;
    Kind was = Made;     // Kept: how the earlier run staged it (Moved or Made, with dev and ino)
};

// The record of one directory: the run in progress ("record.run", staging,
// or undoing once its work is gone and only what it set aside is left to
// put back), or committed ("record": the run succeeded, by one rename of
// the first). Both lie in the aside directory and go through the journal.
// Once what was set aside is gone, the committed record is rewritten in
// its plain form: what the names hold and how each was staged, in the
// order of the names, the same whichever run staged which name.
struct UPDTAsideRecord {
    enum State { Staging, Undoing, Committed } state = Staging;
    std::string run;       // the run's identity (UPDTRunIdMake), "" for none
    std::string follows;   // the aside directory whose commit decides this one's, "" for none
    UPDTPatchDirId patch;  // empty path: the run named no patch directory
    bool bMadeDir = false;  // the run made the directory of the names
    std::vector<UPDTAsideLine> lines;
};
// The journal lines of a record (its state is the file it lies in, but for
// Undoing), and the record of lines; false for lines that are not a record
// of ours.
UPDTJournalLines UPDTAsideRecordLines(const UPDTAsideRecord &r);
bool UPDTAsideRecordFromLines(const UPDTJournalLines &lines, UPDTAsideRecord::State state, UPDTAsideRecord *pRecord);

// A new identity for one run: decimal digits, unique for every run.
std::string UPDTRunIdMake(void);

// Whether the aside directory at path holds the committed record of the run
// runId: that run succeeded.
bool UPDTAsideCommittedBy(const std::string &path, const std::string &runId);

class UPDTAside {
public:
    // dir: the directory of the names; aside: the directory of the record
    // beside them; bKeepRecord: a committed record stays after the run (the
    // payload's, which tells the next run what this patch staged).
    UPDTAside(std::string dir, std::string aside, std::span<const UPDTAsideName> names, bool bKeepRecord);
    ~UPDTAside() = default;
    UPDTAside(const UPDTAside &) = delete;
    UPDTAside &operator=(const UPDTAside &) = delete;

    // The run this handle records (UPDTRunIdMake), and, for a handle whose
    // commit follows another's, that one's aside directory: the run succeeded
    // only when that directory committed (the recovery patch follows the
    // payload). Before Begin.
    void Join(std::string runId, std::string follows);

    // Settles what an earlier run left: undoes an unfinished record (or
    // finishes it, when the record it follows committed that run), finishes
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
    // Lands the prepared entry at its name, whatever another user put there.
    bool Land(const char *szName) const;

    // The run succeeded: committed on disk in one step (a rename of the
    // record). True when committed.
    bool Commit();
    // After Commit: what was set aside goes.
    void Drop();
    // The run failed: its work is undone as a killed run's would be.
    void Restore();

    bool Held() const { return held_; }
    const std::string &Dir() const { return dir_; }
    const std::string &AsideDir() const { return aside_; }

    // Closes the aside directory, so the file system holding it can be
    // unmounted; the next step opens it again (and checks it is ours).
    void Release() { asideFd_.reset(); }

private:
    std::string Old(const std::string &name) const;
    UPDTJournal Journal();
    bool OpenAside();
    bool Write(const UPDTAsideRecord &r);
    bool ReadCommitted(UPDTAsideRecord *pRecord);
    bool Note(UPDTAsideLine line);
    // Undo and finish of a record found: true when done.
    bool Undo(UPDTAsideRecord r);
    bool FinishForward(const UPDTJournal &journal);
    bool Finish();
    // What stays of the aside directory once nothing is in progress; with
    // bMadeDir the directory of the names goes too when it is empty.
    void Tidy(bool bMadeDir);

    std::string dir_, aside_;
    std::string run_, follows_;
    std::vector<UPDTAsideName> names_;
    bool bKeepRecord_;
    bool held_ = false;
    qlibc::UniqueFd asideFd_;  // the aside directory, held while it is ours
    UPDTAsideRecord record_;   // this run's, while held
};
