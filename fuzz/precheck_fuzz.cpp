// The pre-check on a small machine of its own (a chroot in the private
// namespace): the strings file and its texts, the version records, the
// LUN configuration and the enabled packages come from the input, and the
// reason file it leaves is read back. Input: options byte, a format line and
// an argument line for the text formatter, then the strings file, the
// system VERSION, the patch VERSION and a LUN configuration, separated by
// lines of "%%".
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "qlibc_file.h"
#include "checks/precheck.h"
#include "base/settings.h"

namespace {

std::string_view Part(std::string_view &rest)
{
    size_t end = rest.find("\n%%\n");
    std::string_view part = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 4);
    return part;
}

const char *const kPackages[] = {"MarbleCrate", "Fenwick Media Server", "TinsoundServer", "Cobaltline",
                                 "FlowSplitter", "EpochVault", "SkyDepotBackup", "GateWarden"};

std::string Value(const char *szFile, const char *szKey, int32_t *pResult)
{
    std::vector<char> buf(1 << 16);
    *pResult = QLIBCFileGetKeyValue(szFile, szKey, buf.data(), static_cast<int32_t>(buf.size()), 0);
    return *pResult > 0 ? std::string(buf.data()) : std::string();
}

// The formatter against printf for the formats printf reads the same way:
// no "%" but "%%" and one "%s".
void CheckFormat(const std::string &format, const std::string &arg, size_t cb)
{
    std::vector<char> out(cb + 8, '\x7f');
    UPDTReasonFormat(out.data(), cb, format.c_str(), arg.c_str());
    if (cb > 0) FUZZ_CHECK(strlen(out.data()) < cb, "format output not cut to %zu", cb);
    for (size_t i = cb == 0 ? 0 : strlen(out.data()) + 1; i < out.size(); ++i)
        FUZZ_CHECK(i < cb || out[i] == '\x7f', "format wrote past %zu bytes", cb);
    size_t conversions = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        if (i + 1 < format.size() && format[i + 1] == '%') {
            ++i;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == 's') {
            ++conversions;
            ++i;
            continue;
        }
        return;
    }
    if (conversions > 1 || cb == 0) return;
    std::vector<char> expect(cb);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    snprintf(expect.data(), cb, format.c_str(), arg.c_str());
#pragma GCC diagnostic pop
    FUZZ_CHECK(strcmp(expect.data(), out.data()) == 0, "[%s] with [%s] formatted [%s], printf gives [%s]",
               format.c_str(), arg.c_str(), out.data(), expect.data());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hvxfuzz::EnterPrivateMounts();
    hvxfuzz::MakeDir("/tmp/nas");
    hvxfuzz::MakeDir("/tmp/nas/volume1");
    hvxfuzz::MountTmpfs("/tmp/nas/volume1");
    hvxfuzz::EnterRoot("/tmp/nas");
    for (const char *d : {"/etc.defaults", "/etc", "/var", "/var/log", "/var/packages", "/tmp", "/patch",
                          "/patch/texts", "/patch/texts/enu"})
        hvxfuzz::MakeDir(d);
    for (const char *p : kPackages) hvxfuzz::MakeDir(std::string("/var/packages/") + p);
    hvxfuzz::MakeDir("/volume1/@iSCSITrg");
    snprintf(szProgPath, sizeof szProgPath, "%s", "/patch/updater");
    snprintf(szLang, sizeof szLang, "%s", "enu");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hvxfuzz::Input in(data, size);
    uint8_t options = in.byte();
    std::string format = hvxfuzz::CString(in.line());
    std::string arg = hvxfuzz::CString(in.line());
    std::string_view rest = in.rest();
    std::string_view strings = Part(rest), sysVersion = Part(rest), patchVersion = Part(rest), lun = Part(rest);

    CheckFormat(format, arg, options % 64);
    CheckFormat(format, arg, 4096);

    hvxfuzz::WriteFile("/patch/texts/enu/strings", strings);
    hvxfuzz::WriteFile("/etc.defaults/VERSION", sysVersion);
    hvxfuzz::WriteFile("/etc.defaults/kovainfo.conf", "unique=\"hvx_sim_x86_64\"\n");
    hvxfuzz::WriteFile("/patch/VERSION", patchVersion);
    if (options & 0x40) hvxfuzz::WriteFile("/volume1/@iSCSITrg/iscsi_lun.conf", lun);
    else unlink("/volume1/@iSCSITrg/iscsi_lun.conf");
    for (size_t i = 0; i < 8; ++i) {
        std::string enabled = std::string("/var/packages/") + kPackages[i] + "/enabled";
        // Two option bits pick which of the packages are enabled.
        if ((options >> 6) & 2 && (i % 3 == (options & 3))) hvxfuzz::WriteFile(enabled, "");
        else unlink(enabled.c_str());
    }
    unlink(UPDT_REASON_FILE);

    int fds = hvxfuzz::OpenFdCount();
    int rc = CheckPackageSizeFullVolume();
    FUZZ_CHECK(rc == 0 || rc == UPDT_PRECHECK_INFORM, "pre-check gave %d", rc);
    FUZZ_CHECK(hvxfuzz::OpenFdCount() == fds, "%d descriptors left open", hvxfuzz::OpenFdCount() - fds);

    struct stat st;
    if (lstat(UPDT_REASON_FILE, &st) != 0) {
        FUZZ_CHECK(rc == UPDT_PRECHECK_INFORM, "passed without a reason file");
        return 0;
    }
    FUZZ_CHECK(S_ISREG(st.st_mode), "the reason file is no regular file");
    int32_t r = 0;
    std::string can = Value(UPDT_REASON_FILE, "can_continue", &r);
    std::string reason = Value(UPDT_REASON_FILE, "reason", &r);
    FUZZ_CHECK(can == "yes" || can == "no" || can.empty(), "can_continue is [%s]", can.c_str());
    FUZZ_CHECK(reason.size() < 4096, "a reason of %zu characters", reason.size());
    if (rc == 0) FUZZ_CHECK(can == "yes" && reason.empty(), "passed with can_continue [%s]", can.c_str());
    return 0;
}
