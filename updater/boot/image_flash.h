// The flash update of the second boot partition as one transaction. Before
// the first image is touched, a record in /var names the run, the payload's
// aside directory whose commit decides it (when the run stages a payload),
// the image backup it relies on (already on disk with its ".record") and
// every file of the partition the run may change. A run that succeeds
// commits the record after the payload's commit; a rollback puts the files
// back from the backup and removes it. Whoever finds the record of a run
// that neither committed nor rolled back (killed, cut off) puts the files
// back from that backup before anything else happens on the partition.
//
//   kovaupdate journal 1
//   kind flash
//   run <id>
//   follows <aside directory>      (only when the run stages a payload)
//   backup <path>                  (whose ".record" names the run too)
//   image <name>                   (one per file of the partition)
//   end
#pragma once

#include <string>
#include <vector>

#include "boot/image_backup_record.h"

class UPDTBootFlash {
public:
    // Records, on disk, that the run runId is about to change the named
    // files of the partition, saved as they are now in the held backup.
    // follows: the aside directory whose commit decides the run, "" when
    // its own commit does. False when it could not be written: then nothing
    // may change on the partition.
    bool Begin(const std::string &runId, const std::string &follows, const UPDTBootBackupRecord &backup,
               std::vector<std::string> names);
    // The record is this run's and neither committed nor settled yet.
    bool Active() const { return bActive_; }
    // The run succeeded: one rename of the record. False when it is not on
    // disk.
    bool Commit();
    // After the commit, once the backup is no longer needed: the committed
    // record goes.
    void Done();
    // Puts every named file back as the backup holds it (on the partition
    // mounted on "/tmp/bootmnt"); once they all are, the record goes. True
    // when they all are.
    bool PutBack(const UPDTBootBackupRecord &backup);

private:
    bool bActive_ = false;
    bool bCommitted_ = false;
    std::vector<std::string> names_;
};

// Every named file of the partition mounted on "/tmp/bootmnt" as the backup
// holds it, checked against the backup's record: written back where it
// differs, removed where the backup has none, all as one set. True when all
// of them are; false, with nothing changed, when a saved file is not the
// one saved.
bool UPDTBootPutBackFrom(const UPDTBootBackupRecord &backup, const std::vector<std::string> &names);

// Settles the flash record a run other than ownRun left, on the mounted
// partition: finished (the record goes) when the payload commit it follows
// names its run, otherwise every file put back from its backup first; the
// backup goes with the record. 0, or -1 when the record is left because the
// files could not be put back.
int UPDTBootFlashSettle(const std::string &ownRun);

// A flash record of a run that did not finish is still on disk: the backup
// it needs must not be replaced.
bool UPDTBootFlashPending(void);
