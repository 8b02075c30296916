// Power cuts: a copy of what a loop device has received, taken while its file
// system stays mounted, and read as the next boot would find it.
//
// The loop devices are buffered (no direct I/O): what a device has received
// is what it wrote into its image file, so the host's cache of that file is
// the disk itself, and the copy reads the file. What the file system still
// holds for later (dirty pages, the running journal transaction, metadata in
// the device's own cache) never reached the file. Reading the loop device
// instead would go through that device cache and show more than the disk.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "hvxsim/machine.h"
#include "machine_impl.h"
#include "wire.h"

namespace hvxsim {

using detail::Clock;
using detail::readHostFile;
using detail::sysFail;

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr int kPasses = 50;

struct Chunk {
    off_t at;
    size_t bytes;
    size_t hash;
    bool operator==(const Chunk &) const = default;
};

// One reading of [begin, begin + length) of the image into out at 0: the data
// as the image holds it (holes stay holes), and a hash of every chunk read.
std::vector<Chunk> copyPass(int in, off_t begin, off_t length, int out)
{
    if (ftruncate(out, 0) != 0 || ftruncate(out, length) != 0) sysFail("cannot size the copy");
    std::vector<Chunk> chunks;
    std::string buf(kChunk, '\0');
    const off_t end = begin + length;
    for (off_t pos = begin; pos < end;) {
        off_t data = lseek(in, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) break;
        if (data < 0) sysFail("cannot seek in the image");
        if (data >= end) break;
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) sysFail("cannot seek in the image");
        hole = std::min(hole, end);
        for (off_t at = data; at < hole;) {
            size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(kChunk), hole - at));
            ssize_t got = pread(in, buf.data(), want, at);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) sysFail("cannot read the image");
            if (got == 0) break;  // cut short meanwhile: the next pass sees it
            size_t n = static_cast<size_t>(got);
            for (size_t done = 0; done < n;) {
                ssize_t w = pwrite(out, buf.data() + done, n - done, at - begin + static_cast<off_t>(done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) sysFail("cannot write the copy");
                done += static_cast<size_t>(w);
            }
            chunks.push_back({at, n, std::hash<std::string_view>{}(std::string_view(buf.data(), n))});
            at += got;
        }
        pos = hole;
    }
    return chunks;
}

// Copies until two passes in a row read the same: the kernel may write the
// device while a pass reads it (a journal commit, writeback), and a pass that
// saw one block before a write and a later block after it would hold a disk
// no power cut leaves. Two equal passes in a row mean no block changed in
// between, so the last is the disk at one instant.
void copyAtOneInstant(int in, off_t begin, off_t length, int out)
{
    std::vector<Chunk> last = copyPass(in, begin, length, out);
    for (int pass = 1; pass < kPasses; ++pass) {
        std::vector<Chunk> now = copyPass(in, begin, length, out);
        if (now == last) return;
        last = std::move(now);
    }
    throw std::runtime_error("the device kept changing while it was copied");
}

}  // namespace

const Machine::Impl::Loop &Machine::Impl::loopOf(const std::string &nodeOrPath)
{
    auto st = root.stat(nodeOrPath);
    if (!st) throw std::runtime_error("no " + nodeOrPath + " in the machine");
    dev_t dev = S_ISBLK(st->st_mode) ? st->st_rdev : st->st_dev;
    for (auto it = loops.rbegin(); it != loops.rend(); ++it)
        if (it->dev == dev) return *it;
    throw std::runtime_error(nodeOrPath + " is on no loop device of the machine");
}

uint64_t Machine::bytesWritten(const std::string &nodeOrPath)
{
    const Impl::Loop &l = impl_->loopOf(nodeOrPath);
    // The device's own counters: the seventh field counts the sectors written.
    std::string stat = readHostFile("/sys/block/loop" + std::to_string(l.number) + "/stat");
    unsigned long long field[7] = {};
    if (sscanf(stat.c_str(), "%llu %llu %llu %llu %llu %llu %llu", &field[0], &field[1], &field[2], &field[3],
               &field[4], &field[5], &field[6]) != 7)
        throw std::runtime_error("cannot read the counters of loop" + std::to_string(l.number));
    return field[6] * 512;
}

namespace {

// "e2fsck -fn IMAGE" on the host: nothing is written to the image.
Machine::FsCheck checkImage(const std::string &image)
{
    std::string tool = access("/usr/sbin/e2fsck", X_OK) == 0 ? "/usr/sbin/e2fsck" : "/sbin/e2fsck";
    Fd out = detail::memFile("e2fsck");
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, 0);
        dup2(out.get(), 1);
        dup2(out.get(), 2);
        // The host's e2fsck.conf has no say in what a copy is found to be.
        char *const env[] = {const_cast<char *>("E2FSCK_CONFIG=/dev/null"), const_cast<char *>("LANG=C"), nullptr};
        execle(tool.c_str(), tool.c_str(), "-fn", image.c_str(), static_cast<char *>(nullptr), env);
        _exit(127);
    }
    if (pid < 0) sysFail("fork");
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) sysFail("waitpid");
    Machine::FsCheck check;
    check.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    check.output = detail::readFrom(out.get(), 0);
    return check;
}

}  // namespace

void Machine::keepVarOnDisk(uint64_t bytes)
{
    addVolumeImage("/var", bytes);
    for (const char *dir : {"/var/log", "/var/run"}) root().mkdirs(dir, 0755);
}

Machine::Mounted Machine::powerCut(const std::string &nodeOrPath, const std::string &fsType, FsCheck *pCheck)
{
    Impl &m = *impl_;
    const Impl::Loop live = m.loopOf(nodeOrPath);
    Fd in(open(live.image.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) sysFail("cannot open " + live.image);
    struct stat st;
    if (fstat(in.get(), &st) != 0) sysFail("cannot stat " + live.image);
    uint64_t length = live.size ? live.size : static_cast<uint64_t>(st.st_size) - live.offset;

    std::string copy = m.newImage("/power-cut", 0);
    std::string node = std::string(detail::kNodeDir) + "/cut" + std::to_string(m.counter);
    int number = -1;
    try {
        {
            Fd out(open(copy.c_str(), O_RDWR | O_CLOEXEC));
            if (!out) sysFail("cannot open " + copy);
            copyAtOneInstant(in.get(), static_cast<off_t>(live.offset), static_cast<off_t>(length), out.get());
        }
        if (pCheck) *pCheck = checkImage(copy);
        number = m.attachLoop(node, copy, 0, 0);
        // Read-only, yet the journal is replayed: the copy's device is writable.
        auto [target, dir] = m.mountOutside(node, fsType, MS_RDONLY);
        Mounted cut(this, target, Tree(std::move(dir)));
        cut.node_ = node;
        cut.image_ = copy;
        cut.loop_ = number;
        return cut;
    } catch (...) {
        if (number >= 0) {
            m.releaseCopy(node, number, copy);
        } else {
            std::error_code ec;
            std::filesystem::remove(copy, ec);
        }
        throw;
    }
}

void Machine::Impl::releaseCopy(const std::string &node, int number, const std::string &image) noexcept
{
    try {
        wire::Message req(wire::Op::Detach);
        req.str = {node};
        call(req);
    } catch (...) {
        return;  // the machine is gone; its teardown waits for the device
    }
    auto deadline = Clock::now() + 10s;
    while (loopHolds(number, image) && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    if (loopHolds(number, image)) return;  // left to the teardown
    loops.erase(std::remove_if(loops.begin(), loops.end(),
                               [&](const Loop &l) { return l.number == number && l.image == image; }),
                loops.end());
    std::error_code ec;
    std::filesystem::remove(image, ec);
}

}  // namespace hvxsim
