/*
 * Builds update patches for tests: sample images, an optional tar archive and package files
 * compressed by xz inside the machine, then a checksum list over the result. updatePatchFiles
 * gathers the files and fills the version's size fields from what it packs; sealUpdatePatch runs
 * after it, since its sums cover the files then held plus the version text and the updater
 * program. xz output is cached on the host per input, under a file lock, so parallel test
 * processes share one compression.
 */
#include "hvxsim/update.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "hvxsim/fd.h"

namespace hvxsim {

namespace {

// In blocks: the program file of a sanitizer build is 10 MB.
std::string hostFile(const std::string &path)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) throw std::runtime_error("cannot read " + path);
    std::string out;
    // The string is sized once from fstat before reading.
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot read " + path);
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Rounds up: 1 byte gives 1, 1024 bytes give 1, 1025 give 2.
long long kilobytes(size_t bytes) { return static_cast<long long>((bytes + 1023) / 1024); }

// Text that compresses the way a system image does, not like noise. Made
// once per process: a test builds several patches of the same sizes.
const std::string &filler(size_t bytes, const std::string &what)
{
    static std::mutex lock;
    static std::map<std::pair<size_t, std::string>, std::string> made;
    std::lock_guard<std::mutex> hold(lock);
    // Map nodes never move on later insertion, so the returned reference stays valid for the
    // process; the mutex covers both lookup and building.
    auto [it, fresh] = made.try_emplace({bytes, what});
    if (fresh) {
        std::string &out = it->second;
        for (size_t line = 0; out.size() < bytes; ++line) out += what + " block " + std::to_string(line) + "\n";
        out.resize(bytes);
    }
    return it->second;
}

// A tar of the files (name below the archive's root -> content), as the
// machine's tar makes it.
std::string tarOf(Machine &m, const std::map<std::string, std::string> &files)
{
    const std::string dir = "/root/.sim-archive";
    for (const auto &[name, content] : files) m.root().write(dir + "/" + name, content);
    // The fixed owner, mtime and name order make the same files give the same tar bytes every
    // time; the staging directory is removed whatever tar does, and tar's status stays the
    // shell's.
    RunResult r = m.sh("tar -C " + dir + " --numeric-owner --owner=0 --group=0 --mtime=@0 --sort=name -cf - . ; rc=$?; rm -rf " +
                       dir + "; exit $rc");
    if (!r.exited() || r.exitCode() != 0) throw std::runtime_error("tar failed in the machine: " + r.err);
    return r.out;
}

}  // namespace

void installHooks(Machine &m)
{
    if (!m.root().exists(kHooksLib)) m.installProgram(builtFile("sim/standins/hooks/libsim_hooks.so"), kHooksLib);
}

std::vector<std::string> progressSeen(Machine &m)
{
    std::vector<std::string> out;
    if (!m.root().exists("/.sim/progress.log")) return out;
    std::string text = m.root().read("/.sim/progress.log");
    size_t start = 0;
    // Only newline-terminated lines are returned; a final partial line waits for its newline.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

namespace {

uint32_t crcOf(const std::string &bytes)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib's crc32 takes a uInt length, so long strings go in 1 GiB pieces: a 3 GiB string takes
    // three calls.
    for (size_t at = 0; at < bytes.size(); at += 1u << 30) {
        size_t n = std::min<size_t>(bytes.size() - at, 1u << 30);
        crc = crc32(crc, reinterpret_cast<const Bytef *>(bytes.data() + at), static_cast<uInt>(n));
    }
    return static_cast<uint32_t>(crc);
}

// Every test builds the same few archives, and xz takes seconds at this
// size in a loaded suite: an archive made once is kept in the build tree
// with the data it was made from, found by that data's size and CRC, and
// handed back only when the data is the same byte for byte and the archive
// still has the CRC it was stored with. Anything else is a miss.
class XzCache {
public:
    // data_ is a reference, so the data must outlive the cache. The exclusive lock is held until
    // lock_ closes with the object, which in xzCompress spans find, the compression and store.
    explicit XzCache(const std::string &data) : data_(data), path_(xzCachePath(data))
    {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
        // One process makes a given archive; the others wait and take it.
        lock_.reset(open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // If the lock file cannot be opened, find and store do nothing and each call compresses
        // afresh.
        if (lock_) {
            while (flock(lock_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }

    std::optional<std::string> find() const
    {
        if (!lock_) return std::nullopt;
        std::string text;
        try {
            text = hostFile(path_);
        } catch (const std::exception &) {
            return std::nullopt;
        }
        size_t nl = text.find('\n');
        size_t dataSize = 0, archiveSize = 0;
        unsigned crc = 0;
        // The file holds a header "hvxsim xz 1 <data size> <archive size> <crc hex>", a newline,
        // the data, then the archive; the stored data must equal data_ byte for byte and the
        // lengths must add up exactly.
        if (nl == std::string::npos ||
            sscanf(text.c_str(), "hvxsim xz 1 %zu %zu %x\n", &dataSize, &archiveSize, &crc) != 3 ||
            dataSize != data_.size() || text.size() - nl - 1 != dataSize + archiveSize ||
            text.compare(nl + 1, dataSize, data_) != 0)
            return std::nullopt;
        std::string archive = text.substr(nl + 1 + dataSize);
        // An empty archive or one whose CRC no longer matches is treated as absent.
        if (archive.empty() || crcOf(archive) != crc) return std::nullopt;
        return archive;
    }

    void store(const std::string &archive) const
    {
        if (!lock_) return;
        char header[96];
        snprintf(header, sizeof header, "hvxsim xz 1 %zu %zu %08x\n", data_.size(), archive.size(), crcOf(archive));
        std::string tmp = path_ + ".new";
        {
            Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!fd) return;
            if (!writeAll(fd.get(), header) || !writeAll(fd.get(), data_) || !writeAll(fd.get(), archive)) {
                unlink(tmp.c_str());
                return;
            }
        }
        // Writing to ".new" and renaming replaces the cache file in one step, so a reader never
        // sees half of one.
        if (rename(tmp.c_str(), path_.c_str()) != 0) unlink(tmp.c_str());
    }

private:
    static bool writeAll(int fd, const std::string &bytes)
    {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    const std::string &data_;
    std::string path_;
    Fd lock_;
};

}  // namespace

std::string xzCachePath(const std::string &data)
{
    char name[64];
    // A 1024-byte input is named "1024-" followed by its CRC as eight hex digits.
    snprintf(name, sizeof name, "%zu-%08x", data.size(), crcOf(data));
    return builtFile("xz-cache") + "/" + name;
}

std::string xzCompress(Machine &m, const std::string &data)
{
    XzCache cache(data);
    if (auto archive = cache.find()) return *archive;
    Command c;
    c.program = "/usr/bin/xz";
    // The cache is keyed on the input alone, so these options are not part of a cache entry.
    c.args = {"-c", "-T1"};
    c.input = data;
    RunResult r = m.run(c);
    if (!r.exited() || r.exitCode() != 0) throw std::runtime_error("xz failed in the machine: " + r.err);
    cache.store(r.out);
    return r.out;
}

std::map<std::string, std::string> updateImages(size_t zImageBytes)
{
    return {{"zImage", sampleBytes(zImageBytes, 100)},
            {"rd.gz", sampleBytes(512 << 10, 101)},
            {"grub_cksum.kova", sampleBytes(64, 103)}};
}

Patch updatePatchFiles(Machine &m, const UpdatePatchSpec &want)
{
    Patch p;
    PatchVersion v = want.version;
    for (const auto &[name, content] : updateImages(want.zImageBytes))
        if (std::find(want.leaveOut.begin(), want.leaveOut.end(), name) == want.leaveOut.end()) p.file(name, content);
    if (want.bios) p.file("bios.ROM", sampleBytes(64 << 10, 104));
    // Each size field is zeroed and set only when its part is built, so a patch without an archive
    // or packages reports 0 for it.
    v.extractsize = 0;
    if (want.archive) {
        std::string tar = tarOf(m, {{"etc.defaults/VERSION", v.text()},
                                    {"usr/lib/system.img", filler(want.archiveBytes, "system image")}});
        // The uncompressed tar's size, in kilobytes rounded up, not the xz output's.
        v.extractsize = kilobytes(tar.size());
        p.file("hda1.tgz", xzCompress(m, tar));
    }
    v.packageextractsize = v.indexdbextractsize = v.kovahdpackimgextractsize = 0;
    if (want.packages) {
        std::string pkg1 = filler(48 << 10, "package one"), pkg2 = filler(16 << 10, "package two");
        p.file("packages/PackageOne.spk", pkg1, false);
        p.file("packages/PackageTwo.spk", pkg2, false);
        // Each package is rounded separately before adding: 48 KiB and 16 KiB give 48 + 16 = 64.
        v.packageextractsize = kilobytes(pkg1.size()) + kilobytes(pkg2.size());
        std::string index = filler(32 << 10, "index database"), pack = filler(24 << 10, "hardware pack");
        p.file("indexdb.txz", xzCompress(m, index));
        p.file("kovahdpack_img.txz", xzCompress(m, pack));
        v.indexdbextractsize = kilobytes(index.size());
        v.kovahdpackimgextractsize = kilobytes(pack.size());
    }
    p.version(v);
    return p;
}

void sealUpdatePatch(Patch &p)
{
    std::string sums = p.checksumFile();
    if (const std::string *version = p.versionFile()) sums += checksumLine("VERSION", *version) + "\n";
    // A patch with no program file of its own is summed against the updater at updaterPath.
    std::string program = p.programFile().empty() ? updaterPath() : p.programFile();
    sums += checksumLine(p.programName(), hostFile(program)) + "\n";
    p.checksumText(sums);
}

Patch updatePatch(Machine &m, const UpdatePatchSpec &want)
{
    Patch p = updatePatchFiles(m, want);
    sealUpdatePatch(p);
    return p;
}

}  // namespace hvxsim
