// The program's entry: the start steps, the options and the choice of the
// one mode that this invocation carries out.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "qlibc_banner.h"
#include "qlibc_conf.h"
#include "updater_bios.h"
#include "updater_boot_image.h"
#include "updater_check_on_disk.h"
#include "updater_factory.h"
#include "updater_hook.h"
#include "updater_log.h"
#include "updater_precheck.h"
#include "updater_run_lock.h"
#include "updater_settings.h"
#include "updater_shell.h"
#include "updater_state.h"
#include "updater_upgrade.h"

namespace {

constexpr const char *kOptionString = "hgxspv:ir:d:a:f:b:k:l:";

// Option flags of this invocation.
struct Options {
    int bCheckRecover;  // -a
    int bCheckOnDisk;   // -d
    int bPreCheck;      // -p
    int bHookPre;       // -k pre
    int bHookPost;      // -k post
    int bBackupAlways;  // -i
    int bStageS;        // -s
    int bDecompress;    // -x
    int bSmallUpdate;   // -r
};

// The mode calls.
int RunUpgrade(const Options &opt, const char *szProgram)
{
    UPDTUpgradeFlags flags = {opt.bSmallUpdate, opt.bBackupAlways, opt.bStageS, opt.bDecompress};
    return UPDTUpgradeRun(szProgram, &flags);
}
int RunCheckRecover(const char *szRoot) { return UPDTCheckRecoverPatch(szRoot); }
int RunPreCheck() { return CheckPackageSizeFullVolume(); }
int RunHooks(int bPre) { return HookExecute(bPre); }
// The give-up flag matters only to the upgrade run.
int RunFactoryUpdate()
{
    int32_t giveUp = 0;
    return UPDTFactoryUpgrade(&giveUp);
}
int RunBiosUpdate()
{
    if (UPDTBiosUpgrade() != -1) return 0;
    UPDT_LOG(LOG_ERR, "%s:%d fail to upgrade BIOS");
    if (UPDTBiosRollBackMounted() == 0) UPDT_LOG(LOG_ERR, "%s:%d fail to rollback bios");
    return 21;
}

void PrintUsage()
{
    BuildBannerPrint();
    puts("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]");
    puts(" -g: for group update");
    puts(" -v: specify an avaible volume for upgrade task.");
    puts(" -x: decompress hda1.tgz to KovaUpgrade.tar, default to mv hda1.tgz to KovaUpgrade.tar.gz");
    puts(" -d: specify an upd@ter path and check version of system on disk.");
    puts(" -a: check the recover patch is available or not.");
    puts(" -k: execute pre/post hook");
    puts(" -f: update factory partition.");
    puts(" -b: update bios.");
    printf(" exit code %d: another update is running, nothing was done.\n", UPDT_EXIT_RUN_LOCKED);
}

// -f and -b take their directory from the second word of the command line,
// whatever stands before it: "updater -f DIR" enters DIR, "updater -x -f
// DIR" the word "-f", and "updater -fDIR" alone has no second word. What
// cannot be entered fails alike; so does a word too long for the setting,
// since a cut name is another directory.
int EnterPatchDir(int argc, char **argv)
{
    const char *szDir = argc > 2 ? argv[2] : "";
    szPatchDir[0] = '\0';
    int err;
    if (strlen(szDir) >= sizeof szPatchDir) {
        err = ENAMETOOLONG;
    } else {
        snprintf(szPatchDir, sizeof szPatchDir, "%s", szDir);
        if (chdir(szPatchDir) == 0) return 0;
        err = errno;
    }
    UPDT_LOG(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", err, strerror(err));
    return 3;
}

int Refuse()
{
    UPDTProgressSet('A', -21);
    return -1;
}

// -d, -v and -r name a directory: cut to the setting's size it would be
// another one, so a longer argument is refused like a bad option. The data
// volume of -v and -r must be absolute as well: the run changes directories
// and its children start in "/", so a relative one would name a different
// directory at each step (the rollback would miss the saved images and the
// backup removal would hit another directory).
enum class VolumeFault { None, TooLong, Relative };
VolumeFault CheckVolume(int option, const char *szArg)
{
    if (strlen(szArg) >= sizeof szVolume) return VolumeFault::TooLong;
    if (option != 'd' && szArg[0] != '/') return VolumeFault::Relative;
    return VolumeFault::None;
}

bool SetVolume(int option, const char *szArg)
{
    switch (CheckVolume(option, szArg)) {
    case VolumeFault::TooLong:
        UPDT_LOG(LOG_ERR, "%s:%d updater: argument of -%c longer than %zu characters", option,
                 sizeof szVolume - 1);
        return false;
    case VolumeFault::Relative:
        UPDT_LOG(LOG_ERR, "%s:%d updater: argument of -%c is not an absolute path", option);
        return false;
    case VolumeFault::None:
        break;
    }
    snprintf(szVolume, sizeof szVolume, "%s", szArg);
    return true;
}

// Whether this command line selects a mode that changes the machine (the
// upgrade run, -f, -b), decided without any side effect before the start
// steps write the update log: a run refused for the run lock must leave
// every file as it was. The same walk as the reading of the options in
// main, over a copy of argv (getopt reorders it) and without getopt's
// message, which the real reading prints; an option refused there changes
// nothing.
bool ChangesMachine(int argc, char **argv)
{
    std::vector<char *> args(argv, argv + argc);
    args.push_back(nullptr);
    const int savedOpterr = opterr;
    opterr = 0;
    // -a and -d check and never change; -p and -k report only where they act.
    bool bCheck = false, bInstalledOnly = false, bDone = false, bChanges = false;
    for (int c; !bDone && (c = getopt(argc, args.data(), kOptionString)) != -1;) {
        switch (c) {
        case 'f':
        case 'b':
            bDone = bChanges = true;
            break;
        case 'v':
        case 'r':
        case 'd':
            if (CheckVolume(c, optarg) != VolumeFault::None) bDone = true;
            bCheck |= c == 'd';
            break;
        case 'a':
            bCheck = true;
            break;
        case 'p':
            bInstalledOnly = true;
            break;
        case 'k':
            if (strcmp(optarg, "pre") != 0 && strcmp(optarg, "post") != 0) bDone = true;
            bInstalledOnly = true;
            break;
        case 'h':
        case '?':
        case ':':
            bDone = true;
            break;
        default:
            break;
        }
    }
    // -p and -k act only on an installed system; elsewhere the upgrade runs
    // in their place.
    if (!bDone) bChanges = !bCheck && !(bInstalledOnly && access("/initrd", F_OK) == 0);
    // The real reading starts afresh.
    optind = 0;
    opterr = savedOpterr;
    return bChanges;
}

int RunInstalled(const Options &opt, const char *szRecoverRoot, const char *szProgram)
{
    if (opt.bCheckOnDisk) {
        UPDT_LOG(LOG_ERR, "%s:%d Bad parameters: is network install: %d", bNoInitrd);
        return -1;
    }
    if (opt.bCheckRecover) return RunCheckRecover(szRecoverRoot);
    if (opt.bPreCheck) return RunPreCheck();
    if (opt.bHookPre) return RunHooks(1);
    if (opt.bHookPost) return RunHooks(0);
    return RunUpgrade(opt, szProgram);
}

int RunNetworkInstall(const Options &opt, const char *szRecoverRoot, const char *szProgram)
{
    if (access("/usr/kova/etc/rc.d/J30DisableNCQ.sh", F_OK) == 0 &&
        UPDTShellRun("/usr/kova/etc/rc.d/J30DisableNCQ.sh") == 0)
        UPDT_LOG(LOG_ERR, "%s:%d Disable NCQ done");
    // The patch directory to check came with -d, in the volume setting.
    if (opt.bCheckOnDisk) return UPDTCheckPatchOnDisk(szVolume);
    if (opt.bCheckRecover) return RunCheckRecover(szRecoverRoot);
    // -p and -k have no meaning here: the upgrade runs in their place.
    return RunUpgrade(opt, szProgram);
}

}  // namespace

int main(int argc, char **argv)
{
    // Started with SIGCHLD ignored, the kernel would reap every child and
    // each wait for a command's status would fail.
    signal(SIGCHLD, SIG_DFL);

    if (ChangesMachine(argc, argv) && !UPDTRunLockTake()) return UPDT_EXIT_RUN_LOCKED;

    bEmmcBoot = QLIBCConfKeyIsYes("support_emmc_boot");
    UPDT_LOG(LOG_ERR, "%s:%d Start of the updater...");
    UPDTLogWrite("Start of the update...");
    snprintf(szVolume, sizeof szVolume, "%s", "/volume1");
    snprintf(szLang, sizeof szLang, "%s", "enu");
    Options opt = {};
    const char *szRecoverRoot = "";  // -a: copied and checked where it is used

    int c;
    while ((c = getopt(argc, argv, kOptionString)) != -1) {
        switch (c) {
        case 'h':
            PrintUsage();
            return 0;
        case 'g':
            bGroupUpdate = 1;
            if (bEmmcBoot) snprintf(szVolume, sizeof szVolume, "%s", "/tmp");
            break;
        case 'x':
            opt.bDecompress = 1;
            break;
        case 's':
            opt.bStageS = 1;
            break;
        case 'p':
            opt.bPreCheck = 1;
            snprintf(szProgPath, sizeof szProgPath, "%s", argv[0]);
            break;
        case 'v':
            if (!SetVolume(c, optarg)) return Refuse();
            break;
        case 'i':
            opt.bBackupAlways = 1;
            break;
        case 'r':
            opt.bSmallUpdate = 1;
            if (!SetVolume(c, optarg)) return Refuse();
            break;
        case 'd':
            opt.bCheckOnDisk = 1;
            if (!SetVolume(c, optarg)) return Refuse();
            break;
        case 'a':
            opt.bCheckRecover = 1;
            szRecoverRoot = optarg;
            break;
        case 'f':
            if (int rc = EnterPatchDir(argc, argv)) return rc;
            return RunFactoryUpdate();
        case 'b':
            if (int rc = EnterPatchDir(argc, argv)) return rc;
            return RunBiosUpdate();
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                opt.bHookPre = 1;
            } else if (strcmp(optarg, "post") == 0) {
                opt.bHookPost = 1;
            } else {
                UPDT_LOG(LOG_ERR, "%s:%d updater: invalid option for -k [pre/post]");
                return Refuse();
            }
            break;
        case 'l':
            // The language names a folder of interface texts later on.
            if (optarg[0] && !strchr(optarg, '/')) snprintf(szLang, sizeof szLang, "%s", optarg);
            break;
        default:
            UPDT_LOG(LOG_ERR, "%s:%d updater: invalid option [%c]", c);
            return Refuse();
        }
    }

    if (access("/initrd", F_OK) != 0) bNoInitrd = 1;
    // The upgrade takes its patch directory from the program's path.
    const char *szProgram = argc > 0 ? argv[0] : "";
    return bNoInitrd ? RunNetworkInstall(opt, szRecoverRoot, szProgram) : RunInstalled(opt, szRecoverRoot, szProgram);
}
