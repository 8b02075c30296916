/*
 * Copies into a hidden temporary name beside the target, then renames it over the target. The
 * rename happens only after the copy returned 0 and the result proved to be a regular file flushed
 * to disk. bStaged_ records that a temporary may exist. Stage precedes Commit, and the failure
 * paths or the destructor remove the leftover.
 */
#include "updater_replace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc_fd.h"
#include "qlibc_proc.h"
#include "updater_durable.h"
#include "updater_shell.h"

namespace {

// "/boot/zImage" gives "/boot/.zImage.tmp"; a name without a slash gives ".NAME.tmp" relative to
// the current directory.
std::string TempBeside(const std::string &target)
{
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    return dir + "." + target.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmp";
}

}  // namespace

UPDTReplacement::UPDTReplacement(std::string target) : target_(std::move(target)), temp_(TempBeside(target_)) {}

UPDTReplacement::~UPDTReplacement()
{
    if (bStaged_) RemoveTemp();
}

void UPDTReplacement::RemoveTemp()
{
    // A copy of a directory leaves a tree; anything else goes with unlink.
    if (unlink(temp_.c_str()) != 0 && errno == EISDIR) QLIBCExec("/bin/rm", "-rf", temp_.c_str(), nullptr, nullptr);
    bStaged_ = false;
}

int UPDTReplacement::Stage(const std::function<int(const char *szTemp)> &copy)
{
    // A file cannot take a directory's place: refused before anything is
    // copied, so a component is never left without its checksum file.
    struct stat st;
    if (lstat(target_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return UPDT_REPLACE_FAILED;
    RemoveTemp();
    // If anything still stands there after RemoveTemp, or lstat fails other than with ENOENT, the
    // copy cannot start on a clear name.
    if (lstat(temp_.c_str(), &st) == 0 || errno != ENOENT) return UPDT_REPLACE_FAILED;

    // Set before the copy, so a partly written temporary is removed on failure and by the
    // destructor.
    bStaged_ = true;
    int rc = copy(temp_.c_str());
    if (rc != 0) {
        RemoveTemp();
        return rc;
    }
    // O_NOFOLLOW with the S_ISREG check rejects a link or directory that the copy left; O_NONBLOCK
    // keeps a fifo from blocking the open.
    qlibc::UniqueFd fd(open(temp_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || fsync(fd.get()) != 0) {
        RemoveTemp();
        return UPDT_REPLACE_FAILED;
    }
    return 0;
}

int UPDTReplacement::StageShell(const char *szCopy, const char *szSource)
{
    return Stage([&](const char *szTemp) {
        std::string cmd = std::string(szCopy) + " " + UPDTShellQuote(szSource) + " " + UPDTShellQuote(szTemp);
        return UPDTShellSystem(cmd.c_str());
    });
}

bool UPDTReplacement::Commit()
{
    if (!bStaged_) return false;
    if (rename(temp_.c_str(), target_.c_str()) != 0) {
        RemoveTemp();
        return false;
    }
    bStaged_ = false;
    UPDTSyncParent(target_.c_str());
    return true;
}

int UPDTReplaceFile(const char *szCopy, const char *szSource, const char *szTarget)
{
    UPDTReplacement r(szTarget);
    int rc = r.StageShell(szCopy, szSource);
    if (rc != 0) return rc;
    return r.Commit() ? 0 : UPDT_REPLACE_FAILED;
}
