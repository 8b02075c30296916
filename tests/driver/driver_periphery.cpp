// Driver actions for the power-on schedule and the EuP bits, the flash
// partitions and the reboot replacement.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "driver_actions.h"
#include <mtd/mtd-user.h>

#include "kova_disk.h"
#include "kova_external.h"
#include "qlibc_err.h"
#include "flash/mtd.h"
#include "power/reboot.h"
#include "base/settings.h"

namespace {

using hvxdriver::print;

// "HH:MM/MASK", the mask in C notation; numbers beyond a byte are kept as
// the byte they wrap to, so a test can hand over any byte.
POWER_ON_SCHEDULE_ENTRY entry(const char *text)
{
    unsigned h = 0, m = 0, mask = 0;
    sscanf(text, "%u:%u/%i", &h, &m, &mask);
    return {static_cast<uint8_t>(m), static_cast<uint8_t>(h), static_cast<uint8_t>(mask)};
}

// The result, and for a failure the code it recorded with its source file:
// "rc code file". (The error state is not cleared by successes.)
std::string withCode(int rc)
{
    if (rc == 0) return "0";
    const char *file = QLIBCErrGetFile();
    return std::to_string(rc) + " " + std::to_string(QLIBCErrGet()) + " " + (file ? file : "-");
}

// Texts that rows and tables point at live as long as the driver.
std::list<std::string> keptTexts;
const char *keep(const char *text) { return keptTexts.emplace_back(text).c_str(); }

std::vector<FlashPartitionInfo> records;
std::vector<FlashPartitionDevice> devices = {{nullptr, nullptr}};

std::string recordText(const FlashPartitionInfo &r)
{
    // The name within its 16 bytes, whether or not it ends there.
    return std::string(r.name, strnlen(r.name, sizeof r.name)) + "|" + std::to_string(r.start) + " " +
           std::to_string(r.size) + " " + std::to_string(r.dataLength);
}

std::string rowText(const BootImageEntry &r)
{
    return std::string(r.name) + "|" + r.patchFile + "|" + std::to_string(r.start) + " " + std::to_string(r.size) +
           " " + std::to_string(r.partitionSize) + " " + std::to_string(r.balance) + " " +
           std::to_string(r.blockDelta) + " " + std::to_string(r.inPatch);
}

int flashAct(char **argv, int argc, int i)
{
    std::string a = argv[i];
    auto has = [&](int n) { return i + n < argc; };
    // flashdevices N NAME DEVICE...: the partition device table.
    if (a == "flashdevices" && has(1)) {
        int n = atoi(argv[i + 1]);
        if (n < 0 || !has(1 + 2 * n)) return 0;
        devices.clear();
        for (int k = 0; k < n; ++k) devices.push_back({keep(argv[i + 2 + 2 * k]), keep(argv[i + 3 + 2 * k])});
        devices.push_back({nullptr, nullptr});
        gFlashPartitionDevices = devices.data();
        return print(a, n), 2 + 2 * n;
    }
    // fis FILE: the records, 256 bytes each, as a flash directory holds them.
    if (a == "fis" && has(1)) {
        std::ifstream in(argv[i + 1], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        records.assign(bytes.size() / sizeof(FlashPartitionInfo), FlashPartitionInfo{});
        memcpy(records.data(), bytes.data(), records.size() * sizeof(FlashPartitionInfo));
        return print(a, static_cast<long long>(records.size())), 2;
    }
    if (a == "records") {
        for (const auto &r : records) print("record", recordText(r));
        return 1;
    }
    // setrow K NAME FILE: renames a row of the working table.
    if (a == "setrow" && has(3)) {
        int k = atoi(argv[i + 1]);
        if (k < 0 || k >= cBootImage) return 0;
        rgBootImage[k].name = keep(argv[i + 2]);
        rgBootImage[k].patchFile = keep(argv[i + 3]);
        return print(a, k), 4;
    }
    // rowcount N: only the first N rows of the working table are in use.
    if (a == "rowcount" && has(1)) {
        int n = atoi(argv[i + 1]);
        if (n < 0 || n > UPDT_BOOT_IMAGE_ROWS) return 0;
        return cBootImage = n, print(a, n), 2;
    }
    if (a == "rows") {
        for (int k = 0; k < cBootImage; ++k) print("row", rowText(rgBootImage[k]));
        return 1;
    }
    // mtdinfo DEVICE: "rc size erasesize" from the information request.
    if (a == "mtdinfo" && has(1)) {
        struct mtd_info_user info;
        int rc = KOVAMTDGetDeviceInfo(argv[i + 1], &info, sizeof info);
        return print(a, std::to_string(rc) + " " + std::to_string(info.size) + " " + std::to_string(info.erasesize)), 2;
    }
    if (a == "erasesize") return print(a, static_cast<long long>(gEraseBlockSize)), 1;
    int count = static_cast<int>(records.size());
    const FlashPartitionInfo *pRecords = records.empty() ? nullptr : records.data();
    if (a == "redbootplan") return print(a, UPDTInitPatchInfo(pRecords, count)), 1;
    if (a == "msysinfo") {
        records.assign(UPDT_MSYS_PARTITIONS, FlashPartitionInfo{});
        return print(a, UPDTMSysGetPartitionInfo(records.data())), 1;
    }
    if (a == "msysplan") return print(a, UPDTMSysInitPatchInfo(pRecords, count)), 1;
    if (a == "flashbackup") return print(a, UPDTBackupOldPartition(pRecords, count)), 1;
    if (a == "adjust") return print(a, ErrUPDTAdjustPartitionSize(rgBootImage, cBootImage)), 1;
    if (a == "dopatch" && has(1)) {
        int flag = atoi(argv[i + 1]);
        int rc = UPDTMSysDoPatch(pRecords, count, &flag);
        return print(a, std::to_string(rc) + " " + std::to_string(flag)), 2;
    }
    if (a == "rollback" && has(1)) return print(a, UPDTMSysRollBack(pRecords, count, atoi(argv[i + 1]))), 2;
    // format B0 ... B7
    if (a == "format" && has(8)) {
        int32_t blocks[8];
        for (int k = 0; k < 8; ++k) blocks[k] = atoi(argv[i + 1 + k]);
        return print(a, UPDTMSysFormat(blocks, 8)), 9;
    }
    if (a == "cksum" && has(1)) {
        char sum[16] = "#", size[16] = "#";
        int rc = UPDTGetCksum(argv[i + 1], sum, size);
        return print(a, std::to_string(rc) + " [" + sum + "] [" + size + "]"), 2;
    }
    if (a == "flashtotal" && has(1)) return gFlashBytesTotal = atoll(argv[i + 1]), print(a, gFlashBytesTotal), 2;
    if (a == "flashdone") return print(a, gFlashBytesDone), 1;
    // copyfile|verifyfile FIRST SECOND EXPECTED CHUNK
    if ((a == "copyfile" || a == "verifyfile") && has(4)) {
        auto op = a == "copyfile" ? UPDTCopyFile : UPDTVerifyFile;
        return print(a, op(hvxdriver::nullable(argv[i + 1]), hvxdriver::nullable(argv[i + 2]), atol(argv[i + 3]),
                           static_cast<size_t>(atol(argv[i + 4])))),
               5;
    }
    return 0;
}

// Failure injection for the reboot replacement: one rename or unlink of a
// path, and every shell command holding a text, fail as asked.
std::string failOp, failPath, failCommand;
int failErrno = 0, failStatus = 0;
bool fakeClock = false;
time_t fakeNow = 0;

int rebootAct(char **argv, int argc, int i)
{
    std::string a = argv[i];
    auto has = [&](int n) { return i + n < argc; };
    if (a == "failop" && has(3)) {
        failOp = argv[i + 1];
        failPath = argv[i + 2];
        failErrno = atoi(argv[i + 3]);
        return print(a, failOp + " " + failPath), 4;
    }
    if (a == "failcmd" && has(2)) {
        failCommand = argv[i + 1];
        failStatus = atoi(argv[i + 2]);
        return print(a, failCommand), 3;
    }
    // now EPOCH: the system clock as the library reads it.
    if (a == "now" && has(1)) return fakeClock = true, fakeNow = atoll(argv[i + 1]), print(a, fakeNow), 2;
    if (a == "nextpoweron") return print(a, UPDTSetNextPowerOn()), 1;
    if (a == "replacereboot") return print(a, UPDTReplaceReboot()), 1;
    if (a == "restorereboot") return print(a, UPDTRestoreReboot()), 1;
    if (a == "rebootentry" && has(1)) return print(a, UPDTRebootEntry(hvxdriver::nullable(argv[i + 1]))), 2;
    return 0;
}

bool failing(const char *op, const char *path)
{
    if (failOp != op || !path || failPath != path) return false;
    failOp.clear();
    errno = failErrno;
    return true;
}

int act(char **argv, int argc, int i)
{
    std::string a = argv[i];
    auto has = [&](int n) { return i + n < argc; };
    // schedule ENABLED COUNT N ENTRY...: N entries follow (the count may
    // differ from N); "schedule null" passes no record.
    if (a == "schedule" && has(1) && strcmp(argv[i + 1], "null") == 0)
        return print(a, withCode(KOVAExternalAutoPowerOnHwSet(nullptr))), 2;
    if (a == "schedule" && has(3)) {
        int n = atoi(argv[i + 3]);
        if (n < 0 || n > POWER_ON_SCHEDULE_MAX || !has(3 + n)) return 0;
        POWER_ON_SCHEDULE s;
        memset(&s, 0, sizeof s);
        s.enabled = atoi(argv[i + 1]);
        s.count = atoi(argv[i + 2]);
        for (int k = 0; k < n; ++k) s.entries[k] = entry(argv[i + 4 + k]);
        return print(a, withCode(KOVAExternalAutoPowerOnHwSet(&s))), 4 + n;
    }
    if (a == "eup" && has(1)) return print(a, KOVAExternalSuperioEupControl(atoi(argv[i + 1]))), 2;
    if (int used = flashAct(argv, argc, i)) return used;
    return rebootAct(argv, argc, i);
}

const bool registered = hvxdriver::addActions(act);

}  // namespace

extern "C" int rename(const char *from, const char *to)
{
    using Real = int (*)(const char *, const char *);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "rename"));
    if (failing("rename", from)) return -1;
    return real(from, to);
}

extern "C" int unlink(const char *path)
{
    using Real = int (*)(const char *);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "unlink"));
    if (failing("unlink", path)) return -1;
    return real(path);
}

// A failing command is not run; its wait status carries the exit status.
extern "C" int system(const char *command)
{
    using Real = int (*)(const char *);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "system"));
    if (command && !failCommand.empty() && strstr(command, failCommand.c_str())) return (failStatus & 0xff) << 8;
    return real(command);
}

extern "C" time_t time(time_t *out)
{
    using Real = time_t (*)(time_t *);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "time"));
    if (!fakeClock) return real(out);
    if (out) *out = fakeNow;
    return fakeNow;
}
