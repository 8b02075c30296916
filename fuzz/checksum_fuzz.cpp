// The patch checksum file and its verifier, over a patch directory of
// fixed entries (regular files, an empty one, a fifo, a link, a directory),
// and the comparison with the checksum tool's kept output. Input: options
// byte, crc line, size line, tool output line, then "checksum.kova".
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.h"
#include "patch_checksum.h"
#include "qlibc_err.h"

namespace {

const char *const kDir = "/tmp/pkg";

// Results the verifier may give; anything else is a code from nowhere.
bool KnownResult(int32_t rc)
{
    switch (rc) {
    case 0:
    case QLIBC_ERR_CHECKSUM_MISMATCH:
    case QLIBC_ERR_STAT_FAILED:
    case QLIBC_ERR_OPEN_FAILED:
    case QLIBC_ERR_READ_FAILED:
    case QLIBC_ERR_SEEK_FAILED:
    case QLIBC_ERR_BAD_OFFSET:
    case QLIBC_ERR_EXTERNAL_FAILED:
    case QLIBC_ERR_WRITE_FAILED:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hvxfuzz::EnterPrivateMounts();
#ifdef HVX_CKSUM_STANDIN
    hvxfuzz::BindFile(HVX_CKSUM_STANDIN, "/usr/bin/cksum");
#endif
    hvxfuzz::MakeDir(kDir);
    std::string text;
    for (int i = 0; i < 100; ++i) text += static_cast<char>('0' + i % 43);
    hvxfuzz::WriteFile(std::string(kDir) + "/a", text);
    hvxfuzz::WriteFile(std::string(kDir) + "/b", "");
    hvxfuzz::WriteFile(std::string(kDir) + "/c", "xyz");
    hvxfuzz::MakeDir(std::string(kDir) + "/d");
    mkfifo((std::string(kDir) + "/f").c_str(), 0644);
    symlink("a", (std::string(kDir) + "/l").c_str());
    symlink("/etc/passwd", (std::string(kDir) + "/out").c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hvxfuzz::RestartAfterTimerSignal();
    hvxfuzz::Input in(data, size);
    uint8_t options = in.byte();
    std::string crc = hvxfuzz::CString(in.line());
    std::string sizeWord = hvxfuzz::CString(in.line());
    std::string_view toolOutput = in.line();
    std::string_view sumFile = in.rest();

    hvxfuzz::WriteFile("/tmp/cksum.tmp", toolOutput);
    int32_t cmp = PatchChecksumCompare(crc.c_str(), sizeWord.c_str());
    FUZZ_CHECK(cmp == 0 || cmp == QLIBC_ERR_CHECKSUM_MISMATCH || cmp == QLIBC_ERR_OPEN_FAILED ||
                   cmp == QLIBC_ERR_READ_FAILED,
               "comparison gave 0x%04X", static_cast<unsigned>(cmp));
    if (cmp == 0) {
        std::string out(toolOutput);
        FUZZ_CHECK(!crc.empty() && out.find(crc) != std::string::npos, "a crc [%s] matched that the output lacks",
                   crc.c_str());
    }

    hvxfuzz::WriteFile(std::string(kDir) + "/checksum.kova", sumFile);
    int32_t trailerRequired = options & 1;
    int fds = hvxfuzz::OpenFdCount();
    int32_t rc = PatchChecksumVerifyDir(kDir, trailerRequired);
    FUZZ_CHECK(hvxfuzz::OpenFdCount() == fds, "the verifier left %d descriptors open",
               hvxfuzz::OpenFdCount() - fds);
    FUZZ_CHECK(KnownResult(rc), "verifier gave 0x%04X", static_cast<unsigned>(rc));
    // Nothing random: a second look gives the same verdict.
    int32_t again = PatchChecksumVerifyDir(kDir, trailerRequired);
    FUZZ_CHECK(again == rc, "verdicts 0x%04X then 0x%04X", static_cast<unsigned>(rc), static_cast<unsigned>(again));
    if (rc == 0 && trailerRequired)
        FUZZ_CHECK(PatchChecksumVerifyDir(kDir, 0) == 0, "accepted with the totals line required, refused without");
    if (rc == 0) FUZZ_CHECK(!sumFile.empty() && sumFile[0] != '#', "an empty list of files accepted");
    return 0;
}
