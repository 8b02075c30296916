// The test's side of a machine: starts the holder and talks to the init.
#include "hvxsim/machine.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "machine_impl.h"
#include "wire.h"

namespace hvxsim {

using Clock = std::chrono::steady_clock;
using detail::InitConfig;

namespace {

[[noreturn]] void sysFail(const std::string &what, int err = errno)
{
    throw std::runtime_error(what + ": " + strerror(err));
}

Fd memFile(const char *name)
{
    Fd fd(memfd_create(name, MFD_CLOEXEC));
    if (!fd) sysFail("memfd_create");
    return fd;
}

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

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

std::string existingOrEmpty(const std::string &path) { return access(path.c_str(), R_OK) == 0 ? path : ""; }

}  // namespace

std::string builtFile(const std::string &relative) { return std::string(SIM_BUILD_DIR) + "/" + relative; }

std::string updaterPath() { return builtFile("updater/updater"); }

std::string partitionNode(const std::string &disk, int n)
{
    bool digit = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
    return disk + (digit ? "p" : "") + std::to_string(n);
}

void installSystemFiles(const Tree &tree, const SystemSpec &system)
{
    tree.write("/etc.defaults/VERSION", system.versionText());
    tree.write("/etc.defaults/kovainfo.conf", system.defaultsInfoText());
    tree.write("/etc/kovainfo.conf", keyValueText(system.info));
}

bool RunResult::exited() const { return !timedOut && status >= 0 && WIFEXITED(status); }
int RunResult::exitCode() const { return exited() ? WEXITSTATUS(status) : -1; }
bool RunResult::signaled() const { return status >= 0 && WIFSIGNALED(status); }
int RunResult::signal() const { return signaled() ? WTERMSIG(status) : 0; }

struct Machine::Impl {
    Options opt;
    std::string scratch, rootDir, imagesDir, inspectDir;
    Fd ctl, syslogRec, flagRec, uartRec;
    pid_t holder = -1, init = -1;
    Tree root;
    std::map<pid_t, int> exits;
    off_t syslogOffset = 0;
    std::vector<LogRecord> logs;
    struct Loop {
        int number;
        std::string image;
    };
    std::vector<Loop> loops;
    std::map<unsigned long, std::string> biosAnswers;
    int counter = 0;

    void take(wire::Message &msg)
    {
        if (msg.op == wire::Op::Exit) exits[static_cast<pid_t>(msg.num[0])] = static_cast<int>(msg.num[1]);
        if (msg.op == wire::Op::InitPid) init = static_cast<pid_t>(msg.num[0]);
        for (int fd : msg.fds) close(fd);
        msg.fds.clear();
    }

    wire::Message call(wire::Message req)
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

    // One message, if one comes within the time; false otherwise.
    bool pump(std::chrono::milliseconds timeout)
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

    void sync() { call(wire::Message(wire::Op::Sync)); }

    void check(const wire::Message &rep, const std::string &what)
    {
        if (rep.num[0] >= 0) return;
        std::string detail = rep.str.empty() ? strerror(static_cast<int>(rep.num[1])) : rep.str[0];
        throw std::runtime_error(what + ": " + detail);
    }

    std::string newImage(const std::string &node, uint64_t bytes)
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

    void makeFs(const std::string &image, const std::string &type, uint64_t offset, uint64_t bytes)
    {
        std::string tool = access("/usr/sbin/mke2fs", X_OK) == 0 ? "/usr/sbin/mke2fs" : "/sbin/mke2fs";
        std::string ext = "nodiscard,root_owner=0:0";
        if (offset) ext += ",offset=" + std::to_string(offset);
        std::vector<std::string> args = {tool, "-q", "-F", "-t", type, "-E", ext, image,
                                         std::to_string(bytes / 1024) + "k"};
        // The host's mke2fs.conf stays out of it: built-in defaults only.
        std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                        "MKE2FS_CONFIG=" + scratch + "/no-mke2fs.conf"};
        Fd out = memFile("mke2fs"), in = memFile("stdin");
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> argv, envp;
            for (auto &a : args) argv.push_back(a.data());
            for (auto &e : env) envp.push_back(e.data());
            argv.push_back(nullptr);
            envp.push_back(nullptr);
            dup2(in.get(), 0);
            dup2(out.get(), 1);
            dup2(out.get(), 2);
            execve(tool.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        if (pid < 0) sysFail("fork");
        int status;
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) sysFail("waitpid");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("mke2fs failed on " + image + ": " + readFrom(out.get(), 0));
    }

    int attachLoop(const std::string &node, const std::string &image, uint64_t offset, uint64_t size)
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
        loops.push_back({static_cast<int>(rep.num[0]), image});
        return static_cast<int>(rep.num[0]);
    }

    static bool loopHolds(int number, const std::string &image)
    {
        std::string path = "/sys/block/loop" + std::to_string(number) + "/loop/backing_file";
        Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return false;
        std::string text = readFrom(fd.get(), 0);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text == image || text == image + " (deleted)";
    }

    void teardown() noexcept
    {
        ctl.reset();  // the init sees the end of its channel and ends the machine
        root = Tree();  // holds the root file system otherwise
        if (holder > 0) {
            auto deadline = Clock::now() + 10s;
            int status;
            bool killed = false;
            for (;;) {
                pid_t r = waitpid(holder, &status, WNOHANG);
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
        if (!scratch.empty()) std::filesystem::remove_all(scratch, ec);
    }
};

Machine::Machine(const Options &options) : impl_(std::make_unique<Impl>())
{
    Impl &m = *impl_;
    m.opt = options;
    std::string base = options.scratchBase;
    if (base.empty()) {
        const char *env = getenv("HVX_TEST_TMPDIR");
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
        initEnd.reset();

        auto deadline = Clock::now() + 30s;
        for (;;) {
            if (Clock::now() > deadline) throw std::runtime_error("the machine did not come up");
            struct pollfd p = {m.ctl.get(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            wire::Message msg;
            if (!wire::recv(m.ctl.get(), msg)) sysFail("the machine's init ended while starting");
            if (msg.op == wire::Op::Reply && msg.num[0] < 0)
                throw std::runtime_error("the machine did not come up: " + (msg.str.empty() ? "" : msg.str[0]));
            if (msg.op == wire::Op::Ready && msg.fds.size() == 1) {
                m.root = Tree(Fd(msg.fds[0]));
                break;
            }
            m.take(msg);
        }
        while (m.init < 0 && Clock::now() < deadline) m.pump(100ms);
    } catch (...) {
        m.teardown();
        throw;
    }
}

Machine::~Machine() { impl_->teardown(); }

const Tree &Machine::root() const { return impl_->root; }

pid_t Machine::initHostPid() const { return impl_->init; }

const std::string &Machine::scratchDir() const { return impl_->scratch; }

std::vector<int> Machine::loopDevices() const
{
    std::vector<int> out;
    for (const auto &l : impl_->loops) out.push_back(l.number);
    return out;
}

void Machine::setInstalled(bool installed)
{
    if (installed)
        root().mkdirs("/initrd");
    else
        root().remove("/initrd");
}

void Machine::mountTmpfs(const std::string &path, uint64_t bytes, mode_t mode)
{
    char data[64];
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
    if (rep.num[0] != 0) sysFail("cannot unmount " + path, static_cast<int>(rep.num[1]));
}

void Machine::addVolume(const std::string &path, uint64_t bytes) { mountTmpfs(path, bytes, 0755); }

void Machine::installProgram(const std::string &hostFile, const std::string &path)
{
    auto st = root().lstat(path);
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
    std::string content = readHostFile(hostFile);
    root().remove(path);
    root().write(path, content, 0755);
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
    if (const std::string *v = patch.versionFile()) t.write(dir + "/VERSION", *v);
    if (patch.writesChecksum()) t.write(dir + "/checksum.kova", patch.checksumFile());
    std::string program = patch.programFile().empty() ? updaterPath() : patch.programFile();
    if (access(program.c_str(), R_OK) != 0)
        throw std::runtime_error("the patch's program " + program + " is not built");
    std::string path = dir + "/" + patch.programName();
    t.write(path, readHostFile(program), 0755);
    return path;
}

void Machine::attachFilesystem(const std::string &node, const FsSpec &fs)
{
    std::string image = impl_->newImage(node, fs.bytes);
    if (!fs.type.empty()) impl_->makeFs(image, fs.type, 0, fs.bytes);
    impl_->attachLoop(node, image, 0, 0);
    if (!fs.files.empty()) {
        Mounted m = inspect(node, fs.type);
        for (const auto &[path, content] : fs.files) m.tree().write(path, content);
    }
}

void Machine::attachDisk(const std::string &node, const DiskSpec &disk)
{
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

Machine::Mounted Machine::inspect(const std::string &node, const std::string &fsType)
{
    std::string target = impl_->inspectDir + "/" + std::to_string(++impl_->counter);
    std::filesystem::create_directory(target);
    wire::Message req(wire::Op::MountHost);
    req.str = {node, target, fsType, ""};
    wire::Message rep = impl_->call(req);
    if (rep.num[0] < 0 || rep.fds.size() != 1) {
        for (int fd : rep.fds) close(fd);
        std::error_code ec;
        std::filesystem::remove(target, ec);
        impl_->check(rep, "cannot mount " + node + " for inspection");
        throw std::runtime_error("cannot mount " + node + " for inspection");
    }
    return Mounted(this, target, Tree(Fd(rep.fds[0])));
}

Machine::Mounted::Mounted(Mounted &&o) noexcept : m_(o.m_), target_(std::move(o.target_)), tree_(std::move(o.tree_))
{
    o.m_ = nullptr;
}

Machine::Mounted::~Mounted()
{
    if (!m_) return;
    tree_ = Tree();
    try {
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
}

Process Machine::start(const Command &cmd)
{
    if (cmd.program.empty() || cmd.program[0] != '/')
        throw std::invalid_argument("a program is started by its absolute path");
    std::vector<std::string> argv = {cmd.argv0.value_or(cmd.program)};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    std::vector<std::string> env = {"PATH=/sbin:/bin:/usr/sbin:/usr/bin"};
    std::string preload;
    auto add = [&](bool wanted, const char *lib) {
        std::string path = std::string(detail::kPreloadDir) + "/" + lib;
        if (!wanted || !root().exists(path)) return;
        preload += (preload.empty() ? "" : ":") + path;
    };
    add(cmd.fakeClock, detail::kClockLib);
    add(cmd.biosStandIn, detail::kBiosLib);
    add(cmd.biosStandIn, detail::kMtdLib);
    for (const auto &path : cmd.preload) preload += (preload.empty() ? "" : ":") + path;
    if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
#ifdef SIM_SANITIZED
    // Sanitizer runtimes refuse to start behind a preloaded library otherwise.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    env.push_back("UBSAN_OPTIONS=print_stacktrace=1");
#endif
    env.insert(env.end(), cmd.env.begin(), cmd.env.end());

    Fd in = memFile("stdin");
    if (!cmd.input.empty() && (write(in.get(), cmd.input.data(), cmd.input.size()) !=
                                   static_cast<ssize_t>(cmd.input.size()) ||
                               lseek(in.get(), 0, SEEK_SET) != 0))
        sysFail("cannot write the standard input");
    Fd out = cmd.passOutput ? Fd(dup(1)) : memFile("stdout");
    Fd err = cmd.passOutput ? Fd(dup(2)) : memFile("stderr");

    wire::Message req(wire::Op::Spawn);
    req.num[0] = static_cast<int64_t>(argv.size());
    req.num[1] = static_cast<int64_t>(env.size());
    req.str.push_back(cmd.program);
    req.str.insert(req.str.end(), argv.begin(), argv.end());
    req.str.insert(req.str.end(), env.begin(), env.end());
    req.str.push_back(cmd.cwd);
    req.fds = {in.get(), out.get(), err.get()};
    wire::Message rep = impl_->call(req);
    if (rep.num[0] < 0) sysFail("cannot start " + cmd.program + " in the machine", static_cast<int>(rep.num[1]));

    Process p;
    p.machine_ = this;
    p.pid_ = static_cast<pid_t>(rep.num[0]);
    p.limit_ = cmd.timeLimit;
    if (!cmd.passOutput) {
        p.out_ = std::move(out);
        p.err_ = std::move(err);
    }
    return p;
}

RunResult Machine::sh(const std::string &script, std::chrono::milliseconds limit)
{
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", script};
    c.timeLimit = limit;
    return run(c);
}

Process::Process(Process &&o) noexcept
    : machine_(o.machine_), pid_(o.pid_), limit_(o.limit_), out_(std::move(o.out_)), err_(std::move(o.err_)),
      reaped_(o.reaped_), result_(std::move(o.result_))
{
    o.machine_ = nullptr;
    o.pid_ = -1;
}

Process &Process::operator=(Process &&o) noexcept
{
    if (this != &o) {
        finish();
        machine_ = std::exchange(o.machine_, nullptr);
        pid_ = std::exchange(o.pid_, -1);
        limit_ = o.limit_;
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        reaped_ = o.reaped_;
        result_ = std::move(o.result_);
    }
    return *this;
}

Process::~Process() { finish(); }

void Process::finish() noexcept
{
    if (!machine_ || pid_ <= 0 || reaped_) return;
    try {
        kill(SIGKILL);
        wait(10s);
    } catch (...) {
        // The machine is gone, and the program with it.
    }
}

bool Process::running()
{
    if (reaped_) return false;
    auto &m = *machine_->impl_;
    while (m.pump(0ms)) {
    }
    return !m.exits.count(pid_);
}

void Process::kill(int sig, bool group)
{
    if (reaped_) return;
    wire::Message req(wire::Op::Kill);
    req.num[0] = pid_;
    req.num[1] = sig;
    req.num[2] = group ? 1 : 0;
    machine_->impl_->call(req);  // a program that just ended is no failure
}

std::string Process::out() const { return out_ ? readFrom(out_.get(), 0) : result_.out; }

RunResult Process::wait(std::optional<std::chrono::milliseconds> limit)
{
    if (reaped_) return result_;
    auto &m = *machine_->impl_;
    auto deadline = Clock::now() + limit.value_or(limit_);
    bool timedOut = false;
    while (!m.exits.count(pid_)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            if (timedOut) throw std::runtime_error("program " + std::to_string(pid_) + " cannot be killed");
            timedOut = true;
            kill(SIGKILL, true);
            deadline = Clock::now() + 10s;
            continue;
        }
        m.pump(std::min(left, std::chrono::milliseconds(1000)));
    }
    result_.status = m.exits[pid_];
    m.exits.erase(pid_);
    result_.timedOut = timedOut;
    if (out_) result_.out = readFrom(out_.get(), 0);
    if (err_) result_.err = readFrom(err_.get(), 0);
    out_.reset();
    err_.reset();
    reaped_ = true;
    return result_;
}

std::vector<LogRecord> Machine::syslog()
{
    impl_->sync();
    std::string data = readFrom(impl_->syslogRec.get(), impl_->syslogOffset);
    size_t at = 0;
    while (at + 4 <= data.size()) {
        uint32_t len;
        memcpy(&len, data.data() + at, sizeof len);
        if (at + 4 + len > data.size()) break;
        impl_->logs.push_back(parseSyslogDatagram(data.substr(at + 4, len)));
        at += 4 + len;
    }
    impl_->syslogOffset += static_cast<off_t>(at);
    return impl_->logs;
}

std::vector<std::string> Machine::logMessages()
{
    std::vector<std::string> out;
    for (const auto &r : syslog()) out.push_back(r.message());
    return out;
}

bool Machine::logged(int priority, const std::string &message)
{
    for (const auto &r : syslog()) {
        bool prio = (priority & LOG_FACMASK) ? r.priority == priority : r.level() == priority;
        if (prio && r.message() == message) return true;
    }
    return false;
}

void Machine::clearSyslog()
{
    syslog();
    impl_->logs.clear();
}

std::string Machine::installFlagWrites()
{
    impl_->sync();
    return readFrom(impl_->flagRec.get(), 0);
}

std::string Machine::uartBytes()
{
    impl_->sync();
    return readFrom(impl_->uartRec.get(), 0);
}

struct termios Machine::uartSettings()
{
    Fd fd = root().open("/dev/ttyS1", O_RDONLY | O_NOCTTY | O_NONBLOCK);
    struct termios t;
    if (tcgetattr(fd.get(), &t) != 0) sysFail("tcgetattr on the machine's /dev/ttyS1");
    return t;
}

std::vector<SleepRecord> Machine::sleeps()
{
    std::vector<SleepRecord> out;
    if (!root().exists(detail::kClockLog)) return out;
    std::istringstream in(root().read(detail::kClockLog));
    SleepRecord r;
    while (in >> r.pid >> r.function >> r.nanoseconds) out.push_back(r);
    return out;
}

std::vector<BiosRequest> Machine::biosRequests()
{
    std::vector<BiosRequest> out;
    if (!root().exists(detail::kBiosLog)) return out;
    std::istringstream in(root().read(detail::kBiosLog));
    std::string request, bytes;
    BiosRequest r;
    while (in >> r.pid >> request >> bytes) {
        r.request = std::stoul(request, nullptr, 16);
        r.bytes = bytes == "-" ? "" : unhex(bytes);
        out.push_back(r);
    }
    return out;
}

void Machine::setBiosAnswer(unsigned long request, int result, int error, const std::string &bytes)
{
    char head[64];
    snprintf(head, sizeof head, "%lx %d %d ", request, result, error);
    impl_->biosAnswers[request] = head + (bytes.empty() ? std::string("-") : hex(bytes));
    std::string text;
    for (const auto &[req, line] : impl_->biosAnswers) text += line + "\n";
    root().write(detail::kBiosAnswers, text);
}

std::optional<SemState> Machine::semaphore(key_t key)
{
    wire::Message req(wire::Op::SemInfo);
    req.num[0] = key;
    wire::Message rep = impl_->call(req);
    if (rep.num[0] != 1) return std::nullopt;
    return SemState{static_cast<int>(rep.num[1]), static_cast<int>(rep.num[2]), static_cast<pid_t>(rep.num[3])};
}

SemHolder Machine::semaphoreHolder(key_t key, bool create)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) sysFail("pipe");
    Fd readEnd(fds[0]), writeEnd(fds[1]);
    wire::Message req(wire::Op::SemHold);
    req.num[0] = key;
    req.num[1] = create ? 1 : 0;
    req.fds = {writeEnd.get()};
    wire::Message rep = impl_->call(req);
    if (rep.num[0] < 0) sysFail("cannot start a semaphore holder", static_cast<int>(rep.num[1]));
    Process p;
    p.machine_ = this;
    p.pid_ = static_cast<pid_t>(rep.num[0]);
    p.limit_ = 10s;
    return SemHolder(std::move(p), std::move(readEnd));
}

SemHolder Machine::holdSemaphore(key_t key, bool create)
{
    SemHolder h = semaphoreHolder(key, create);
    if (!h.waitHeld()) throw std::runtime_error("the semaphore holder did not get the semaphore");
    return h;
}

bool SemHolder::waitHeld(std::chrono::milliseconds limit)
{
    auto deadline = Clock::now() + limit;
    std::string got;
    while (!held_ && pipe_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        struct pollfd p = {pipe_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[64];
        ssize_t n = read(pipe_.get(), buf, sizeof buf);
        if (n <= 0) break;  // the holder ended without the semaphore
        got.append(buf, static_cast<size_t>(n));
        if (got.find("held\n") != std::string::npos) held_ = true;
        if (got.find("error\n") != std::string::npos) break;
    }
    return held_;
}

void SemHolder::release()
{
    proc_.kill(SIGKILL);
    proc_.wait(10s);
    held_ = false;
}

}  // namespace hvxsim
