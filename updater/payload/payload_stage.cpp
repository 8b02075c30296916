#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "patch_checksum.h"
#include "qlibc_file.h"
#include "qlibc_proc.h"
#include "qlibc_raii.h"
#include "base/child_wait.h"
#include "base/log.h"
#include "payload/payload.h"
#include "base/mounts.h"
#include "qlibc_entry.h"
#include "base/settings.h"
#include "base/shell.h"
#include "base/state_files.h"

namespace {

using Command = char[4096];

// The space the staged payload needs, in KB; the sum of four values read from
// the patch saturates rather than wrapping into a small or negative need.
int64_t PayloadKB(const UPDTPayloadInput &input)
{
    __int128 total = static_cast<__int128>(input.extractsize) + input.packageextractsize + input.indexdbextractsize +
                     input.kovahdpackimgextractsize;
    if (total > INT64_MAX) return INT64_MAX;
    if (total < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(total);
}

// Decompress when -x asks for it or the volume keeps 10 MiB to spare.
bool ShouldDecompress(const UPDTPayloadInput &input)
{
    if (input.bDecompress) return true;
    int64_t total = PayloadKB(input);
    if (total <= 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Bad parameters %lld", static_cast<long long>(total));
        return false;
    }
    struct statfs fs;
    if (statfs(szVolume, &fs) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to statfs %s [%m]", szVolume);
        return false;
    }
    unsigned long long freeKB = (static_cast<unsigned long long>(fs.f_bsize) * fs.f_bavail) >> 10;
    unsigned long long need = static_cast<unsigned long long>(total) + 10240;
    if (freeKB <= need - 1) {
        UPDT_LOG(LOG_ERR, "%s:%d Require %llu KB > free space %llu KB", need, freeKB);
        return false;
    }
    return true;
}

// The share of the extract size (KB) written so far, scaled to 0..70 and
// never outside 0..100: a negative value on the progress line reads as a
// failure.
int DecompressProgress(int64_t cbWritten, int64_t extract)
{
    if (extract <= 0) return 0;
    int64_t percent = (cbWritten / 1024) * 100 / extract;
    if (percent < 0) percent = 0;
    if (percent > 1000) percent = 1000;
    int value = static_cast<int>(static_cast<int>(percent) * 0.7);
    return value > 100 ? 100 : value;
}

// Runs the decompression in a child and polls it once a second, writing its
// progress; true when the child exited with 0. xz writes into the file the
// run made in its own directory (fd): nothing put at any name meanwhile can
// receive the archive. The command is logged as the text it stands for.
bool Decompress(const std::string &source, int fd, const std::string &shownTarget, int64_t extractKB)
{
    UPDT_LOG(LOG_ERR, "%s:%d Decompress hda1.tgz to KovaUpgrade.tar");
    Command shown, run;
    if (!UPDTShellCommandFormat(shown, sizeof shown, "/usr/bin/xz -cd %s > %s", UPDTShellQuote(source).c_str(),
                                UPDTShellQuote(shownTarget).c_str()) ||
        !UPDTShellCommandFormat(run, sizeof run, "/usr/bin/xz -cd %s", UPDTShellQuote(source).c_str()))
        return false;
    pid_t pid = QLIBCProcForkCloseIO();
    if (pid < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d QLIBCProcFork fail[0x%04X %s:%d]", UPDT_ERR_ARGS);
        return false;
    }
    if (pid == 0) {
        int ret = dup2(fd, STDOUT_FILENO) < 0 ? 255 : UPDTShellExitStatus(UPDTShellSystem(run));
        if (ret == 0) _exit(0);
        UPDTExecuteFailed(shown, ret);
        UPDT_LOG(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", shown);
        _exit(1);
    }

    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status) == 0;
            if (WIFSIGNALED(status)) {
                UPDT_LOG(LOG_ERR, "%s:%d decompression ended by signal %d", WTERMSIG(status));
                return false;
            }
            continue;  // stopped or continued: still running
        }
        if (done < 0) {
            if (errno == EINTR) continue;
            // Without the child's status the archive cannot be trusted.
            UPDT_LOG(LOG_ERR, "%s:%d waitpid(%d) fail [%m]", static_cast<int>(pid));
            return false;
        }
        struct stat st;
        int64_t cbWritten = 0;
        if (fstat(fd, &st) == 0)
            cbWritten = st.st_size;
        else
            UPDT_LOG(LOG_ERR, "%s:%d failed to stat %s, err=%m", shownTarget.c_str());
        UPDTProgressSet('C', DecompressProgress(cbWritten, extractKB));
        UPDTChildWait(pid, 1);
    }
}

// The first two words of a checksum tool line: its checksum word and size.
bool HasTwoWords(const char *szLine)
{
    const char *p = szLine + strspn(szLine, " \t");
    p += strcspn(p, " \t");
    p += strspn(p, " \t");
    return *p != '\0';
}

// The last line that "/usr/bin/cksum -o 3" prints for the name, run in the
// directory open at dirFd, without its line feed; empty when the tool failed
// or printed no line of two words.
std::string ChecksumToolLine(int dirFd, const char *szBase)
{
    FILE *fp = QLIBCProcPopenAt(dirFd, "/usr/bin/cksum", "r", "-o", "3", szBase, nullptr);
    if (!fp) {
        UPDT_LOG(LOG_ERR, "%s:%d cksum popen failed!");
        return "";
    }
    std::string last;
    char *szLine = nullptr;
    size_t cbLine = 0;
    for (ssize_t n; (n = getdelim(&szLine, &cbLine, '\n', fp)) > 0;) {
        last.assign(szLine, static_cast<size_t>(n));
        if (last.back() == '\n') last.pop_back();
    }
    free(szLine);
    int status = QLIBCProcPclose(fp);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d cksum failed, status %d", status);
        return "";
    }
    if (last.find('\0') != std::string::npos || !HasTwoWords(last.c_str())) {
        UPDT_LOG(LOG_ERR, "%s:%d cksum printed no checksum line for %s", szBase);
        return "";
    }
    return last;
}

// Writes "checksum.kova" beside the archive, in the run's own directory
// (dirFd), with the archive's one line; shownDir names the volume in the
// messages.
bool WriteChecksumFile(int dirFd, const char *szShownDir, const char *szLine)
{
    char szPath[256];
    if (!UPDTShellFormat(szPath, sizeof szPath, "%s/checksum.kova", szShownDir)) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to open file %s/checksum.kova", szShownDir);
        return false;
    }
    int fd = openat(dirFd, UPDT_PAYLOAD_CHECKSUM, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to open file %s", szPath);
        return false;
    }
    // Unbuffered: a full volume shows here, not in a close nobody checks.
    size_t cb = strlen(szLine);
    bool bWritten = QLIBCProcWrite(fd, szLine, cb) == static_cast<ssize_t>(cb);
    if (close(fd) != 0) bWritten = false;
    if (!bWritten) {
        UPDT_LOG(LOG_ERR, "%s:%d writing unequal bytes to file");
        unlinkat(dirFd, UPDT_PAYLOAD_CHECKSUM, 0);
    }
    return bWritten;
}

// Writes the checksum file of the archive szName prepared in the run's own
// directory (dirFd) with the archive's one line; shown: the archive's path
// on the volume, for the messages. The tool names the archive by its name,
// as its line shows it, so it runs in that directory; the program itself
// never leaves its own, and reads the archive through the directory it
// holds.
bool WriteArchiveChecksum(int dirFd, const char *szName, const std::string &shown)
{
    struct stat st;
    if (fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        UPDT_LOG(LOG_ERR, "%s:%d %s not exists!", shown.c_str());
        return false;
    }
    std::string tool = ChecksumToolLine(dirFd, szName);
    if (tool.empty()) return false;
    int64_t offset = -1, sum = 0, size = 0;
    const std::string held = "/proc/self/fd/" + std::to_string(dirFd) + "/" + szName;
    if (PatchChecksumSampleGet(held.c_str(), &offset, &sum, &size) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to calculate checksum of %s", shown.c_str());
        return false;
    }
    char szLine[256];
    if (!UPDTShellFormat(szLine, sizeof szLine, "%s %ld %ld\n", tool.c_str(), static_cast<long>(size + offset),
                         static_cast<long>(sum))) {
        UPDT_LOG(LOG_ERR, "%s:%d writing unequal bytes to file");
        return false;
    }
    if (!WriteChecksumFile(dirFd, szVolume, szLine)) return false;
    UPDT_LOG(LOG_ERR, "%s:%d checksum of %s is written", shown.c_str());
    return true;
}

// The patch's part taken into the run's own directory: a rename, or a copy
// where the patch lies on another file system (the part then stays in the
// patch until the run has committed). Logged, on failure, as the command it
// stands for.
bool MoveIn(UPDTAside &aside, const char *szStaged, const char *szSource, const char *szShown)
{
    const int ret = aside.TakePart(szStaged, szSource);
    if (ret == 0) return true;
    UPDTExecuteFailed(szShown, ret);
    return false;
}

// The command text a part's move stands for.
bool MoveCommand(Command &cmd, const char *szSource, const char *szStaged)
{
    return UPDTShellCommandFormat(cmd, sizeof cmd, "/bin/mv -f %s/%s %s/%s", UPDTShellQuote(szPatchDir).c_str(),
                                  szSource, UPDTShellQuote(szVolume).c_str(), szStaged);
}

// Takes one more part of the payload beside the archive when the patch holds
// it: false only when that failed.
bool MoveAlong(UPDTAside &aside, const char *szSource, const char *szStaged)
{
    const std::string source = std::string(szPatchDir) + "/" + szSource;
    if (access(source.c_str(), F_OK) != 0) return true;
    Command shown;
    return MoveCommand(shown, szSource, szStaged) && MoveIn(aside, szStaged, szSource, shown);
}

// The archive prepared in the run's own directory and its checksum file
// beside it; extractKB scales the decompression's progress.
bool StageArchive(UPDTAside &aside, const std::string &archive, bool bDecompressIt, int64_t extractKB)
{
    const char *szStaged = bDecompressIt ? "KovaUpgrade.tar" : "KovaUpgrade.tar.gz";
    const std::string shown = std::string(szVolume) + "/" + szStaged;
    if (bDecompressIt) {
        qlibc::UniqueFd fd(
            openat(aside.WorkFd(), szStaged, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to open file %s", shown.c_str());
            return false;
        }
        if (!Decompress(archive, fd.get(), shown, extractKB) || !aside.NoteMade(szStaged, "hda1.tgz")) return false;
    } else {
        UPDT_LOG(LOG_ERR, "%s:%d Move hda1.tgz to %s", szStaged);
        Command cmd;
        if (!MoveCommand(cmd, "hda1.tgz", szStaged)) return false;
        if (!MoveIn(aside, szStaged, "hda1.tgz", cmd)) {
            UPDT_LOG(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", cmd);
            return false;
        }
    }
    if (!WriteArchiveChecksum(aside.WorkFd(), szStaged, shown) || !aside.NoteMade(UPDT_PAYLOAD_CHECKSUM, "hda1.tgz")) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to write checksum of %s under %s", shown.c_str(), szVolume);
        return false;
    }
    return true;
}

}  // namespace

UPDTAside UPDTPayloadAside(void)
{
    return UPDTAside(szVolume, std::string(szVolume) + "/kovap@yload", kUPDTPayloadNames, true);
}

int UPDTPayloadStage(UPDTAside &aside, const UPDTPayloadInput &input)
{
    // The earlier payload stays at its names while the new one is prepared
    // in the run's own directory, and gives way to it name by name once it
    // is complete. A volume that is not there is never made: the payload
    // would land on whatever file system holds its parent.
    // The free space decides as the volume was found, before the record
    // takes its few blocks.
    const std::string archive = std::string(szPatchDir) + "/hda1.tgz";
    const bool bArchive = access(archive.c_str(), F_OK) == 0;
    const bool bDecompressIt = bArchive && ShouldDecompress(input);
    UPDTPatchDirId patch;
    if (!UPDTPatchDirIdGet(szPatchDir, &patch) || aside.Begin(patch, false) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to set aside the payload under %s", szVolume);
        return -1;
    }
    if (bArchive && !StageArchive(aside, archive, bDecompressIt, input.extractsize)) return -1;

    UPDTProgressSet('C', 70);
    // The archive is staged: the rest only warns when it cannot follow.
    struct Part {
        const char *szSource, *szStaged, *szFailed;
    };
    const Part parts[] = {
        {"packages", "KovaUpgradePackages", "%s:%d mv packages to %s/KovaUpgradePackages fail."},
        {"indexdb.txz", "KovaUpgradeIndexdb.txz", "%s:%d mv indexdb.txz to %s/KovaUpgradeIndexdb.txz fail."},
        {"kovahdpack_img.txz", "KovaUpgradeKovahdpackImg.txz",
         "%s:%d mv kovahdpack_img.txz to %s/KovaUpgradeKovahdpackImg.txz fail."},
    };
    for (const Part &p : parts)
        if (!MoveAlong(aside, p.szSource, p.szStaged)) UPDT_LOG(LOG_ERR, p.szFailed, szVolume);

    std::vector<std::string> unlanded;
    if (!aside.Publish(&unlanded)) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to set aside the payload under %s", szVolume);
        return -1;
    }
    for (const std::string &name : unlanded) {
        for (const Part &p : parts)
            if (name == p.szStaged) UPDT_LOG(LOG_ERR, p.szFailed, szVolume);
        if (name == "KovaUpgrade.tar" || name == "KovaUpgrade.tar.gz" || name == UPDT_PAYLOAD_CHECKSUM) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to write checksum of %s under %s", (std::string(szVolume) + "/" + name).c_str(),
                     szVolume);
            return -1;
        }
    }
    return 0;
}

int UPDTPayloadStage(const UPDTPayloadInput &input)
{
    UPDTAside aside = UPDTPayloadAside();
    int rc = UPDTPayloadStage(aside, input);
    if (rc != 0) aside.Restore();
    return rc;
}

void UPDTRemovePayload(void)
{
    // The archive in either form and the parts moved beside it; the
    // checksum file is the staging's own.
    for (const UPDTAsideName &n : kUPDTPayloadNames) {
        if (strcmp(n.szName, UPDT_PAYLOAD_CHECKSUM) == 0) continue;
        char szPath[4096];
        if (!UPDTShellFormat(szPath, sizeof szPath, "%s/%s", szVolume, n.szName)) continue;
        if (access(szPath, F_OK) != 0) continue;
        if (strcmp(n.szSource, "packages") == 0) {
            if (QLIBCExec("/bin/rm", "-rf", szPath, nullptr, nullptr) != 0)
                UPDT_LOG(LOG_ERR, "%s:%d remove %s fail [%m]", szPath);
        } else if (unlink(szPath) != 0) {
            UPDT_LOG(LOG_ERR, "%s:%d unlink %s fail [%m]", szPath);
        }
    }
}
