#include "boot/image_backup_record.h"

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/digest.h"
#include "qlibc_entry.h"
#include "qlibc_number.h"

namespace {

constexpr const char *kRecordName = ".record";

// The file of the name in the directory, opened without following a link or
// blocking, when it is a regular file of ours with one name.
qlibc::UniqueFd OpenOwnFile(int dirFd, const std::string &name)
{
    qlibc::UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !QLIBCEntryIsOwn(&st)) return qlibc::UniqueFd();
    return fd;
}

bool PlainName(const std::string &name) { return !name.empty() && name.find_first_of("/\n") == std::string::npos; }

}  // namespace

bool UPDTBootBackupRecord::Measure(const std::string &name, File *pSaved) const
{
    if (!PlainName(name)) return false;
    qlibc::UniqueFd fd = OpenOwnFile(dir_.get(), name);
    return fd && UPDTSha256Fd(fd.get(), &pSaved->digest, &pSaved->size) && (pSaved->name = name, true);
}

UPDTJournal UPDTBootBackupRecord::Journal() const
{
    return UPDTJournal(dir_.get(), shown_, "backup", "", kRecordName);
}

bool UPDTBootBackupRecord::Open(const std::string &dir)
{
    shown_ = dir;
    saved_.clear();
    dir_.reset(UPDTDirOpenOwn(AT_FDCWD, dir.c_str()));
    return static_cast<bool>(dir_);
}

bool UPDTBootBackupRecord::Begin(const std::string &dir) { return Open(dir); }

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
    for (const auto &s : saved_) lines.push_back({"saved", {s.digest, std::to_string(s.size), s.name}});
    return dir_ && Journal().Write(UPDTJournalFile::Committed, lines);
}

bool UPDTBootBackupRecord::Read(const std::string &dir)
{
    UPDTJournalLines lines;
    if (!Open(dir) || Journal().Read(UPDTJournalFile::Committed, &lines) != UPDTJournalRead::Read) return false;
    for (const UPDTJournalLine &l : lines) {
        File s;
        const qlibc::Number size = l.fields.size() == 3 ? qlibc::ParseNumber(l.fields[1], {}) : qlibc::Number{};
        if (l.word != "saved" || !size.ok() || l.fields[0].size() != 64 || !PlainName(l.fields[2])) {
            saved_.clear();
            return false;
        }
        saved_.push_back({l.fields[2], l.fields[0], size.magnitude});
    }
    return true;
}

const UPDTBootBackupRecord::File *UPDTBootBackupRecord::Recorded(const std::string &name) const
{
    auto it = std::find_if(saved_.begin(), saved_.end(), [&](const File &s) { return s.name == name; });
    return it == saved_.end() ? nullptr : &*it;
}

bool UPDTBootBackupRecord::Saved(const std::string &name) const { return Recorded(name) != nullptr; }

bool UPDTBootBackupRecord::Unchanged(const std::string &name) const
{
    const File *pRecorded = Recorded(name);
    File now;
    return pRecorded && Measure(name, &now) && now.digest == pRecorded->digest && now.size == pRecorded->size;
}
