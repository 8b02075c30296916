#include "boot/image_backup_record.h"

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc_fd.h"
#include "base/digest.h"
#include "base/durable.h"
#include "base/entries.h"

namespace {

constexpr const char *kRecordName = ".record";
constexpr const char *kRecordHead = "kovab@ckup record 1\n";
constexpr off_t kRecordMax = 64 << 10;

// The directory itself, when it is a directory of ours.
bool OwnDir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && UPDTEntryIsOwn(st);
}

// The file of the name opened without following a link or blocking, when it
// is a regular file of ours with one name.
qlibc::UniqueFd OpenOwnFile(const std::string &path)
{
    qlibc::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !UPDTEntryIsOwn(st)) return qlibc::UniqueFd();
    return fd;
}

}  // namespace

std::string UPDTBootBackupRecord::LineOf(const std::string &name) const
{
    if (name.empty() || name.find_first_of("/\n") != std::string::npos) return "";
    qlibc::UniqueFd fd = OpenOwnFile(dir_ + "/" + name);
    if (!fd) return "";
    std::string hex;
    uint64_t size = 0;
    if (!UPDTSha256Fd(fd.get(), &hex, &size)) return "";
    return hex + " " + std::to_string(size) + " " + name + "\n";
}

bool UPDTBootBackupRecord::Begin(const std::string &dir)
{
    dir_ = dir;
    lines_.clear();
    return OwnDir(dir);
}

bool UPDTBootBackupRecord::Add(const std::string &name)
{
    std::string line = LineOf(name);
    if (line.empty() || Saved(name)) return false;
    lines_ += line;
    return true;
}

bool UPDTBootBackupRecord::Write() const
{
    return OwnDir(dir_) && UPDTFileWriteDurable((dir_ + "/" + kRecordName).c_str(), kRecordHead + lines_, 0600);
}

bool UPDTBootBackupRecord::Read(const std::string &dir)
{
    dir_ = dir;
    lines_.clear();
    if (!OwnDir(dir)) return false;
    qlibc::UniqueFd fd = OpenOwnFile(dir + "/" + kRecordName);
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_size > kRecordMax) return false;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (pread(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return false;
    const size_t head = strlen(kRecordHead);
    if (text.compare(0, head, kRecordHead) != 0 || (text.size() > head && text.back() != '\n')) return false;
    lines_ = text.substr(head);
    return true;
}

bool UPDTBootBackupRecord::Saved(const std::string &name) const { return !Recorded(name).empty(); }

bool UPDTBootBackupRecord::Unchanged(const std::string &name) const
{
    std::string recorded = Recorded(name);
    return !recorded.empty() && LineOf(name) == recorded;
}

std::string UPDTBootBackupRecord::Recorded(const std::string &name) const
{
    for (size_t at = 0; at < lines_.size();) {
        size_t end = lines_.find('\n', at) + 1;
        std::string line = lines_.substr(at, end - at);
        size_t first = line.find(' ');
        size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second != std::string::npos && line.compare(second + 1, line.size() - second - 2, name) == 0 &&
            line.size() - second - 2 == name.size())
            return line;
        at = end;
    }
    return "";
}
