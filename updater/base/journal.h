// The records the program keeps of what a run changes on disk: the payload
// and the recovery patch, the sets of boot files, the image backup. A later
// run decides from such a record, never from what merely lies on disk, so
// every record goes through this one module: one format, one bounded reader
// of root's own file, one durable writer.
//
// A journal is two files in a directory the owner holds open: the record of
// the run in progress and the committed record. The commit is one rename of
// the first over the second, so at every instant the disk holds the earlier
// state or the new one. Whoever finds a record settles it through its owner:
// the record of a run in progress is undone, a committed one finished.
//
//                write                 Commit (rename)
//   (none) ---------------> in progress ---------------> committed
//      ^                        |                            |
//      |  Remove(InProgress)    | undo (owner)               | finish (owner),
//      +------------------------+                            | Remove(Committed)
//      +-----------------------------------------------------+  where it is done with
//
// The text: a version line, the kind of record, the owner's lines (a word
// and its fields), and "end"; a file without all of these is damaged.
//   kovaupdate journal 1
//   kind payload
//   patch 2049 131 ...
//   end
// Fields are percent-encoded (every byte outside A-Za-z0-9@+=:,./_- as %XX;
// an empty field as a lone "%"), so a path with blanks or line feeds is one
// field.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "qlibc_fd.h"

struct UPDTJournalLine {
    std::string word;
    std::vector<std::string> fields;
};
using UPDTJournalLines = std::vector<UPDTJournalLine>;

enum class UPDTJournalFile { InProgress, Committed };

enum class UPDTJournalRead {
    Absent,   // no entry at the name
    Read,     // root's own record of this kind, whole
    Damaged,  // something else at the name: not root's plain file, cut, another version or kind
};

class UPDTJournal {
public:
    // The files inProgress and committed (either may be "" where the owner
    // keeps only one) in the directory dirFd, which the owner keeps open and
    // which must be a directory of root's own for every write. shown: the
    // directory's path, for the messages.
    UPDTJournal(int dirFd, std::string shown, std::string kind, std::string inProgress, std::string committed);
    // The same in the directory at the path shown, opened here (UPDTDirOpenOwn of base/held_dir.h)
    // and held by the journal; a directory that is not ours holds no record.
    UPDTJournal(std::string shown, std::string kind, std::string inProgress, std::string committed);
    UPDTJournal(UPDTJournal &&) = default;

    UPDTJournalRead Read(UPDTJournalFile which, UPDTJournalLines *pLines) const;

    // Writes the record durably: under a temporary name, synced, renamed
    // over the file and the directory synced. False (logged) on any failure:
    // the file as it was, except when only the directory's sync failed (the
    // new record is then at its name, perhaps not yet on disk).
    bool Write(UPDTJournalFile which, const UPDTJournalLines &lines) const;

    // The run in progress committed: one rename over the committed record,
    // the directory synced. False (logged) when it is not on disk.
    bool Commit() const;

    // Removes the file, durably; true when it is gone (also when it was).
    bool Remove(UPDTJournalFile which) const;

    // Settles what an earlier run left: a record in progress goes to undo
    // (null when the record is damaged: the owner undoes what it can without
    // one) and is removed once undo returns true; else a committed record
    // goes to finish (null when damaged). Temporaries of a killed write go
    // first. 0, or -1 when something is left for the next run.
    using Settler = std::function<bool(const UPDTJournalLines *pLines)>;
    int Settle(const Settler &undo, const Settler &finish) const;

    const std::string &Shown() const { return shown_; }
    // The path of a file, for the messages.
    std::string PathOf(UPDTJournalFile which) const;

private:
    const std::string &NameOf(UPDTJournalFile which) const;
    bool DirIsOwn() const;

    qlibc::UniqueFd owned_;
    int dirFd_;
    std::string shown_, kind_, inProgress_, committed_;
};

// The text of a record, and its reading back; exposed for the tests.
std::string UPDTJournalText(const std::string &kind, const UPDTJournalLines &lines);
bool UPDTJournalParse(const std::string &text, const std::string &kind, UPDTJournalLines *pLines);
