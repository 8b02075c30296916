// The machine's block devices: images made on the host, behind loop devices
// the init attaches.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "hvxsim/machine.h"
#include "machine_impl.h"
#include "wire.h"

namespace hvxsim {

using detail::memFile;
using detail::readFrom;
using detail::sysFail;

// Adds "p" when the disk name ends in a digit: ("/dev/sda", 1) gives "/dev/sda1", and
// ("/dev/loop0", 2) gives "/dev/loop0p2".
std::string partitionNode(const std::string &disk, int n)
{
    bool digit = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
    return disk + (digit ? "p" : "") + std::to_string(n);
}

// The counter prefix keeps names unique and O_EXCL refuses any clash. ftruncate sizes the file
// without writing data; the third image, for "/dev/sdb", is "3_dev_sdb.img".
std::string Machine::Impl::newImage(const std::string &node, uint64_t bytes)
{
    std::string name = node;
    for (auto &c : name)
        if (c == '/') c = '_';
    std::string path = imagesDir + "/" + std::to_string(++counter) + name + ".img";
    Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) sysFail("cannot create " + path);
    if (ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) sysFail("cannot size " + path);
    return path;
}

void Machine::Impl::makeFs(const std::string &image, const std::string &type, uint64_t offset, uint64_t bytes,
                           const std::vector<std::string> &extra)
{
    std::string tool = access("/usr/sbin/mke2fs", X_OK) == 0 ? "/usr/sbin/mke2fs" : "/sbin/mke2fs";
    // Inode tables written now: else the kernel zeroes them in the
    // background once mounted, writes no program made.
    std::string ext = "nodiscard,root_owner=0:0,lazy_itable_init=0";
    // With an offset, mke2fs writes a partition's file system inside a whole-disk image.
    if (offset) ext += ",offset=" + std::to_string(offset);
    std::vector<std::string> args = {tool, "-q", "-F", "-t", type, "-E", ext};
    args.insert(args.end(), extra.begin(), extra.end());
    // The size is given in KiB, rounded down: 1,000,000 bytes become "976k".
    args.insert(args.end(), {image, std::to_string(bytes / 1024) + "k"});
    // The host's mke2fs.conf stays out of it: built-in defaults only.
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                    "MKE2FS_CONFIG=" + scratch + "/no-mke2fs.conf"};
    // An empty stdin means mke2fs never waits for input; its output is kept for the error message.
    Fd out = memFile("mke2fs"), in = memFile("stdin");
    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(a.data());
    for (auto &e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // Spawned, not forked: the test process is large, and a fork would copy
    // its page tables for one exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, out.get(), 2);
    pid_t pid;
    int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) sysFail("cannot start " + tool, rc);
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) sysFail("waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("mke2fs failed on " + image + ": " + readFrom(out.get(), 0));
}

// The image is opened here and its descriptor is handed to the init, which attaches it. The reply
// gives the loop number and the device number, and the record is kept for teardown's wait.
int Machine::Impl::attachLoop(const std::string &node, const std::string &image, uint64_t offset, uint64_t size)
{
    Fd file(open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!file) sysFail("cannot open " + image);
    wire::Message req(wire::Op::Loop);
    req.str = {node};
    req.num[0] = static_cast<int64_t>(offset);
    req.num[1] = static_cast<int64_t>(size);
    req.fds = {file.get()};
    wire::Message rep = call(req);
    check(rep, "cannot attach " + node);
    loops.push_back({static_cast<int>(rep.num[0]), image, node, offset, size, static_cast<dev_t>(rep.num[2])});
    return static_cast<int>(rep.num[0]);
}

// Reads the loop's backing file from sysfs; a missing entry means the loop is free. "(deleted)" is
// appended once the image is removed, so that still counts as held.
bool Machine::Impl::loopHolds(int number, const std::string &image)
{
    std::string path = "/sys/block/loop" + std::to_string(number) + "/loop/backing_file";
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::string text = readFrom(fd.get(), 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text == image || text == image + " (deleted)";
}

std::vector<int> Machine::loopDevices() const
{
    std::vector<int> out;
    for (const auto &l : impl_->loops) out.push_back(l.number);
    return out;
}

void Machine::attachFilesystem(const std::string &node, const FsSpec &fs)
{
    std::string image = impl_->newImage(node, fs.bytes);
    // An empty type leaves the image blank; files then need a file system to be written into.
    if (!fs.type.empty()) impl_->makeFs(image, fs.type, 0, fs.bytes);
    impl_->attachLoop(node, image, 0, 0);
    if (!fs.files.empty()) {
        Mounted m = inspect(node, fs.type);
        // Written through an inspection mount that is unmounted when `m` goes out of scope.
        for (const auto &[path, content] : fs.files) m.tree().write(path, content);
    }
}

void Machine::attachDisk(const std::string &node, const DiskSpec &disk)
{
    // Laid out first so every partition's start is known before the table and file systems are
    // written.
    DiskSpec d = layOut(disk);
    std::string image = impl_->newImage(node, d.bytes);
    {
        Fd fd(open(image.c_str(), O_WRONLY | O_CLOEXEC));
        std::string mbr = mbrSector(d);
        if (!fd || pwrite(fd.get(), mbr.data(), mbr.size(), 0) != static_cast<ssize_t>(mbr.size()))
            sysFail("cannot write the partition table of " + image);
    }
    for (const auto &p : d.partitions)
        if (p.fs && !p.fs->type.empty()) impl_->makeFs(image, p.fs->type, p.start * 512, p.fs->bytes);
    // The whole disk gets a loop device, then each partition gets its own loop over its window of
    // the same image.
    impl_->attachLoop(node, image, 0, 0);
    for (size_t i = 0; i < d.partitions.size(); ++i) {
        const auto &p = d.partitions[i];
        std::string part = partitionNode(node, static_cast<int>(i + 1));
        impl_->attachLoop(part, image, p.start * 512, p.sectors * 512);
        if (p.fs && !p.fs->type.empty() && !p.fs->files.empty()) {
            Mounted m = inspect(part, p.fs->type);
            for (const auto &[path, content] : p.fs->files) m.tree().write(path, content);
        }
    }
}

void Machine::Impl::mountNode(const std::string &node, const std::string &target, const std::string &type,
                              unsigned long flags)
{
    wire::Message req(wire::Op::MountNode);
    req.str = {node, target, type, ""};
    req.num[0] = static_cast<int64_t>(flags);
    check(call(req), "cannot mount " + node + " on " + target);
}

std::pair<std::string, Fd> Machine::Impl::mountOutside(const std::string &node, const std::string &type,
                                                       unsigned long flags)
{
    // Each inspection gets a fresh numbered mount point under the scratch directory.
    std::string target = inspectDir + "/" + std::to_string(++counter);
    std::filesystem::create_directory(target);
    wire::Message req(wire::Op::MountHost);
    req.str = {node, target, type, ""};
    req.num[0] = static_cast<int64_t>(flags);
    wire::Message rep = call(req);
    // On failure the descriptors are closed and the mount point removed. check throws with the
    // init's reason, and the plain throw covers a success that brought no directory.
    if (rep.num[0] < 0 || rep.fds.size() != 1) {
        for (int fd : rep.fds) close(fd);
        std::error_code ec;
        std::filesystem::remove(target, ec);
        check(rep, "cannot mount " + node + " for inspection");
        throw std::runtime_error("cannot mount " + node + " for inspection");
    }
    return {target, Fd(rep.fds[0])};
}

Machine::Mounted Machine::inspect(const std::string &node, const std::string &fsType)
{
    auto [target, dir] = impl_->mountOutside(node, fsType, 0);
    return Mounted(this, target, Tree(std::move(dir)));
}

void Machine::addVolumeImage(const std::string &path, uint64_t bytes)
{
    std::string name;  // "/volume1" -> "volume1", "/a/b" -> "a_b"
    for (char c : path)
        if (c != '/' || !name.empty()) name += c == '/' ? '_' : c;
    // Only slashes are stripped, so "/" or "//" leaves nothing to name the node by.
    if (name.empty()) throw std::runtime_error("no volume at " + path);
    std::string node = std::string(detail::kNodeDir) + "/" + name;
    std::string image = impl_->newImage(node, bytes);
    // A volume's own geometry, whatever its size; root's writes and the
    // free space it is told agree.
    impl_->makeFs(image, "ext4", 0, bytes, {"-b", "4096", "-i", "16384", "-m", "0"});
    impl_->attachLoop(node, image, 0, 0);
    // The volume is mounted inside the machine at `path`.
    impl_->mountNode(node, path, "ext4", MS_NOSUID | MS_NODEV);
}

std::string Machine::keepMounted(const std::string &node, const std::string &fsType)
{
    // The node's path goes under the kept directory, with a slash added if the node is relative.
    std::string target = std::string(detail::kKeptDir) + (node.empty() || node[0] != '/' ? "/" : "") + node;
    impl_->mountNode(node, target, fsType, 0);
    return target;
}

Machine::Mounted::Mounted(Mounted &&o) noexcept
    : m_(o.m_), target_(std::move(o.target_)), tree_(std::move(o.tree_)), node_(std::move(o.node_)),
      image_(std::move(o.image_)), loop_(o.loop_)
{
    // Only one object may unmount, so the source is emptied.
    o.m_ = nullptr;
}

Machine::Mounted::~Mounted()
{
    if (!m_) return;
    // The directory descriptor is closed first so it does not keep the mount busy.
    tree_ = Tree();
    try {
        // A plain unmount first, then a lazy one if that fails.
        for (int flags : {0, static_cast<int>(MNT_DETACH)}) {
            wire::Message req(wire::Op::Umount);
            req.str = {target_};
            req.num[0] = flags;
            req.num[1] = 1;
            if (m_->impl_->call(req).num[0] == 0) break;
        }
    } catch (...) {
        // The machine is gone, and the mount with it.
    }
    std::error_code ec;
    std::filesystem::remove(target_, ec);
    // Only mounts that carry a node and image have a copy to release.
    if (!node_.empty()) m_->impl_->releaseCopy(node_, loop_, image_);
}

}  // namespace hvxsim
