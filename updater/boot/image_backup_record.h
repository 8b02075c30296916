// What one run's image backup holds. The rollback writes files onto the
// partition the machine starts from: it puts back only what the backup of
// this run saved, byte for byte. The record of that (a digest and the size
// of each saved file, taken at backup time) lies in the backup directory
// itself, which the run made for itself and no one else may write, so the
// run owns it without any state kept in the process.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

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
    // One saved file: its name, SHA-256 digest and size.
    struct File {
        std::string name, digest;
        uint64_t size = 0;
    };
    bool Open(const std::string &dir);
    UPDTJournal Journal() const;
    // The digest and size of the file of the name in the directory, when it
    // is a regular file of ours with one name.
    bool Measure(const std::string &name, File *pSaved) const;
    const File *Recorded(const std::string &name) const;

    qlibc::UniqueFd dir_;  // the backup directory, held once it was found ours
    std::string shown_;
    std::vector<File> saved_;
};
