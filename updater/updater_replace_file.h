// Copies onto a boot partition that never cut the file the machine starts
// from: the copy goes to a temporary file beside the target and takes the
// target's place by rename only once it is whole and on disk. A copy that
// fails is removed, so the target keeps its old bytes and no stray file
// takes the partition's room.
#pragma once

#include <functional>
#include <string>

// One file replaced on a mounted boot partition. The temporary file has a
// fixed name beside the target (".NAME.tmp"), so one that a killed run left
// behind is taken away by the next copy to that target.
class UPDTReplacement {
public:
    explicit UPDTReplacement(std::string target);
    ~UPDTReplacement();
    UPDTReplacement(const UPDTReplacement &) = delete;
    UPDTReplacement &operator=(const UPDTReplacement &) = delete;

    // Runs copy with the temporary file's path as its destination. 0 when
    // the copy returned 0 and left a whole regular file, now on disk; else
    // the copy's own non-zero result, or UPDT_REPLACE_FAILED for what went
    // wrong around it (a directory where the target is, a leftover that
    // cannot go, the flush). On failure nothing of the copy remains.
    int Stage(const std::function<int(const char *szTemp)> &copy);

    // Runs "szCopy SOURCE TEMP" through the shell (the words quoted where
    // they need it): Stage's result, with the copy's wait status as
    // system() returns it (-1 when the shell did not start).
    int StageShell(const char *szCopy, const char *szSource);

    // Puts a staged copy in the target's place. False, with the copy
    // removed, when the rename fails.
    bool Commit();

private:
    void RemoveTemp();

    std::string target_, temp_;
    bool bStaged_ = false;
};

// Stage's own failures, as a wait status: exit status 1, as a cp that could
// not write its destination ends.
#define UPDT_REPLACE_FAILED (1 << 8)

// StageShell and Commit in one: system()'s wait status of the copy (-1 when
// the shell did not start), or UPDT_REPLACE_FAILED.
int UPDTReplaceFile(const char *szCopy, const char *szSource, const char *szTarget);
