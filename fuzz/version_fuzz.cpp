// The version records of a system root and of a patch, the gate between
// them and the dotted version comparison. Input: options byte, two version
// texts for the comparison, then the system's VERSION, kovainfo.conf and the
// patch's VERSION, separated by lines of "%%".
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "checks/version.h"

namespace {

template <size_t N>
bool Terminated(const char (&field)[N])
{
    // N is deduced from the array, so this sees every byte of the field and finds any NUL within
    // it.
    return memchr(field, '\0', N) != nullptr;
}

// The next part of the rest, up to a line "%%".
std::string_view Part(std::string_view &rest)
{
    size_t end = rest.find("\n%%\n");
    std::string_view part = rest.substr(0, end);
    // Without a separator the rest is emptied, so the later records become empty files.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 4);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hvxfuzz::EnterPrivateMounts();
    hvxfuzz::MakeDir("/tmp/root");
    hvxfuzz::MakeDir("/tmp/root/etc.defaults");
    hvxfuzz::MakeDir("/tmp/patch");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hvxfuzz::Input in(data, size);
    uint8_t options = in.byte();
    std::string a = hvxfuzz::CString(in.line());
    std::string b = hvxfuzz::CString(in.line());
    std::string_view rest = in.rest();
    std::string_view sysVersion = Part(rest);
    std::string_view sysInfo = Part(rest);
    std::string_view patchVersion = Part(rest);

    int ab = UPDTVersionStrCompare(a.c_str(), b.c_str());
    int ba = UPDTVersionStrCompare(b.c_str(), a.c_str());
    // The comparison stays within -1..1 and gives the opposite sign when its arguments are
    // swapped; the next check requires any text to equal itself.
    FUZZ_CHECK(ab >= -1 && ab <= 1 && ab == -ba, "[%s] against [%s] gave %d, the other way %d", a.c_str(), b.c_str(),
               ab, ba);
    FUZZ_CHECK(UPDTVersionStrCompare(a.c_str(), a.c_str()) == 0, "[%s] differs from itself", a.c_str());

    hvxfuzz::WriteFile("/tmp/root/etc.defaults/VERSION", sysVersion);
    hvxfuzz::WriteFile("/tmp/root/etc.defaults/kovainfo.conf", sysInfo);
    hvxfuzz::WriteFile("/tmp/patch/VERSION", patchVersion);

    SysVersionInfo sys;
    // Zeroing leaves every field terminated, so the check below fails only where a reader filled a
    // field to its end.
    memset(&sys, 0, sizeof sys);
    int sysErr = 0;
    int sysRc = UPDTGetSysVersionInfo("/tmp/root", &sys, &sysErr);
    // A failure may carry only one of the two system error codes.
    FUZZ_CHECK(sysRc == 0 || (sysRc == -1 && (sysErr == UPDT_VERSION_ERR_SYS || sysErr == UPDT_VERSION_ERR_SYS_UNIQUE)),
               "system reader gave %d with %d", sysRc, sysErr);
    FUZZ_CHECK(Terminated(sys.productversion) && Terminated(sys.unique) && Terminated(sys.os_name),
               "a system field left unterminated");
    // An accepted system record needs a non-zero build, a code above 99 and a non-empty os_name.
    if (sysRc == 0) FUZZ_CHECK(sys.build != 0 && sys.code > 99 && sys.os_name[0], "an invalid system record accepted");

    PatchVersionInfo patch;
    memset(&patch, 0, sizeof patch);
    int patchErr = 0;
    int patchRc = UPDTGetPatchVersionInfo("/tmp/patch", &patch, &patchErr);
    FUZZ_CHECK(patchRc == 0 ||
                   (patchRc == -1 && (patchErr == UPDT_VERSION_ERR_PATCH || patchErr == UPDT_VERSION_ERR_PATCH_UNIQUE)),
               "patch reader gave %d with %d", patchRc, patchErr);
    FUZZ_CHECK(Terminated(patch.productversion) && Terminated(patch.unique), "a patch field left unterminated");
    // A patch record has no os_name, so only the build and the code are checked.
    if (patchRc == 0) FUZZ_CHECK(patch.build != 0 && patch.code > 99, "an invalid patch record accepted");

    if (sysRc == 0 && patchRc == 0) {
        int err = 0;
        // Option bits 0 and 1 select noInitrd and force.
        int noInitrd = options & 1, force = (options >> 1) & 1;
        int gate = UPDTCheckVersion(&sys, &patch, noInitrd, force, &err);
        FUZZ_CHECK(gate == 0 || (gate == -1 && (err == UPDT_VERSION_ERR_MAJOR || err == UPDT_VERSION_ERR_TOO_OLD ||
                                                err == UPDT_VERSION_ERR_BUILD)),
                   "gate gave %d with %d", gate, err);
        // Even with force set, a passing gate needs both majors above 1 and a patch build no older
        // than the system's.
        if (gate == 0)
            FUZZ_CHECK(sys.major > 1 && patch.major > 1 && patch.build >= sys.build, "gate let build %d onto %d",
                       patch.build, sys.build);
    }
    return 0;
}
