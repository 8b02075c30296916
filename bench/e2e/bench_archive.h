// The system archive the end-to-end benchmarks stage: it decompresses to
// mib MiB, each 4 KiB block a quarter random and the rest zeros, so that
// decoding costs like a real system archive's rather than like a run of
// zeros. Made once with the host's xz and kept in the build tree
// (HVX_BENCH_CACHE); "" when it cannot be made.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace hvxbench {

inline std::string Archive(int mib)
{
    std::string path = std::string(HVX_BENCH_CACHE) + "/hda1-" + std::to_string(mib) + "M.xz";
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
    std::string tmp = path + ".part";
    FILE *xz = popen(("xz -0 -T0 -c > '" + tmp + "'").c_str(), "w");
    if (!xz) return "";
    uint64_t state = 0x2545F4914F6CDD1Dull;
    std::vector<uint64_t> block(512);  // 4 KiB
    bool ok = true;
    for (int64_t i = 0; ok && i < int64_t{mib} * 256; ++i) {
        for (size_t w = 0; w < block.size(); ++w) {
            if (w < block.size() / 4) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                block[w] = state;
            } else {
                block[w] = 0;
            }
        }
        ok = fwrite(block.data(), 8, block.size(), xz) == block.size();
    }
    if (pclose(xz) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return "";
    }
    return path;
}

}  // namespace hvxbench
