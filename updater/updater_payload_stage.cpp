#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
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
#include "updater_child_wait.h"
#include "updater_log.h"
#include "updater_migration.h"
#include "updater_mount.h"
#include "updater_planted.h"
#include "updater_set_aside.h"
#include "updater_settings.h"
#include "updater_shell.h"
#include "updater_state.h"

namespace {

using Command = char[4096];

// The names on the volume that the staging replaces, with the patch's entry
// that is moved to each.
constexpr UPDTAsideName kPayloadNames[] = {
    {"KovaUpgrade.tar", nullptr, false},
    {"KovaUpgrade.tar.gz", "hda1.tgz", false},
    {"KovaUpgradePackages", "packages", true},
    {"KovaUpgradeIndexdb.txz", "indexdb.txz", false},
    {"KovaUpgradeKovahdpackImg.txz", "kovahdpack_img.txz", false},
    {"checksum.kova", nullptr, false},
};
constexpr size_t kPayloadNameCount = sizeof kPayloadNames / sizeof kPayloadNames[0];

// Where an earlier run's payload waits for the end of this run.
std::string AsidePath() { return std::string(szVolume) + "/kovap@yload"; }

// The names this run replaces: those whose part the patch holds. A part the
// patch lacks (moved out by an earlier run of it) stays staged as it is.
std::vector<UPDTAsideName> &Replaced()
{
    static std::vector<UPDTAsideName> replaced;
    return replaced;
}

void ChooseReplaced()
{
    const bool bArchive = access((std::string(szPatchDir) + "/hda1.tgz").c_str(), F_OK) == 0;
    Replaced().clear();
    for (const UPDTAsideName &n : kPayloadNames) {
        // The archive, either of its forms and its checksum file go together.
        bool bPartOfArchive = !n.szSource || strcmp(n.szSource, "hda1.tgz") == 0;
        bool bHeld = bPartOfArchive ? bArchive : access((std::string(szPatchDir) + "/" + n.szSource).c_str(), F_OK) == 0;
        if (bHeld) Replaced().push_back(n);
    }
}

// A command that does not fit its buffer is never run: cut, it would name
// other files.
int Execute(bool bFormatted, const char *szCmd)
{
    if (!bFormatted) {
        UPDT_LOG(LOG_ERR, "%s:%d command refused: longer than %zu bytes", sizeof(Command) - 1);
        return -1;
    }
    return UPDTExecute(szCmd);
}

// The space the staged payload needs, in KB; the sum of four values read from
// the patch saturates rather than wrapping into a small or negative need.
int64_t PayloadKB()
{
    __int128 total = static_cast<__int128>(stPatchVersion.extractsize) + stPatchVersion.packageextractsize +
                     stPatchVersion.indexdbextractsize + stPatchVersion.kovahdpackimgextractsize;
    if (total > INT64_MAX) return INT64_MAX;
    if (total < INT64_MIN) return INT64_MIN;
    return static_cast<int64_t>(total);
}

// Decompress when -x asks for it or the volume keeps 10 MiB to spare.
bool ShouldDecompress()
{
    if (bDecompress) return true;
    int64_t total = PayloadKB();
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

// The share of the extract size written so far, scaled to 0..70 and never
// outside 0..100: a negative value on the progress line reads as a failure.
int DecompressProgress(int64_t cbWritten)
{
    const int64_t extract = stPatchVersion.extractsize;
    if (extract <= 0) return 0;
    int64_t percent = (cbWritten / 1024) * 100 / extract;
    if (percent < 0) percent = 0;
    if (percent > 1000) percent = 1000;
    int value = static_cast<int>(static_cast<int>(percent) * 0.7);
    return value > 100 ? 100 : value;
}

// The staged file is still the one this run made, not an entry put in its
// place meanwhile.
bool StillOwnFile(const std::string &path)
{
    struct stat st;
    if (UPDTPlantedIsOwn(path.c_str()) && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    UPDT_LOG(LOG_ERR, "%s:%d %s is not the file staged", path.c_str());
    return false;
}

// Runs the decompression in a child and polls it once a second, writing its
// progress; true when the child exited with 0.
bool Decompress(const std::string &source, const std::string &target)
{
    UPDT_LOG(LOG_ERR, "%s:%d Decompress hda1.tgz to KovaUpgrade.tar");
    Command cmd;
    bool bFormatted = UPDTShellFormat(cmd, sizeof cmd, "/usr/bin/xz -cd %s > %s", UPDTShellQuote(source).c_str(),
                                      UPDTShellQuote(target).c_str());
    if (!bFormatted) {
        UPDT_LOG(LOG_ERR, "%s:%d command refused: longer than %zu bytes", sizeof cmd - 1);
        return false;
    }
    // The shell's redirection follows whatever it finds: it finds a file that
    // this run has just made.
    if (!UPDTFileCreateNew(target.c_str(), 0644)) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to open file %s", target.c_str());
        return false;
    }
    pid_t pid = QLIBCProcForkCloseIO();
    if (pid < 0) {
        UPDT_LOG(LOG_ERR, "%s:%d QLIBCProcFork fail[0x%04X %s:%d]", UPDT_ERR_ARGS);
        return false;
    }
    if (pid == 0) {
        if (UPDTExecute(cmd) == 0) _exit(0);
        UPDT_LOG(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", cmd);
        _exit(1);
    }

    int64_t cbWritten = 0;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 && StillOwnFile(target);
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
        if (stat(target.c_str(), &st) == 0)
            cbWritten = st.st_size;
        else if (errno != ENOENT)
            UPDT_LOG(LOG_ERR, "%s:%d failed to stat %s, err=%m", target.c_str());
        UPDTProgressSet('C', DecompressProgress(cbWritten));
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

// The last line that "/usr/bin/cksum -o 3" prints for the name, without its
// line feed; empty when the tool failed or printed no line of two words.
std::string ChecksumToolLine(const char *szBase)
{
    FILE *fp = QLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", szBase, nullptr);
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

// Writes "<dir>/checksum.kova" with the archive's one line; the working
// directory is the archive's directory. The file is made anew without
// following a link.
bool WriteChecksumFile(const char *szDir, const char *szLine)
{
    char szPath[256];
    if (!UPDTShellFormat(szPath, sizeof szPath, "%s/checksum.kova", szDir)) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to open file %s/checksum.kova", szDir);
        return false;
    }
    int fd = UPDTFileCreateNew(szPath, 0644).release();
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
        unlink(szPath);
    }
    return bWritten;
}

bool WriteArchiveChecksum(const std::string &archive)
{
    qlibc::UniqueMalloc<char> cwd(getcwd(nullptr, 0));
    if (!cwd) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to getcwd [%m]");
        return false;
    }
    qlibc::UniqueMalloc<char> forDir(strdup(archive.c_str())), forBase(strdup(archive.c_str()));
    if (!forDir || !forBase) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to strdup [%m]");
        return false;
    }
    char szDir[256], szBase[256];
    if (!UPDTShellFormat(szDir, sizeof szDir, "%s", dirname(forDir.get())) ||
        !UPDTShellFormat(szBase, sizeof szBase, "%s", basename(forBase.get()))) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to strdup [%m]");
        return false;
    }
    if (chdir(szDir) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to chdir [%m]");
        return false;
    }
    if (QLIBCFileIsRegular(archive.c_str()) != 1) {
        UPDT_LOG(LOG_ERR, "%s:%d %s not exists!", archive.c_str());
        return false;
    }
    std::string tool = ChecksumToolLine(szBase);
    if (tool.empty()) return false;
    int64_t offset = -1, sum = 0, size = 0;
    if (PatchChecksumSampleGet(archive.c_str(), &offset, &sum, &size) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to calculate checksum of %s", archive.c_str());
        return false;
    }
    char szLine[256];
    if (!UPDTShellFormat(szLine, sizeof szLine, "%s %ld %ld\n", tool.c_str(), static_cast<long>(size + offset),
                         static_cast<long>(sum))) {
        UPDT_LOG(LOG_ERR, "%s:%d writing unequal bytes to file");
        return false;
    }
    if (!WriteChecksumFile(szDir, szLine)) return false;
    if (chdir(cwd.get()) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to chdir back to %s [%m]", cwd.get());
        return false;
    }
    UPDT_LOG(LOG_ERR, "%s:%d checksum of %s is written", archive.c_str());
    return true;
}

// The patch directory as the move out of it resolved it. The checksum step
// may fail after changing into the volume, where a relative setting (".")
// would name another directory.
std::string PatchDirFromHere()
{
    qlibc::UniqueMalloc<char> resolved(realpath(szPatchDir, nullptr));
    return UPDTShellQuote(resolved ? resolved.get() : szPatchDir);
}

// A moved archive goes back into the patch, so that removing the staged
// payload does not take the only copy with it.
void MoveArchiveBack(const std::string &patchDir, const std::string &volume)
{
    // Only the file this run moved, and never over one in the patch.
    const std::string staged = std::string(szVolume) + "/KovaUpgrade.tar.gz";
    struct stat st;
    if (!UPDTPlantedIsOwn(staged.c_str()) || lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        access((std::string(szPatchDir) + "/hda1.tgz").c_str(), F_OK) == 0)
        return;
    Command cmd;
    bool bFormatted = UPDTShellFormat(cmd, sizeof cmd, "/bin/mv -f %s/KovaUpgrade.tar.gz %s/hda1.tgz",
                                      volume.c_str(), patchDir.c_str());
    if (Execute(bFormatted, cmd) < 0) UPDT_LOG(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", cmd);
}

// Moves one more part of the payload beside the archive when the patch holds
// it: false only when the move failed.
bool MoveAlong(const char *szSource, const std::string &patchDir, const std::string &volume, const char *szStaged)
{
    std::string source = std::string(szPatchDir) + "/" + szSource;
    if (access(source.c_str(), F_OK) != 0) return true;
    Command cmd;
    bool bFormatted = UPDTShellFormat(cmd, sizeof cmd, "/bin/mv -f %s/%s %s/%s", patchDir.c_str(), szSource,
                                      volume.c_str(), szStaged);
    return Execute(bFormatted, cmd) >= 0;
}

}  // namespace

int UPDTPayloadStage(void)
{
    const std::string patchDir = UPDTShellQuote(szPatchDir);
    const std::string volume = UPDTShellQuote(szVolume);
    const std::string archive = std::string(szPatchDir) + "/hda1.tgz";

    // Every name is clear before anything is staged: an earlier run's payload
    // waits aside for the end of the run, anything else is gone.
    const std::string aside = AsidePath();
    UPDTSetAsideUndoUnfinished(szVolume, aside.c_str(), kPayloadNames, kPayloadNameCount);
    ChooseReplaced();
    if (UPDTSetAside(szVolume, aside.c_str(), Replaced().data(), Replaced().size()) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to set aside the payload under %s", szVolume);
        return -1;
    }

    if (access(archive.c_str(), F_OK) == 0) {
        std::string staged, movedFrom;
        bool bMoved = false;
        if (ShouldDecompress()) {
            std::string target = std::string(szVolume) + "/KovaUpgrade.tar";
            if (!Decompress(archive, target)) return -1;
            staged = target;
        } else {
            UPDT_LOG(LOG_ERR, "%s:%d Move hda1.tgz to %s", "KovaUpgrade.tar.gz");
            Command cmd;
            bool bFormatted = UPDTShellFormat(cmd, sizeof cmd, "/bin/mv -f %s/hda1.tgz %s/KovaUpgrade.tar.gz",
                                              patchDir.c_str(), volume.c_str());
            if (Execute(bFormatted, cmd) < 0) {
                UPDT_LOG(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", cmd);
                return -1;
            }
            staged = std::string(szVolume) + "/KovaUpgrade.tar.gz";
            bMoved = true;
            movedFrom = PatchDirFromHere();
        }
        if (!WriteArchiveChecksum(staged)) {
            UPDT_LOG(LOG_ERR, "%s:%d Failed to write checksum of %s under %s", staged.c_str(), szVolume);
            if (bMoved) MoveArchiveBack(movedFrom, volume);
            return -1;
        }
    }

    UPDTProgressSet('C', 70);
    // The archive is staged: the rest only warns when it cannot follow.
    if (!MoveAlong("packages", patchDir, volume, "KovaUpgradePackages"))
        UPDT_LOG(LOG_ERR, "%s:%d mv packages to %s/KovaUpgradePackages fail.", szVolume);
    if (!MoveAlong("indexdb.txz", patchDir, volume, "KovaUpgradeIndexdb.txz"))
        UPDT_LOG(LOG_ERR, "%s:%d mv indexdb.txz to %s/KovaUpgradeIndexdb.txz fail.", szVolume);
    if (!MoveAlong("kovahdpack_img.txz", patchDir, volume, "KovaUpgradeKovahdpackImg.txz"))
        UPDT_LOG(LOG_ERR, "%s:%d mv kovahdpack_img.txz to %s/KovaUpgradeKovahdpackImg.txz fail.", szVolume);
    return 0;
}

void UPDTPayloadSettle(int bSucceeded)
{
    const std::string aside = AsidePath();
    if (bSucceeded)
        UPDTSetAsideDrop(aside.c_str());
    else
        UPDTSetAsideRestore(szVolume, aside.c_str(), Replaced().data(), Replaced().size());
}
