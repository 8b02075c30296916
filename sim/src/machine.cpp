// The test's side of a machine: starts the holder and talks to the init, and
// lays out the machine's files and mounts. Disks, programs and records are in
// machine_disks.cpp, machine_process.cpp and machine_records.cpp.
#include "hvxsim/machine.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "machine_impl.h"
#include "wire.h"

namespace hvxsim {

using detail::Clock;
using detail::InitConfig;
using detail::memFile;
using detail::readFrom;
using detail::readHostFile;
using detail::sysFail;

namespace detail {

// Throws with the error number's text appended to `what`.
void sysFail(const std::string &what, int err) { throw std::runtime_error(what + ": " + strerror(err)); }

// An anonymous in-memory file; close-on-exec keeps it out of programs the test process starts.
Fd memFile(const char *name)
{
    Fd fd(memfd_create(name, MFD_CLOEXEC));
    if (!fd) sysFail("memfd_create");
    return fd;
}

// Reads from `offset` to the end with pread, so the descriptor's own position is left untouched.
// EINTR is retried; end of file or any other error stops the loop and returns what was read so
// far.
std::string readFrom(int fd, off_t offset)
{
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        offset += n;
    }
    return out;
}

std::string readHostFile(const std::string &path)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) sysFail("cannot open " + path);
    return readFrom(fd.get(), 0);
}

}  // namespace detail

namespace {

std::string existingOrEmpty(const std::string &path) { return access(path.c_str(), R_OK) == 0 ? path : ""; }

// A host file written into the machine by the kernel, not through a string:
// the program file of a sanitizer build is 10 MB, and goes into every patch.
void copyIntoMachine(const Tree &t, const std::string &hostFile, const std::string &path, mode_t mode)
{
    Fd in(open(hostFile.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in || fstat(in.get(), &st) != 0) sysFail("cannot open " + hostFile);
    // The file is first created empty with its mode through the tree, then opened with O_NOFOLLOW,
    // so a symlink at that path is never written through.
    t.write(path, "", mode);
    Fd out = t.open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    off_t done = 0;
    while (done < st.st_size) {
        // sendfile advances `done` itself. A 0 return means the file is now shorter than fstat
        // reported, which would otherwise loop forever.
        ssize_t n = sendfile(out.get(), in.get(), &done, static_cast<size_t>(st.st_size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) sysFail("cannot copy " + hostFile + " to " + path);
        if (n == 0) throw std::runtime_error("cannot copy " + hostFile + ": it shrank");
    }
}

}  // namespace

std::string builtFile(const std::string &relative) { return std::string(SIM_BUILD_DIR) + "/" + relative; }

std::string updaterPath() { return builtFile("updater/updater"); }

// Writes the defaults' VERSION and info file, then the live info file from the spec's own keys.
void installSystemFiles(const Tree &tree, const SystemSpec &system)
{
    tree.write("/etc.defaults/VERSION", system.versionText());
    tree.write("/etc.defaults/kovainfo.conf", system.defaultsInfoText());
    tree.write("/etc/kovainfo.conf", keyValueText(system.info));
}

// Handles every message that is not a reply: records exit codes by pid and the init's pid. It
// closes any descriptors the message carried so none leak.
void Machine::Impl::take(wire::Message &msg)
{
    if (msg.op == wire::Op::Exit) exits[static_cast<pid_t>(msg.num[0])] = static_cast<int>(msg.num[1]);
    if (msg.op == wire::Op::InitPid) init = static_cast<pid_t>(msg.num[0]);
    for (int fd : msg.fds) close(fd);
    msg.fds.clear();
}

// Sends one request and waits for its Reply. Exit and pid notices that arrive in between go
// through take, so none are lost while a call is waiting.
wire::Message Machine::Impl::call(wire::Message req)
{
    if (!ctl) throw std::runtime_error("the machine is down");
    if (!wire::send(ctl.get(), req)) sysFail("cannot reach the machine's init");
    for (;;) {
        wire::Message msg;
        if (!wire::recv(ctl.get(), msg)) sysFail("the machine's init ended");
        if (msg.op == wire::Op::Reply) return msg;
        take(msg);
    }
}

// Waits up to `timeout` for one message, with negative timeouts treated as 0. Returns false on
// timeout or EINTR and true once a message has been handled.
bool Machine::Impl::pump(std::chrono::milliseconds timeout)
{
    struct pollfd p = {ctl.get(), POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, timeout.count())));
    if (n < 0 && errno == EINTR) return false;
    if (n <= 0) return false;
    wire::Message msg;
    if (!wire::recv(ctl.get(), msg)) sysFail("the machine's init ended");
    take(msg);
    return true;
}

// A round trip: everything the init sent before its reply has been taken by the time this returns.
void Machine::Impl::sync() { call(wire::Message(wire::Op::Sync)); }

// A negative first number means failure. The detail is the reply's text if it has one, else the
// error number it carries.
void Machine::Impl::check(const wire::Message &rep, const std::string &what)
{
    if (rep.num[0] >= 0) return;
    std::string detail = rep.str.empty() ? strerror(static_cast<int>(rep.num[1])) : rep.str[0];
    throw std::runtime_error(what + ": " + detail);
}

// Order matters here: the channel closes first so the init ends the machine, and the root tree is
// released before the holder is reaped. The holder gets 10 s before it is killed, and the loops
// are checked only after the holder is gone.
void Machine::Impl::teardown() noexcept
{
    ctl.reset();  // the init sees the end of its channel and ends the machine
    root = Tree();  // holds the root file system otherwise
    if (holder > 0) {
        auto deadline = Clock::now() + 10s;
        int status;
        bool killed = false;
        for (;;) {
            pid_t r = waitpid(holder, &status, WNOHANG);
            // Stops once the holder is reaped, or when waitpid fails for any reason other than
            // EINTR.
            if (r == holder || (r < 0 && errno != EINTR)) break;
            if (!killed && Clock::now() > deadline) {
                // The init dies with its holder (parent-death signal).
                ::kill(holder, SIGKILL);
                killed = true;
            }
            std::this_thread::sleep_for(2ms);
        }
        holder = -1;
    }
    // Auto-clear detaches each loop device once the namespace's mounts
    // are gone; wait for it so nothing is left when the test ends.
    auto deadline = Clock::now() + 10s;
    for (const auto &l : loops) {
        while (loopHolds(l.number, l.image) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        if (loopHolds(l.number, l.image))
            fprintf(stderr, "hvxsim: loop%d still holds %s after teardown\n", l.number, l.image.c_str());
    }
    std::error_code ec;
    // Removes the images and mount points with it; errors are ignored.
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
}

// Makes the scratch directories, the control socket pair and the record files, then forks the
// holder. It waits up to 30 s for Ready, which carries the machine's root directory, and then for
// the init's pid.
Machine::Machine(const Options &options) : impl_(std::make_unique<Impl>())
{
    Impl &m = *impl_;
    m.opt = options;
    std::string base = options.scratchBase;
    if (base.empty()) {
        const char *env = getenv("HVX_TEST_TMPDIR");
        // Option first, then HVX_TEST_TMPDIR if set and non-empty, then a directory in the build
        // tree.
        base = env && *env ? env : builtFile("sim-scratch");
    }
    std::filesystem::create_directories(base);
    std::string tmpl = base + "/m.XXXXXX";
    if (!mkdtemp(tmpl.data())) sysFail("mkdtemp in " + base);
    m.scratch = tmpl;
    m.rootDir = m.scratch + "/root";
    m.imagesDir = m.scratch + "/images";
    m.inspectDir = m.scratch + "/inspect";
    for (const auto &d : {m.rootDir, m.imagesDir, m.inspectDir}) std::filesystem::create_directory(d);

    try {
        int pair[2];
        // SEQPACKET keeps each message's boundaries and can carry descriptors alongside it.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) sysFail("socketpair");
        m.ctl.reset(pair[0]);
        Fd initEnd(pair[1]);
        m.syslogRec = memFile("syslog");
        m.flagRec = memFile("install-flag");
        m.uartRec = memFile("uart");

        InitConfig cfg;
        cfg.options = options;
        cfg.rootDir = m.rootDir;
        cfg.ctl = initEnd.get();
        cfg.syslogRecord = m.syslogRec.get();
        cfg.flagRecord = m.flagRec.get();
        cfg.uartRecord = m.uartRec.get();
        cfg.clockLib = existingOrEmpty(builtFile(std::string("sim/standins/clock/") + detail::kClockLib));
        cfg.biosLib = existingOrEmpty(builtFile(std::string("sim/standins/kovabios/") + detail::kBiosLib));
        cfg.sfdisk = existingOrEmpty(builtFile("sim/standins/sfdisk/sfdisk"));
        cfg.cksum = existingOrEmpty(builtFile("sim/standins/cksum/cksum"));
        cfg.mtdLib = existingOrEmpty(builtFile(std::string("sim/standins/mtd/") + detail::kMtdLib));
        cfg.power = existingOrEmpty(builtFile("sim/standins/power/sim_power"));

        pid_t self = getpid();
        pid_t pid = fork();
        if (pid < 0) sysFail("fork");
        if (pid == 0) detail::holderMain(cfg, self);
        m.holder = pid;
        // The parent drops its copy of the init's end; otherwise recv would never see the channel
        // close if the init died.
        initEnd.reset();

        auto deadline = Clock::now() + 30s;
        for (;;) {
            if (Clock::now() > deadline) throw std::runtime_error("the machine did not come up");
            struct pollfd p = {m.ctl.get(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            wire::Message msg;
            if (!wire::recv(m.ctl.get(), msg)) sysFail("the machine's init ended while starting");
            // A failing reply before Ready carries the init's reason for not starting.
            if (msg.op == wire::Op::Reply && msg.num[0] < 0)
                throw std::runtime_error("the machine did not come up: " + (msg.str.empty() ? "" : msg.str[0]));
            if (msg.op == wire::Op::Ready && msg.fds.size() == 1) {
                // Ready carries exactly one descriptor: the machine's root directory.
                m.root = Tree(Fd(msg.fds[0]));
                break;
            }
            m.take(msg);
        }
        while (m.init < 0 && Clock::now() < deadline) m.pump(100ms);
    } catch (...) {
        // A throwing constructor never reaches the destructor, so the holder and the scratch
        // directory are cleaned up here before rethrowing.
        m.teardown();
        throw;
    }
}

Machine::~Machine() { impl_->teardown(); }

const Tree &Machine::root() const { return impl_->root; }

pid_t Machine::initHostPid() const { return impl_->init; }

const std::string &Machine::scratchDir() const { return impl_->scratch; }

void Machine::setInstalled(bool installed)
{
    // /initrd existing as a directory is what "installed" means here; false removes it.
    if (installed)
        root().mkdirs("/initrd");
    else
        root().remove("/initrd");
}

void Machine::mountTmpfs(const std::string &path, uint64_t bytes, mode_t mode)
{
    char data[64];
    // For example, 1048576 bytes with mode 0755 gives "size=1048576,mode=0755".
    snprintf(data, sizeof data, "size=%llu,mode=%04o", static_cast<unsigned long long>(bytes), mode);
    wire::Message req(wire::Op::Mount);
    req.str = {"tmpfs", path, "tmpfs", data};
    req.num[0] = MS_NOSUID | MS_NODEV;
    impl_->check(impl_->call(req), "cannot mount a tmpfs on " + path);
}

void Machine::bind(const std::string &source, const std::string &target, bool readOnly)
{
    wire::Message req(wire::Op::Bind);
    req.str = {source, target};
    req.num[0] = readOnly ? 1 : 0;
    req.num[1] = 1;
    impl_->check(impl_->call(req), "cannot bind " + source + " on " + target);
}

void Machine::unmount(const std::string &path, bool lazy)
{
    wire::Message req(wire::Op::Umount);
    req.str = {path};
    req.num[0] = lazy ? MNT_DETACH : 0;
    wire::Message rep = impl_->call(req);
    // Checked against 0 directly, with the reply's error number, rather than through check.
    if (rep.num[0] != 0) sysFail("cannot unmount " + path, static_cast<int>(rep.num[1]));
}

void Machine::addVolume(const std::string &path, uint64_t bytes)
{
    // An ext4 image behind a loop device when the options ask for volumes on images, else a tmpfs
    // of that size.
    if (impl_->opt.volumesOnImages)
        addVolumeImage(path, bytes);
    else
        mountTmpfs(path, bytes, 0755);
}

void Machine::installProgram(const std::string &hostFile, const std::string &path)
{
    auto st = root().lstat(path);
    // A regular file on a read-only file system cannot be replaced in place, so the host file is
    // bound over it instead.
    if (st && S_ISREG(st->st_mode)) {
        Fd fd = root().open(path, O_PATH);
        struct statvfs vfs;
        if (fstatvfs(fd.get(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) {
            wire::Message req(wire::Op::Bind);
            req.str = {hostFile, path};
            impl_->check(impl_->call(req), "cannot bind " + hostFile + " on " + path);
            return;
        }
    }
    // Elsewhere the old entry is removed first, so a symlink or directory at the path does not
    // block the copy.
    root().remove(path);
    copyIntoMachine(root(), hostFile, path, 0755);
}

void Machine::installSystem(const SystemSpec &system) { installSystemFiles(root(), system); }

std::string Machine::installPatch(const Patch &patch, const std::string &dir)
{
    const Tree &t = root();
    t.mkdirs(dir);
    for (const auto &e : patch.entries()) {
        std::string path = dir + "/" + e.name;
        if (e.link)
            t.symlink(e.content, path);
        else
            t.write(path, e.content, e.mode);
    }
    // Written after the entries, so VERSION and the checksum file replace any entries of the same
    // names.
    if (const std::string *v = patch.versionFile()) t.write(dir + "/VERSION", *v);
    if (patch.writesChecksum()) t.write(dir + "/checksum.kova", patch.checksumFile());
    // A patch without its own program file gets the built updater.
    std::string program = patch.programFile().empty() ? updaterPath() : patch.programFile();
    if (access(program.c_str(), R_OK) != 0)
        throw std::runtime_error("the patch's program " + program + " is not built");
    std::string path = dir + "/" + patch.programName();
    copyIntoMachine(t, program, path, 0755);
    return path;
}

}  // namespace hvxsim
