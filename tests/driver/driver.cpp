// Calls library functions named on the command line, one after the other in
// one process, and prints "name=result" for each, so a test can follow a
// sequence (lock state is per process) from outside the machine.
//
//   hvx_driver mount2 waitfile /tmp/go umount2 semval
#include <dlfcn.h>
#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include <string>
#include <vector>

#include "driver_actions.h"
#include "kova_boot.h"
#include "kova_disk.h"
#include "kova_ha.h"
#include "boot/boot_images.h"
#include "base/mounts.h"
#include "payload/payload.h"
#include "base/settings.h"

namespace hvxdriver {

void print(const std::string &name, const std::string &value)
{
    printf("%s=%s\n", name.c_str(), value.c_str());
    fflush(stdout);
}

void print(const std::string &name, long long value) { print(name, std::to_string(value)); }

const char *nullable(const char *arg) { return strcmp(arg, "null") == 0 ? nullptr : arg; }

namespace {
std::vector<Action> &areaActions()
{
    static std::vector<Action> actions;
    return actions;
}
}  // namespace

bool addActions(Action actions)
{
    areaActions().push_back(actions);
    return true;
}

}  // namespace hvxdriver

namespace {

using hvxdriver::nullable;
using hvxdriver::print;

bool failSetVal = false;
volatile sig_atomic_t signalCount = 0;

void countSignal(int) { signalCount = signalCount + 1; }

// One action with its arguments from argv[i...]; returns how many words it
// took, 0 for an unknown action.
int act(char **argv, int argc, int i);

// The action in a forked child, which shares no hold with this process.
int actForked(char **argv, int argc, int i)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        printf("child:");
        int used = act(argv, argc, i);
        fflush(stdout);
        _exit(used);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 0;
    return WEXITSTATUS(status);
}

int act(char **argv, int argc, int i)
{
    std::string a = argv[i];
    auto has = [&](int n) { return i + n < argc; };
    if (a == "lock") return print(a, KOVABootLock()), 1;
    if (a == "unlock") return print(a, KOVABootUnlock()), 1;
    if (a == "semsignal") return print(a, KOVABootSemSignal()), 1;
    if (a == "refcnt") return print(a, KOVABootRefcntSupported()), 1;
    if (a == "semget") {
        int32_t id = -7;
        int r = KOVABootSemGet(&id);
        return print(a, std::to_string(r) + (r ? "" : " " + std::to_string(id))), 1;
    }
    if (a == "semgetnull") return print(a, KOVABootSemGet(nullptr)), 1;
    if (a == "semval") {
        int id = semget(KOVA_BOOT_SEM_KEY, 1, 0);
        return print(a, id < 0 ? std::string("absent") : std::to_string(semctl(id, 0, GETVAL))), 1;
    }
    if (a == "failsetval") return failSetVal = true, print(a, 1), 1;
    if (a == "mount1") return print(a, KOVABootPartition1Mount()), 1;
    if (a == "mount2") return print(a, KOVABootPartition2Mount()), 1;
    if (a == "umount1") return print(a, KOVABootPartition1Umount()), 1;
    if (a == "umount2") return print(a, KOVABootPartition2Umount()), 1;
    if (a == "efi" && has(1)) return print(a, KOVABootEfiMountSet(atoi(argv[i + 1]))), 2;
    if (a == "mountset" && has(2)) return print(a, KOVABootPartitionMountSet(nullable(argv[i + 1]), atoi(argv[i + 2]))), 3;
    if (a == "devmount" && has(2)) return print(a, KOVABootDeviceMount(argv[i + 1], argv[i + 2])), 3;
    if (a == "fork" && has(1)) {
        int used = actForked(argv, argc, i + 1);
        return used ? 1 + used : 0;
    }
    if (a == "sigusr1") {
        struct sigaction sa = {};
        sa.sa_handler = countSignal;  // no SA_RESTART: a wait returns EINTR
        sigaction(SIGUSR1, &sa, nullptr);
        return print(a, 1), 1;
    }
    if (a == "signals") return print(a, signalCount), 1;
    if (a == "waitfile" && has(1)) {
        // poll() is not one of the sleeps the clock stand-in skips.
        struct stat st;
        while (stat(argv[i + 1], &st) != 0) poll(nullptr, 0, 10);
        return print(a, 1), 2;
    }
    if (a == "touch" && has(1)) {
        FILE *fp = fopen(argv[i + 1], "w");
        if (fp) fclose(fp);
        return print(a, fp ? 1 : 0), 2;
    }
    // A working directory inside a mount keeps it busy.
    if (a == "chdir" && has(1)) return print(a, chdir(argv[i + 1]) == 0 ? 1 : 0), 2;
    if (a == "hang") {
        print(a, 1);
        for (;;) pause();
    }
    if (a == "partition" && has(2)) {
        uint64_t start = 0, type = 0;
        int64_t size = RCPartitionConfigs(atoi(argv[i + 1]), nullable(argv[i + 2]), &start, &type);
        char text[96];
        snprintf(text, sizeof text, "%" PRId64 " %" PRIu64 " %" PRIx64, size, start, type);
        return print(a, text), 3;
    }
    if (a == "sysdev" && has(1)) {
        char path[64];
        memset(path, '#', sizeof path);
        path[sizeof path - 1] = '\0';
        int r = KOVADiskSysDevicePathGet(path, atoi(argv[i + 1]));
        return print(a, std::to_string(r) + " " + path), 2;
    }
    if (a == "harunning") return print(a, KOVAHAIsRunning()), 1;
    if (a == "haactive") return print(a, KOVAHAIsActive()), 1;
    if (a == "bootrm" && has(1)) return print(a, UPDTBootRemoveFile(nullable(argv[i + 1]))), 2;
    if (a == "mountroot" && has(1)) return print(a, UPDTMountRoot(nullable(argv[i + 1]))), 2;
    if (a == "umount" && has(2)) {
        bNoInitrd = atoi(argv[i + 2]);
        return print(a, UPDTUmount(argv[i + 1])), 3;
    }
    if (a == "payload" && has(1)) {
        snprintf(szVolume, sizeof szVolume, "%s", argv[i + 1]);
        UPDTRemovePayload();
        return print(a, 1), 2;
    }
    // The boot image table as the upgrade run works it: the settings first,
    // then the template copied in, then the operations on it.
    if (a == "volume" && has(1)) {
        snprintf(szVolume, sizeof szVolume, "%s", argv[i + 1]);
        return print(a, szVolume), 2;
    }
    if (a == "patchdir" && has(1)) {
        snprintf(szPatchDir, sizeof szPatchDir, "%s", argv[i + 1]);
        return print(a, chdir(szPatchDir) == 0 ? 1 : 0), 2;
    }
    if (a == "emmc" && has(1)) return bEmmcBoot = atoi(argv[i + 1]), print(a, bEmmcBoot), 2;
    if (a == "boottable") return UPDTBootImageTableReset(), print(a, cBootImage), 1;
    if (a == "bootrows") {
        for (int r = 0; r < cBootImage; ++r)
            print("row", std::string(rgBootImage[r].name) + " " + std::to_string(rgBootImage[r].inPatch) + " " +
                             std::to_string(rgBootImage[r].size));
        return 1;
    }
    if (a == "bootinit") return print(a, KOVABootInitPatch(rgBootImage, cBootImage)), 1;
    if (a == "bootbackup") return print(a, KOVABootBackupPatch(rgBootImage, cBootImage)), 1;
    if (a == "bootinstall" && has(1)) return print(a, KOVABootDoPatch(rgBootImage, cBootImage, atoi(argv[i + 1]))), 2;
    if (a == "bootverify" && has(1)) return print(a, KOVABootVerifyPatch(argv[i + 1])), 2;
    if (a == "bootrollback") return print(a, KOVABootRollbackPatch(rgBootImage, cBootImage)), 1;
    for (hvxdriver::Action area : hvxdriver::areaActions())
        if (int used = area(argv, argc, i)) return used;
    return 0;
}

}  // namespace

// The library's semctl, so that a test can make the initial SETVAL fail.
extern "C" int semctl(int semid, int semnum, int cmd, ...)
{
    using Real = int (*)(int, int, int, ...);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "semctl"));
    va_list ap;
    va_start(ap, cmd);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    if (cmd == SETVAL && failSetVal) {
        failSetVal = false;
        errno = EPERM;
        return -1;
    }
    return real(semid, semnum, cmd, arg);
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc;) {
        int used = act(argv, argc, i);
        if (!used) {
            fprintf(stderr, "unknown action or missing argument: %s\n", argv[i]);
            return 2;
        }
        i += used;
    }
    return 0;
}
