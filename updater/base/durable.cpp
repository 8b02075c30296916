#include "base/durable.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qlibc_fd.h"
#include "base/entries.h"

bool UPDTSyncEntry(const char *szPath)
{
    if (!szPath) return false;
    qlibc::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}

bool UPDTSyncParent(const char *szPath)
{
    if (!szPath) return false;
    std::string path = szPath;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return UPDTSyncEntry(dir.c_str());
}

bool UPDTFileWriteDurable(const char *szPath, const std::string &text, mode_t mode)
{
    if (!szPath) return false;
    const std::string temp = std::string(szPath) + ".new";
    qlibc::UniqueFd fd = UPDTFileCreateNew(temp.c_str(), mode);
    bool bDone = fd && qlibc::WriteAll(fd.get(), text.data(), text.size()) && fsync(fd.get()) == 0;
    if (fd && close(fd.release()) != 0) bDone = false;
    if (bDone && rename(temp.c_str(), szPath) == 0) return UPDTSyncParent(szPath);
    unlink(temp.c_str());
    return false;
}

bool UPDTSyncFs(const char *szPath)
{
    if (!szPath) return false;
    qlibc::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd && syncfs(fd.get()) == 0;
}
