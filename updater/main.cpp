// The program's entry: the start steps, the options and the choice of the
// one mode that this invocation carries out.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qlibc_banner.h"
#include "qlibc_conf.h"
#include "boot/bios.h"
#include "boot/boot_images.h"
#include "checks/check_on_disk.h"
#include "boot/factory.h"
#include "run/hooks.h"
#include "base/log.h"
#include "run/options.h"
#include "checks/precheck.h"
#include "run/run_lock.h"
#include "base/settings.h"
#include "base/shell.h"
#include "base/state_files.h"
#include "run/upgrade.h"

namespace {

// The mode calls.
int RunUpgrade(const UPDTCommandLine &cl, const char *szProgram)
{
    UPDTUpgradeFlags flags = {cl.bSmallUpdate, cl.bBackupAlways, cl.bStageS, cl.bDecompress};
    return UPDTUpgradeRun(szProgram, &flags);
}
int RunCheckRecover(const UPDTCommandLine &cl) { return UPDTCheckRecoverPatch(cl.recoverRoot.c_str()); }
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
    UPDTBiosStaging staging{};
    if (UPDTBiosUpgrade(&staging) != -1) return 0;
    UPDT_LOG(LOG_ERR, "%s:%d fail to upgrade BIOS");
    // A failure before the copy staged nothing: an image, a marker and an RC
    // power setting an earlier upgrade staged are not this run's to undo;
    // after it, only what this run's staging itself changed is.
    if (staging.bBegun && UPDTBiosRollBackMounted(&staging) == 0) UPDT_LOG(LOG_ERR, "%s:%d fail to rollback bios");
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

// -f and -b enter their directory; what cannot be entered fails alike, and
// so does a word too long for the setting, since a cut name is another
// directory.
int EnterPatchDir(const std::string &dir)
{
    szPatchDir[0] = '\0';
    int err;
    if (dir.size() >= sizeof szPatchDir) {
        err = ENAMETOOLONG;
    } else {
        snprintf(szPatchDir, sizeof szPatchDir, "%s", dir.c_str());
        if (chdir(szPatchDir) == 0) return 0;
        err = errno;
    }
    UPDT_LOG(LOG_ERR, "%s:%d fail to chdir, errno = %d, %s", err, strerror(err));
    return 3;
}

int Refuse(const UPDTCommandLine &cl)
{
    const int c = cl.refusedOption;
    switch (cl.refusal) {
    case UPDTRefusal::BadHookWord:
        UPDT_LOG(LOG_ERR, "%s:%d updater: invalid option for -k [pre/post]");
        break;
    case UPDTRefusal::VolumeTooLong:
        UPDT_LOG(LOG_ERR, "%s:%d updater: argument of -%c longer than %zu characters", c, sizeof szVolume - 1);
        break;
    case UPDTRefusal::VolumeRelative:
        UPDT_LOG(LOG_ERR, "%s:%d updater: argument of -%c is not an absolute path", c);
        break;
    case UPDTRefusal::BadOption:
    case UPDTRefusal::None:
        UPDT_LOG(LOG_ERR, "%s:%d updater: invalid option [%c]", c);
        break;
    }
    UPDTProgressSet('A', -21);
    return -1;
}

// The settings the options read before the one that ended them.
void ApplySettings(const UPDTCommandLine &cl)
{
    const bool bTmp = cl.bGroupAfterVolume && bEmmcBoot;
    snprintf(szVolume, sizeof szVolume, "%s", bTmp ? "/tmp" : cl.volume.c_str());
    snprintf(szLang, sizeof szLang, "%s", cl.lang.c_str());
    if (cl.bPreCheck) snprintf(szProgPath, sizeof szProgPath, "%s", cl.progPath.c_str());
    bGroupUpdate = cl.bGroup;
}

int RunInstalled(const UPDTCommandLine &cl, const char *szProgram)
{
    if (cl.bCheckOnDisk) {
        UPDT_LOG(LOG_ERR, "%s:%d Bad parameters: is network install: %d", bNoInitrd);
        return -1;
    }
    if (cl.bCheckRecover) return RunCheckRecover(cl);
    if (cl.bPreCheck) return RunPreCheck();
    if (cl.bHookPre) return RunHooks(1);
    if (cl.bHookPost) return RunHooks(0);
    return RunUpgrade(cl, szProgram);
}

int RunNetworkInstall(const UPDTCommandLine &cl, const char *szProgram)
{
    if (access("/usr/kova/etc/rc.d/J30DisableNCQ.sh", F_OK) == 0 &&
        UPDTShellRun("/usr/kova/etc/rc.d/J30DisableNCQ.sh") == 0)
        UPDT_LOG(LOG_ERR, "%s:%d Disable NCQ done");
    // The patch directory to check came with -d, in the volume setting.
    if (cl.bCheckOnDisk) return UPDTCheckPatchOnDisk(szVolume);
    if (cl.bCheckRecover) return RunCheckRecover(cl);
    // -p and -k have no meaning here: the upgrade runs in their place.
    return RunUpgrade(cl, szProgram);
}

}  // namespace

int main(int argc, char **argv)
{
    // Started with SIGCHLD ignored, the kernel would reap every child and
    // each wait for a command's status would fail.
    signal(SIGCHLD, SIG_DFL);

    const UPDTCommandLine cl = UPDTCommandLineRead(argc, argv);
    // Decided once, and only where a mode is chosen after the options.
    const bool bInstalled = cl.mode == UPDTMode::Chosen && access("/initrd", F_OK) == 0;
    // Before the start steps write the update log: a run refused for the
    // lock leaves every file as it was.
    if (UPDTCommandLineChangesMachine(cl, bInstalled) && !UPDTRunLockTake()) return UPDT_EXIT_RUN_LOCKED;

    bEmmcBoot = QLIBCConfKeyIsYes("support_emmc_boot");
    UPDT_LOG(LOG_ERR, "%s:%d Start of the updater...");
    UPDTLogWrite("Start of the update...");
    ApplySettings(cl);

    switch (cl.mode) {
    case UPDTMode::Help:
        PrintUsage();
        return 0;
    case UPDTMode::Refused:
        return Refuse(cl);
    case UPDTMode::Factory:
        if (int rc = EnterPatchDir(cl.patchDir)) return rc;
        return RunFactoryUpdate();
    case UPDTMode::Bios:
        if (int rc = EnterPatchDir(cl.patchDir)) return rc;
        return RunBiosUpdate();
    case UPDTMode::Chosen:
        break;
    }

    bNoInitrd = !bInstalled;
    // The upgrade takes its patch directory from the program's path.
    const char *szProgram = argc > 0 ? argv[0] : "";
    return bInstalled ? RunInstalled(cl, szProgram) : RunNetworkInstall(cl, szProgram);
}
