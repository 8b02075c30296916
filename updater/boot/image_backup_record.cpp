/*
 * Keeps one run's image backup as a directory held by descriptor, with a record inside listing the
 * run and each saved file's SHA-256 digest and size. Make, Read and Find all go through Open,
 * which clears the run and saved state before holding the new descriptor. Save copies a file in,
 * and Add measures that copy into saved_. Write commits the record and syncs the file system.
 * OpenUnchanged measures a saved file again on the very descriptor it hands back.
 */
#include "boot/image_backup_record.h"

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/held_dir.h"
#include "base/file_copy.h"
#include "base/digest.h"
#include "qlibc_entry.h"
#include "qlibc_number.h"

namespace {

constexpr const char *kRecordName = ".record";

// A name the record can keep on one line and the directory holds directly: not empty, not the
// record itself, and with no slash or newline.
bool PlainName(const std::string &name)
{
    return !name.empty() && name != kRecordName && name.find_first_of("/\n") == std::string::npos;
}

}  // namespace

bool UPDTBootBackupRecord::Measure(const std::string &name, File *pSaved, qlibc::UniqueFd *pFd) const
{
    if (!PlainName(name) || !Held()) return false;
    qlibc::UniqueFd fd(UPDTHeldFileOpen(dir_.get(), name.c_str()));
    // The digest and size come from the descriptor that may be handed out through pFd, so a caller
    // reads the bytes that were measured.
    if (!fd || !UPDTSha256Fd(fd.get(), &pSaved->digest, &pSaved->size)) return false;
    pSaved->name = name;
    if (pFd) *pFd = std::move(fd);
    return true;
}

UPDTJournal UPDTBootBackupRecord::Journal() const
{
    return UPDTJournal(dir_.get(), shown_, "backup", "", kRecordName);
}

bool UPDTBootBackupRecord::Open(const std::string &dir, int fd)
{
    shown_ = dir;
    run_.clear();
    saved_.clear();
    dir_.reset(fd);
    return static_cast<bool>(dir_);
}

bool UPDTBootBackupRecord::Make(const std::string &dir, const std::string &run)
{
    // run_ is set after Open, because Open clears it; it is set even when the directory could not
    // be made.
    const bool bMade = Open(dir, UPDTHeldDirMake(dir.c_str(), 0755));
    run_ = run;
    return bMade;
}

bool UPDTBootBackupRecord::Save(const std::string &name, int fromFd, mode_t mode)
{
    // A name already saved is refused before any copy, so a saved file is never written over; Add
    // then measures the copy in the directory, not fromFd.
    return PlainName(name) && !Saved(name) && Held() && UPDTFileCopyInto(fromFd, dir_.get(), name.c_str(), mode) &&
           Add(name);
}

bool UPDTBootBackupRecord::Add(const std::string &name)
{
    File s;
    if (Saved(name) || !Measure(name, &s)) return false;
    saved_.push_back(s);
    return true;
}

bool UPDTBootBackupRecord::Write() const
{
    UPDTJournalLines lines;
    if (!run_.empty()) lines.push_back({"run", {run_}});
    for (const auto &s : saved_) lines.push_back({"saved", {s.digest, std::to_string(s.size), s.name}});
    // The saved files and the directory's own name are on disk with it.
    return Held() && Journal().Write(UPDTJournalFile::Committed, lines) && syncfs(dir_.get()) == 0;
}

bool UPDTBootBackupRecord::ReadRecord()
{
    UPDTJournalLines lines;
    run_.clear();
    saved_.clear();
    if (!Held() || Journal().Read(UPDTJournalFile::Committed, &lines) != UPDTJournalRead::Read) return false;
    for (const UPDTJournalLine &l : lines) {
        // A run line counts only once and only before any saved line; a second one, or one after a
        // saved line, falls through and fails the saved-line check below.
        if (l.word == "run" && l.fields.size() == 1 && run_.empty() && saved_.empty()) {
            run_ = l.fields[0];
            continue;
        }
        File s;
        const qlibc::Number size = l.fields.size() == 3 ? qlibc::ParseNumber(l.fields[1], {}) : qlibc::Number{};
        if (l.word != "saved" || !size.ok() || l.fields[0].size() != 64 || !PlainName(l.fields[2])) {
            // Any bad line empties saved_, so a record that reads only in part leaves nothing to
            // restore from.
            saved_.clear();
            return false;
        }
        saved_.push_back({l.fields[2], l.fields[0], size.magnitude});
    }
    return true;
}

bool UPDTBootBackupRecord::Read(const std::string &dir)
{
    return Open(dir, UPDTDirOpenOwn(AT_FDCWD, dir.c_str())) && ReadRecord();
}

bool UPDTBootBackupRecord::Find(const std::string &dir, const std::string &run)
{
    // Each candidate is probed through a duplicate of its descriptor owned by the probe; it
    // matches only when its record reads and names this run, and an empty run matches nothing.
    auto isIt = [&run](int fd) {
        UPDTBootBackupRecord probe;
        probe.dir_.reset(dup(fd));
        return probe.ReadRecord() && !run.empty() && probe.run_ == run;
    };
    // The record is read again after Open, because Open cleared what the probe found.
    return Open(dir, UPDTHeldDirFind(dir.c_str(), isIt)) && ReadRecord();
}

const UPDTBootBackupRecord::File *UPDTBootBackupRecord::Recorded(const std::string &name) const
{
    auto it = std::find_if(saved_.begin(), saved_.end(), [&](const File &s) { return s.name == name; });
    return it == saved_.end() ? nullptr : &*it;
}

bool UPDTBootBackupRecord::Saved(const std::string &name) const { return Recorded(name) != nullptr; }

qlibc::UniqueFd UPDTBootBackupRecord::OpenUnchanged(const std::string &name) const
{
    const File *pRecorded = Recorded(name);
    File now;
    qlibc::UniqueFd fd;
    // No record entry, a file that cannot be measured, or any change in digest or size all give an
    // empty descriptor.
    if (!pRecorded || !Measure(name, &now, &fd) || now.digest != pRecorded->digest || now.size != pRecorded->size)
        return qlibc::UniqueFd();
    return fd;
}

bool UPDTBootBackupRecord::Held() const { return dir_ && UPDTHeldDirIsOwn(dir_.get()); }

void UPDTBootBackupRecord::Remove()
{
    // Release clears the descriptor and saved_ but keeps shown_ and run_.
    if (dir_) UPDTHeldDirRemove(dir_.get(), shown_.c_str());
    Release();
}

void UPDTBootBackupRecord::Release()
{
    dir_.reset();
    saved_.clear();
}
