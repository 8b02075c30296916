// The SHA-256 of a saved boot image as the image backup's record takes it
// (UPDTSha256Fd: the file read to its end in blocks), side by side with
// libcrypto's one-shot digest of the same bytes mapped into memory, the least
// the digest can cost. Arg: the file's size in MiB (32: the backup of the
// whole-run benchmark). The file goes below $HVX_BENCH_TMPDIR, else the
// working directory, and stays in the page cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bench_pair.h"
#include "qlibc_fd.h"
#include "base/digest.h"

namespace {

class ScratchFile {
public:
    explicit ScratchFile(int64_t mib)
    {
        const char *base = getenv("HVX_BENCH_TMPDIR");
        std::string tmpl = std::string(base && *base ? base : ".") + "/digest-bench.XXXXXX";
        if (!mkdtemp(tmpl.data())) abort();
        dir_ = tmpl;
        path_ = dir_ + "/image";
        qlibc::UniqueFd fd(open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        std::vector<uint64_t> buf(1 << 17);  // 1 MiB
        uint64_t state = 0x9e3779b97f4a7c15;
        for (int64_t i = 0; fd && i < mib; ++i) {
            for (auto &word : buf) {  // xorshift
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                word = state;
            }
            if (!qlibc::WriteAll(fd.get(), buf.data(), buf.size() * sizeof buf[0])) abort();
        }
    }
    ~ScratchFile() { std::filesystem::remove_all(dir_); }
    const std::string &path() const { return path_; }

private:
    std::string dir_, path_;
};

void BM_Sha256Fd(benchmark::State &state)
{
    ScratchFile file(state.range(0));
    const size_t size = static_cast<size_t>(state.range(0)) << 20;
    std::string hexSubject, hexBase;
    hvxbench::Paired(
        state,
        [&] {
            qlibc::UniqueFd fd(open(file.path().c_str(), O_RDONLY | O_CLOEXEC));
            uint64_t n = 0;
            return fd && UPDTSha256Fd(fd.get(), &hexSubject, &n) && n == size;
        },
        [&] {
            qlibc::UniqueFd fd(open(file.path().c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) return false;
            void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
            if (p == MAP_FAILED) return false;
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            bool ok = EVP_Digest(p, size, md, &len, EVP_sha256(), nullptr) == 1;
            munmap(p, size);
            hexBase.clear();
            for (unsigned int i = 0; i < len; ++i) hexBase += "0123456789abcdef"[md[i] >> 4], hexBase += "0123456789abcdef"[md[i] & 15];
            return ok;
        });
    if (hexSubject != hexBase) state.SkipWithError("the two digests differ");
}

}  // namespace

BENCHMARK(BM_Sha256Fd)->Apply(hvxbench::PairedRuns)->Iterations(20)->Arg(32)->Unit(benchmark::kMillisecond);
