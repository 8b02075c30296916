// What one run's image backup holds. The rollback writes files onto the
// partition the machine starts from: it puts back only what the backup of
// this run saved, byte for byte. The record of that (a digest and the size
// of each saved file, taken at backup time) lies in the backup directory
// itself, which the run made for itself and no one else may write, so the
// run owns it without any state kept in the process.
#pragma once

#include <string>

#include "base/journal.h"
#include "qlibc_fd.h"

class UPDTBootBackupRecord {
public:
    // A new record of the backup directory at dir: true when it is a
    // directory of ours.
    bool Begin(const std::string &dir);
    // Adds the saved file name of the directory: true when it is a regular
    // file of ours with one name, read whole.
    bool Add(const std::string &name);
    // Puts the record into the directory, on disk.
    bool Write() const;

    // Reads the record of the directory at dir: true when the directory and
    // the record are ours.
    bool Read(const std::string &dir);
    // Whether the backup saved name.
    bool Saved(const std::string &name) const;
    // True when the saved file name holds the bytes saved and is still a
    // regular file of ours with one name.
    bool Unchanged(const std::string &name) const;

private:
    bool Open(const std::string &dir);
    UPDTJournal Journal() const;
    // "digest size name" of the file name in the directory, or empty.
    std::string LineOf(const std::string &name) const;
    // The record's line of the name, or empty.
    std::string Recorded(const std::string &name) const;

    qlibc::UniqueFd dir_;  // the backup directory, held once it was found ours
    std::string shown_;
    std::string lines_;  // one line per saved file, each ending in a line feed
};
