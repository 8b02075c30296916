#include "updater_set_aside.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qlibc_proc.h"
#include "updater_log.h"
#include "updater_planted.h"
#include "updater_settings.h"

namespace {

// The aside directories this process filled and still holds, and those
// whose directory of names it had to make (a failed run takes that away).
std::vector<std::string> &Held()
{
    static std::vector<std::string> held;
    return held;
}
std::vector<std::string> &MadeDirs()
{
    static std::vector<std::string> made;
    return made;
}

std::string Join(const char *szDir, const char *szName) { return std::string(szDir) + "/" + szName; }

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Removes whatever stands at the path without following it: a directory
// with what it holds, anything else by its name only.
bool Remove(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    bool bRemoved = S_ISDIR(st.st_mode) ? QLIBCExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr) == 0
                                        : unlink(path.c_str()) == 0;
    if (!bRemoved) UPDT_LOG(LOG_ERR, "%s:%d remove %s fail [%m]", path.c_str());
    return bRemoved;
}

// A rename, or a move by "/bin/mv" where the two lie on different file
// systems; the target is known to be absent.
bool Move(const std::string &from, const std::string &to)
{
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno == EXDEV && QLIBCExec("/bin/mv", "-f", from.c_str(), to.c_str(), nullptr) == 0) return true;
    UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", from.c_str(), to.c_str());
    return false;
}

// An aside directory a run of ours made: anything else of that name is
// someone else's and only goes.
bool IsOwnDir(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// The entries of a ".part" directory go back to their names where nothing
// stands now; the directory goes once it is empty of them, else it stays for
// the next run to finish.
void PutBackFrom(const char *szDir, const std::string &part, const UPDTAsideName *pNames, size_t cNames)
{
    bool bAll = true;
    for (size_t i = 0; i < cNames; ++i) {
        std::string kept = part + "/" + pNames[i].szName;
        std::string path = Join(szDir, pNames[i].szName);
        if (Exists(kept) && (Exists(path) || !Move(kept, path))) bAll = false;
    }
    if (bAll) Remove(part);
}

// The names are clear of the run's work: the set-aside entries go back,
// under the ".part" name first, so that a run dying meanwhile is never taken
// to have left work of its own beside them.
void ReturnAside(const char *szDir, const std::string &aside, const UPDTAsideName *pNames, size_t cNames)
{
    const std::string part = aside + ".part";
    if (rename(aside.c_str(), part.c_str()) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", aside.c_str(), part.c_str());
        return;
    }
    PutBackFrom(szDir, part, pNames, cNames);
}

// What a run left at the names: what it moved out of the patch directory
// goes back when the patch lacks it, so the patch can be staged again; the
// rest goes.
void ClearRunsWork(const char *szDir, const UPDTAsideName *pNames, size_t cNames)
{
    for (size_t i = 0; i < cNames; ++i) {
        std::string path = Join(szDir, pNames[i].szName);
        if (!Exists(path)) continue;
        struct stat st;
        if (pNames[i].szSource && UPDTPlantedIsOwn(path.c_str()) && lstat(path.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode) == pNames[i].bDirectory) {
            std::string source = Join(szPatchDir, pNames[i].szSource);
            if (!Exists(source) && Move(path, source)) continue;
        }
        Remove(path);
    }
}

bool Release(const char *szAside)
{
    auto &held = Held();
    auto it = std::find(held.begin(), held.end(), szAside);
    if (it == held.end()) return false;
    held.erase(it);
    return true;
}

}  // namespace

void UPDTSetAsideUndoUnfinished(const char *szDir, const char *szAside, const UPDTAsideName *pNames, size_t cNames)
{
    if (!szDir || !szAside || (!pNames && cNames)) return;
    const std::string aside = szAside;
    const std::string part = aside + ".part";
    // Died while setting aside: nothing of its own is at the names yet.
    if (Exists(part)) {
        if (IsOwnDir(part))
            PutBackFrom(szDir, part, pNames, cNames);
        else
            Remove(part);
    }
    if (!Exists(aside)) return;
    if (!IsOwnDir(aside)) {
        Remove(aside);
        return;
    }
    UPDT_LOG(LOG_ERR, "%s:%d undo the unfinished run found at %s", aside.c_str());
    ClearRunsWork(szDir, pNames, cNames);
    ReturnAside(szDir, aside, pNames, cNames);
}

int UPDTSetAside(const char *szDir, const char *szAside, const UPDTAsideName *pNames, size_t cNames)
{
    if (!szDir || !szAside || (!pNames && cNames)) return -1;
    if (mkdir(szDir, 0755) == 0) {
        MadeDirs().push_back(szAside);
    } else if (errno != EEXIST) {
        UPDT_LOG(LOG_ERR, "%s:%d mkdir %s fail [%m]", szDir);
        return -1;
    }
    const std::string aside = szAside;

    // Filled under another name and renamed when complete: a run that dies
    // meanwhile leaves a ".part" whose entries simply go back.
    const std::string part = aside + ".part";
    if (mkdir(part.c_str(), 0700) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d mkdir %s fail [%m]", part.c_str());
        return -1;
    }
    bool bDone = true;
    for (size_t i = 0; bDone && i < cNames; ++i) {
        std::string path = Join(szDir, pNames[i].szName);
        if (!Exists(path)) continue;
        // Not the run's kind: never written through, moved into or kept.
        bDone = UPDTPlantedRemoveForeign(path.c_str()) >= 0;
        if (bDone && Exists(path)) bDone = Move(path, part + "/" + pNames[i].szName);
    }
    if (bDone && rename(part.c_str(), aside.c_str()) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d move %s to %s fail [%m]", part.c_str(), aside.c_str());
        bDone = false;
    }
    if (!bDone) {
        PutBackFrom(szDir, part, pNames, cNames);
        return -1;
    }
    Held().push_back(aside);
    return 0;
}

void UPDTSetAsideRestore(const char *szDir, const char *szAside, const UPDTAsideName *pNames, size_t cNames)
{
    if (!szDir || !szAside || !Release(szAside)) return;
    ClearRunsWork(szDir, pNames, cNames);
    ReturnAside(szDir, szAside, pNames, cNames);
    auto &made = MadeDirs();
    if (auto it = std::find(made.begin(), made.end(), szAside); it != made.end()) {
        made.erase(it);
        rmdir(szDir);  // only when the run left it empty
    }
}

void UPDTSetAsideDrop(const char *szAside)
{
    if (!szAside || !Release(szAside)) return;
    Remove(szAside);
}

bool UPDTSetAsideHeld(const char *szAside)
{
    auto &held = Held();
    return szAside && std::find(held.begin(), held.end(), szAside) != held.end();
}
