#include "base/digest.h"

#include <errno.h>
#include <unistd.h>

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "qlibc_fd.h"

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using UniqueMdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Larger blocks read no faster (32 MiB: the same time at 256 KiB) and
// would only add to the run's peak resident set.
constexpr size_t kBlock = 64 << 10;

}  // namespace

bool UPDTSha256Fd(int fd, std::string *pHex, uint64_t *pSize)
{
    if (!pHex || !pSize) return false;
    // The system's OpenSSL configuration has no say in a file's digest: a
    // broken or foreign one must not fail a run, and it is not read at all.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return false;
    UniqueMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    auto buf = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
    uint64_t size = 0;
    for (;;) {
        const ssize_t n = qlibc::ReadFull(fd, buf.get(), kBlock);
        if (n < 0) return false;
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) return false;
        size += static_cast<uint64_t>(n);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &mdLen) != 1) return false;
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * mdLen);
    for (unsigned int i = 0; i < mdLen; ++i) {
        hex += kHex[md[i] >> 4];
        hex += kHex[md[i] & 0xf];
    }
    *pHex = std::move(hex);
    *pSize = size;
    return true;
}
