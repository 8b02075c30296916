/*
 * Helpers that create, publish and remove filesystem entries, judging whether an entry is "own" by
 * QLIBCEntryIsOwn on its lstat result. A new directory is made under a temporary name beside its
 * target, given its mode, then published at the real name by an atomic rename. Removal treats a
 * missing entry as done, so repeated calls succeed. Stale temporaries from a killed run are
 * removed before a new one is made, but only those that test as own.
 */
#include "updater_planted.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qlibc_entry.h"
#include "qlibc_proc.h"
#include "updater_log.h"

namespace {

// The directory and the last component of a path.
std::pair<std::string, std::string> Split(const std::string &path)
{
    // Example: "/a" gives {"/", "a"}, "a/b" gives {"a", "b"}, and "b" alone gives {".", "b"}.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The temporaries UPDTDirCreateOwn makes for base: "." base "." and six
// characters of mkdtemp.
std::string TempPrefix(const std::string &base) { return "." + base + "."; }

// Temporaries of ours that a killed run left beside the directory.
void RemoveStaleTemps(const std::string &dir, const std::string &base)
{
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    const std::string prefix = TempPrefix(base);
    std::vector<std::string> stale;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        // The exact length keeps only names of the mkdtemp pattern: for base "pkg" the prefix
        // ".pkg." is 5 characters, so only 11-character names match.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) stale.push_back(name);
    }
    closedir(d);
    for (const auto &name : stale) {
        const std::string path = dir + "/" + name;
        if (UPDTPlantedIsOwn(path.c_str())) UPDTPlantedRemove(path.c_str());
    }
}

}  // namespace

bool UPDTEntryIsOwn(const struct stat &st) { return QLIBCEntryIsOwn(&st) == 1; }

bool UPDTPlantedIsOwn(const char *szPath)
{
    struct stat st;
    // lstat judges a symbolic link itself, not its target.
    return szPath && lstat(szPath, &st) == 0 && UPDTEntryIsOwn(st);
}

int UPDTPlantedRemove(const char *szPath)
{
    if (!szPath) return -1;
    struct stat st;
    if (lstat(szPath, &st) != 0) {
        if (errno == ENOENT) return 0;
        UPDT_LOG(LOG_ERR, "%s:%d remove %s fail [%m]", szPath);
        return -1;
    }
    // Directories need rm -rf because unlink cannot remove them; ENOENT after a successful lstat
    // means the entry vanished meanwhile, which counts as removed.
    bool bRemoved = S_ISDIR(st.st_mode) ? QLIBCExec("/bin/rm", "-rf", szPath, nullptr, nullptr) == 0
                                        : unlink(szPath) == 0 || errno == ENOENT;
    if (bRemoved) return 0;
    UPDT_LOG(LOG_ERR, "%s:%d remove %s fail [%m]", szPath);
    return -1;
}

int UPDTPlantedRemoveForeign(const char *szPath)
{
    // Returns 1 when the entry is own and kept, otherwise the removal's 0 or -1.
    if (UPDTPlantedIsOwn(szPath)) return 1;
    return UPDTPlantedRemove(szPath);
}

qlibc::UniqueFd UPDTFileCreateNew(const char *szPath, mode_t mode)
{
    if (!szPath) {
        errno = EINVAL;
        return qlibc::UniqueFd();
    }
    return qlibc::UniqueFd(QLIBCFileCreateNew(szPath, mode));
}

int UPDTEntryPublish(const char *szFrom, const char *szTo)
{
    if (!szFrom || !szTo) return -1;
    // NOREPLACE moves only onto a free name; on EEXIST the atomic exchange means szTo is never
    // briefly missing.
    if (renameat2(AT_FDCWD, szFrom, AT_FDCWD, szTo, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EEXIST || renameat2(AT_FDCWD, szFrom, AT_FDCWD, szTo, RENAME_EXCHANGE) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", szFrom, szTo);
        return -1;
    }
    // Ours stands at szTo; what stood there went where ours was.
    UPDTPlantedRemove(szFrom);
    return 0;
}

int UPDTDirCreateOwn(const char *szPath, mode_t mode)
{
    if (!szPath) return -1;
    auto [dir, base] = Split(szPath);
    RemoveStaleTemps(dir, base);
    std::string temp = dir + "/" + TempPrefix(base) + "XXXXXX";
    // mkdtemp rewrites the XXXXXX in temp's own buffer, so temp then names the created directory.
    if (!mkdtemp(temp.data())) {
        UPDT_LOG(LOG_ERR, "%s:%d mkdir %s fail [%m]", szPath);
        return -1;
    }
    // mkdtemp gives 0700 whatever the umask; the mode is set exactly.
    if (chmod(temp.c_str(), mode & 0755) != 0 || UPDTEntryPublish(temp.c_str(), szPath) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d mkdir %s fail [%m]", szPath);
        rmdir(temp.c_str());
        return -1;
    }
    return 0;
}
