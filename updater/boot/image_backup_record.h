// What one run's image backup holds. The rollback writes files onto the
// partition the machine starts from: it puts back only what the backup of
// this run saved, byte for byte. The record of that (a digest and the size
// of each saved file, taken at backup time) lies in the backup directory
// itself, which the run made for itself and no one else may write, so the
// run owns it without any state kept in the process.
//
// The backup directory lies at the top of the data volume, where another
// user may rename it when the top has no sticky bit: it is held by
// descriptor from its making (or finding) on, and every file in it is
// written and read through that descriptor.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "base/held_dir.h"
#include "base/journal.h"
#include "qlibc_fd.h"

class UPDTBootBackupRecord {
public:
    // A new, empty backup directory of ours at dir (whatever stood there
    // goes), held, with a new record that names the run (run "": none):
    // true when it could be made.
    bool Make(const std::string &dir, const std::string &run);
    // Saves the open file fromFd as name: a new file of ours in the held
    // directory, on disk, added to the record. False when it is not whole.
    bool Save(const std::string &name, int fromFd, mode_t mode);
    // Puts the record into the directory; the directory and everything in
    // it are on disk on success.
    bool Write() const;

    // Reads the record of the directory at dir: true when the directory and
    // the record are ours.
    bool Read(const std::string &dir);
    // The same for the backup directory of ours whose record names the run,
    // found at dir or under another name beside it.
    bool Find(const std::string &dir, const std::string &run);
    // Whether the backup saved name.
    bool Saved(const std::string &name) const;
    // The saved file name opened for reading, when it is unchanged since it
    // was saved (checked on the descriptor it returns); none otherwise.
    qlibc::UniqueFd OpenUnchanged(const std::string &name) const;

    // The directory is held and still ours.
    bool Held() const;
    const std::string &Path() const { return shown_; }
    // Empties the held directory and removes it at its path when that
    // still names it; the descriptor closes.
    void Remove();
    // Lets the directory go without removing it.
    void Release();

private:
    // One saved file: its name, SHA-256 digest and size.
    struct File {
        std::string name, digest;
        uint64_t size = 0;
    };
    bool Open(const std::string &dir, int fd);
    // Adds the saved file name of the directory: true when it is a regular
    // file of ours with one name, read whole.
    bool Add(const std::string &name);
    bool ReadRecord();
    UPDTJournal Journal() const;
    // The digest and size of the file of the name in the directory, when it
    // is a regular file of ours with one name; its descriptor in *pFd.
    bool Measure(const std::string &name, File *pSaved, qlibc::UniqueFd *pFd = nullptr) const;
    const File *Recorded(const std::string &name) const;

    qlibc::UniqueFd dir_;  // the backup directory, held once it was found ours
    std::string shown_;
    std::string run_;  // the run whose backup it is
    std::vector<File> saved_;
};
