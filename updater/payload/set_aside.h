// What a run replaces besides the boot images: the staged payload on the
// data volume and the recovery patch on the installed root. For each of the
// two directories the run holds a handle and keeps a record, in an aside
// directory of its own beside the names, that is written to disk before each
// step it describes and read first by every later run:
//   - who the run is (its patch directory, by path and identity);
//   - each earlier entry it sets aside into "old/";
//   - each entry it prepares in "new/": moved out of its patch directory
//     (recorded before the move), copied out of it where the patch lies on
//     another file system (the part stays in the patch until the commit), or
//     made there itself, each with the identity of what it puts at the name.
// The earlier entries stay at their names until the new ones are complete in
// "new/": then each is set aside and its new entry lands right after it.
// A run that ends without committing (failed, killed, cut off) is undone by
// the record: its own entries go from the names, what it moved out of its
// patch directory returns there when that directory is still the same one,
// and what it set aside comes back. A committed run is finished: what it set
// aside goes, and so do the parts it copied out of its patch directory.
// Nothing is decided from what merely lies on disk, and only the names of
// the handle's table, with their own parts, are ever acted on.
//
// The aside directory, "old/" and "new/" are opened once, when made or found
// to be ours, and reached only through those descriptors from then on: on a
// volume whose top others may write, another user can rename them, but never
// make the run write into, move out of or believe a directory of theirs.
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

// One record line: what this run did at a name. The identity of an entry
// lets a later run tell the run's own work at a name from whatever else
// stands there.
struct UPDTAsideLine {
    enum Kind { Aside, Moved, Made, Kept, Copied } kind;
    std::string name;
    std::string source;  // Moved, Made, Kept, Copied: the patch's part ("" for none)
    dev_t dev = 0;       // the entry the run puts at the name (Moved: taken before the move; 0: not known)
    ino_t ino = 0;
    Kind was = Made;     // Kept: how the earlier run staged it (with that line's identities)
    dev_t srcDev = 0;    // Copied: the part in the patch directory, which goes once the run committed
    ino_t srcIno = 0;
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

// The lines of r that name one of names with that name's part (no source
// for an aside line or a name without part), once each; the others are
// dropped and logged as damage of the record at shown. True when none was.
bool UPDTAsideRecordSane(UPDTAsideRecord *pRecord, std::span<const UPDTAsideName> names, const std::string &shown);

// A new identity for one run: decimal digits, unique for every run.
std::string UPDTRunIdMake(void);

// Whether the aside directory at path holds the committed record of the run
// runId: that run succeeded.
bool UPDTAsideCommittedBy(const std::string &path, const std::string &runId);

class UPDTAside {
public:
    // dir: the directory of the names; aside: the directory of the record
    // beside them (an entry of dir); bKeepRecord: a committed record stays
    // after the run (the payload's, which tells the next run what this patch
    // staged).
    UPDTAside(std::string dir, std::string aside, std::span<const UPDTAsideName> names, bool bKeepRecord);
    ~UPDTAside() = default;
    UPDTAside(const UPDTAside &) = delete;
    UPDTAside &operator=(const UPDTAside &) = delete;

    // The run this handle records (UPDTRunIdMake), and, for a handle whose
    // commit follows another's, that one's aside directory: the run succeeded
    // only when that directory committed (the recovery patch follows the
    // payload). Before Begin.
    void Join(std::string runId, std::string follows);
    // The handle that holds the aside directory a record of this one follows:
    // asked through the directory it holds rather than by its path.
    void Follow(const UPDTAside *leader) { leader_ = leader; }

    // Settles what an earlier run left: undoes an unfinished record (or
    // finishes it, when the record it follows committed that run), finishes
    // a committed one; an aside directory that is not ours, or holds no
    // record, goes. 0, or -1 when something could not be put in order.
    int Settle();

    // Starts this run: settles what it finds, records itself and the earlier
    // entries it will set aside (every own entry at the names), and makes its
    // own "old/" and "new/"; the names stay as they are until Publish. A name
    // that this same patch directory staged in the committed run found, whose
    // part the patch no longer holds and whose entry is still the one staged,
    // stays as it is (Kept). bMakeDir: create dir when missing (else a
    // missing dir fails). 0, or -1 with everything as it was.
    int Begin(const UPDTPatchDirId &patch, bool bMakeDir);

    // Whether Begin left the name as it was (kept from the earlier run).
    bool Kept(const char *szName) const;

    // The run's own directory where it prepares the new entries, held open:
    // beside the names on the same file system, only root may enter it.
    int WorkFd() const { return newFd_.get(); }

    // Takes the patch's entry szSource (in the record's patch directory) into
    // the run's own directory as szName: recorded, then moved by a rename, or,
    // where the patch lies on another file system, copied whole (mode, owner
    // and times kept) and recorded with both identities, the part staying in
    // the patch until the run has committed. 0, or 1 when it failed (nothing
    // of it then in the run's directory, the part where it was).
    int TakePart(const char *szName, const char *szSource);
    // Records, on disk, the entry szName that the run made in its own
    // directory, complete, with its identity. False when it is not there or
    // the record could not be written: it must not be published.
    bool NoteMade(const char *szName, const char *szSource);

    // Puts the new entries at their names: for each name of the table but the
    // kept ones, the earlier entry is set aside (anything else there goes)
    // and the new one, when the run prepared one, lands right after it,
    // whatever another user put there meanwhile. False when an earlier entry
    // could not be set aside (the name then holds it still) or the names
    // could not be synced; the names whose new entry did not land are added
    // to *pUnlanded.
    bool Publish(std::vector<std::string> *pUnlanded);

    // The run succeeded: committed on disk in one step (a rename of the
    // record). True when committed.
    bool Commit();
    // After Commit: what was set aside goes, and the parts copied out of the
    // patch directory go from it.
    void Drop();
    // The run failed: its work is undone as a killed run's would be.
    void Restore();

    // Whether this handle's aside directory holds the committed record of the
    // run runId (read through the directory held).
    bool CommittedBy(const std::string &runId) const;

    bool Held() const { return held_; }
    const std::string &Dir() const { return dir_; }
    const std::string &AsideDir() const { return aside_; }

    // Closes every directory held, so the file system holding them can be
    // unmounted; the next step opens them again (and checks they are ours).
    void Release();

private:
    bool OpenDir();
    bool OpenAside();
    bool MakeAside();
    UPDTJournal Journal();
    bool Write(const UPDTAsideRecord &r);
    bool ReadCommitted(UPDTAsideRecord *pRecord);
    bool Note(UPDTAsideLine line);
    bool IsOurs(int dirFd, const UPDTAsideLine &l) const;
    // Undo and finish of a record found: true when done.
    bool Undo(UPDTAsideRecord r);
    bool FinishForward(const UPDTJournal &journal);
    bool Finish();
    void RemoveCopiedParts(const UPDTAsideRecord &r);
    // What stays of the aside directory once nothing is in progress; with
    // bMadeDir the directory of the names goes too when it is empty.
    void Tidy(bool bMadeDir);

    std::string dir_, aside_, asideName_;
    std::string run_, follows_;
    const UPDTAside *leader_ = nullptr;
    std::vector<UPDTAsideName> names_;
    bool bKeepRecord_;
    bool held_ = false;
    qlibc::UniqueFd dirFd_;    // the directory of the names
    qlibc::UniqueFd asideFd_;  // the aside directory, held while it is ours
    qlibc::UniqueFd oldFd_, newFd_;
    UPDTAsideRecord record_;   // this run's, while held
};
