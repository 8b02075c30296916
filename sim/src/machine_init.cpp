// The machine's side: a holder that enters private mount, IPC, PID and UTS
// namespaces, and the init (PID 1 there) that builds the root, serves the
// test's requests, records what the devices receive and reaps everything.
// When the init ends, the kernel kills every process of the machine and the
// namespaces go, with their mounts.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine_impl.h"
#include "wire.h"

namespace hvxsim::detail {

// Sorts the descriptors to keep, dropping any at 2 or below, then closes each gap between them and
// finally everything above the last. Example: keep {9, 5, 1} becomes {5, 9}, so 3–4, 6–8 and 10 up
// are closed. 0, 1 and 2 always stay open. A duplicate is harmless: the second 5 finds from
// already at 6 and closes nothing.
void closeAllExcept(std::initializer_list<int> keep)
{
    std::vector<int> fds;
    for (int fd : keep)
        if (fd > 2) fds.push_back(fd);
    std::sort(fds.begin(), fds.end());
    unsigned from = 3;
    for (int fd : fds) {
        // Adjacent descriptors leave no gap. When fd equals from, there is no range to close.
        if (static_cast<unsigned>(fd) > from) syscall(SYS_close_range, from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    // ~0u as the upper bound reaches every descriptor number the process could hold.
    syscall(SYS_close_range, from, ~0u, 0);
}

namespace {

// What the child of a spawn does up to its exec, prepared by the init: the
// child runs in the init's memory (see cloneChild), so it allocates nothing,
// makes raw system calls only and is not instrumented.
struct SpawnPlan {
    // The signal mask from before the init blocked SIGCHLD, so programs do not start with SIGCHLD
    // blocked.
    sigset_t mask;
    // These descriptors stay the init's. spawn closes its copies once the clone returns.
    int fds[3];  // onto 0, 1, 2; -1: closed
    // The write end of a close-on-exec pipe. A successful exec closes it unwritten, so the init's
    // read sees end of file rather than an errno.
    int errFd;   // on 3 until the exec: the errno of a failed step
    const char *root, *cwd, *program;
    char *const *argv, *const *envp;
};

// Each source is first copied to 1000 or above so that a dup2 onto 0–2 cannot overwrite another
// source. Example: fds {1, 0, 2} would otherwise lose the original 0 before it is copied to 1. The
// error descriptor then goes to 999 or above and finally onto 3, and everything else is closed.
// Only 0–3 remain at the exec, and 3 closes there. Sanitizers are off because the child runs on
// the init's memory and stack.
__attribute__((no_sanitize("address", "undefined"))) int spawnChild(void *arg)
{
    const SpawnPlan *p = static_cast<const SpawnPlan *>(arg);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &p->mask, nullptr, _NSIG / 8);
    syscall(SYS_setpgid, 0, 0);
    // Above every descriptor the init may hold, then onto 0, 1, 2.
    long hi[3];
    // A failed copy yields -1, so that slot is closed rather than left as the init's descriptor.
    for (int i = 0; i < 3; ++i) hi[i] = p->fds[i] >= 0 ? syscall(SYS_fcntl, p->fds[i], F_DUPFD_CLOEXEC, 1000) : -1;
    for (int i = 0; i < 3; ++i) {
        if (hi[i] >= 0)
            syscall(SYS_dup2, hi[i], i);
        else
            syscall(SYS_close, i);
    }
    long keep = syscall(SYS_fcntl, p->errFd, F_DUPFD_CLOEXEC, 999);
    // keep is at least 999, so these two ranges close everything from 3 up except keep, including
    // the high copies made above.
    syscall(SYS_close_range, 3u, static_cast<unsigned>(keep) - 1, 0);
    syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, ~0u, 0);
    syscall(SYS_dup3, keep, 3, O_CLOEXEC);
    // keep itself lies at 4 or above, so this also drops the copy left after moving it onto 3.
    syscall(SYS_close_range, 4u, ~0u, 0);
    // rootDir is a host path: the child shares the init's mount namespace and must chroot into the
    // machine's root before its cwd means anything.
    long rc = syscall(SYS_chroot, p->root);
    if (rc == 0) rc = syscall(SYS_chdir, p->cwd);
    if (rc == 0) {
        syscall(SYS_umask, 022);
        rc = syscall(SYS_execve, p->program, p->argv, p->envp);
    }
    // The syscall() wrapper stores a failing call's error in errno. That is the chroot, chdir or
    // execve failure reported here.
    int e = errno;
    syscall(SYS_write, 3, &e, sizeof e);
    // Without CLONE_THREAD the child is its own thread group, so exit_group ends only it. 127
    // marks a failed start.
    syscall(SYS_exit_group, 127);
    return 127;
}

// Starts fn(arg) in a child that shares the init's memory, on a stack of
// its own, until it execs or ends; the init waits meanwhile. The init is a
// fork of the test process and as large: a fork for every command would
// copy its page tables each time, and drop them again at the exec.
pid_t cloneChild(int (*fn)(void *), void *arg)
{
    // The 64 KiB stack is mapped once and reused. CLONE_VFORK suspends the init until the child
    // execs or exits, so two children never run on it at once.
    constexpr size_t kStack = 64 << 10;
    static void *stack = MAP_FAILED;
    if (stack == MAP_FAILED) {
        stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack == MAP_FAILED) return -1;
    }
    // The top of the mapping is passed because the stack grows downward. SIGCHLD as the exit
    // signal lets the signalfd and reap see these children like forked ones.
    return clone(fn, static_cast<char *>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
}

// Uses errno as it stands at the call. A caller that makes other calls in between must restore
// errno first, as makeDev does around its chdir.
[[noreturn]] void sysFail(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

// semctl's SETVAL takes this union as its fourth argument, and the C library leaves the caller to
// declare it.
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// setup builds the machine's root once. serve then multiplexes the control channel, child exits
// and the three recorded devices until the test's end closes.
class Init {
public:
    explicit Init(const InitConfig &c) : cfg_(c), ctl_(c.ctl) {}
    void setup();
    [[noreturn]] void serve();

private:
    // A machine path resolved inside the root; the descriptor is O_PATH.
    Fd resolve(const std::string &path, bool follow = true) const;
    // Lets path-based calls such as mount and open act on the very object resolve found, through
    // its /proc link, instead of walking a host path again.
    static std::string fdPath(const Fd &fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }
    void mountAt(const std::string &source, const std::string &machinePath, const char *type, unsigned long flags,
                 const std::string &data);
    void makeDev();
    void makeProc();
    void makeSbin();
    void makeUart();
    void placeStandIns();
    void copyHostFile(const std::string &host, const std::string &machinePath, mode_t mode);

    void handle(wire::Message &req);
    wire::Message spawn(wire::Message &req);
    wire::Message semHold(wire::Message &req);
    wire::Message attachLoop(wire::Message &req);
    wire::Message detachLoop(const wire::Message &req);
    wire::Message mountNode(const wire::Message &req);
    wire::Message mountRequest(wire::Message &req, bool hostTarget);
    wire::Message semInfo(const wire::Message &req);
    void reap();
    void drain();
    [[noreturn]] void shutdown(int code);
    void reply(wire::Message msg);
    // The child's side of a spawn: only async-signal-safe work after fork.
    void enterChild(int in, int out, int err, int keep);

    // A copy of the test's configuration. Its record descriptors are written by drain, and ctl is
    // also owned by ctl_.
    InitConfig cfg_;
    Fd ctl_;
    Fd root_;
    Tree tree_;
    Fd logSock_, flagFifo_, ptyMaster_, ptySlave_, sigFd_;
    sigset_t oldMask_{};
    // Pids of programs the test started. Only these may be killed on request, and only their exits
    // are reported.
    std::map<pid_t, bool> tracked_;
    struct Loop {
        std::string node;
        Fd fd;  // held, so auto-clear waits for the init to let go
    };
    std::vector<Loop> loops_;
};

// With follow false, a symlink as the last component is opened itself rather than its target.
Fd Init::resolve(const std::string &path, bool follow) const
{
    return tree_.open(path, O_PATH | (follow ? 0 : O_NOFOLLOW));
}

// Creates the mount point first. A null type only shapes the error text ("bind"), and empty data
// is passed as null.
void Init::mountAt(const std::string &source, const std::string &machinePath, const char *type, unsigned long flags,
                   const std::string &data)
{
    tree_.mkdirs(machinePath);
    Fd target = resolve(machinePath);
    if (mount(source.c_str(), fdPath(target).c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        sysFail("cannot mount " + std::string(type ? type : "bind") + " on " + machinePath);
}

// The whole file is read into memory before writing. The old entry is removed first because /sbin
// entries are links into the read-only /usr, and writing through one would aim at the host's tool.
void Init::copyHostFile(const std::string &host, const std::string &machinePath, mode_t mode)
{
    Fd in(open(host.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) sysFail("cannot open " + host);
    std::string content;
    char buf[65536];
    ssize_t n;
    while ((n = read(in.get(), buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
    // n is 0 at end of file and negative only on a read error.
    if (n < 0) sysFail("cannot read " + host);
    tree_.remove(machinePath);
    tree_.write(machinePath, content, mode);
}

// Lists the host's /usr/sbin at setup and links each entry by absolute path. Those paths resolve
// inside the root because /usr is bound there. Names starting with '.' are skipped, which covers
// "." and "..".
void Init::makeSbin()
{
    // A real directory, so stand-ins can replace single tools in it.
    tree_.mkdirs("/sbin");
    DIR *dir = opendir("/usr/sbin");
    if (!dir) sysFail("cannot list /usr/sbin");
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        tree_.symlink(std::string("/usr/sbin/") + e->d_name, std::string("/sbin/") + e->d_name);
    }
    closedir(dir);
}

// The order matters: the tmpfs comes first, then the nodes and links, devpts, shm and the syslog
// socket. makeUart comes last because it opens the devpts instance mounted here.
void Init::makeDev()
{
    mountAt("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755,size=4m");
    Fd dev = resolve("/dev");
    struct Node {
        const char *name;
        unsigned major, minor;
    } nodes[] = {{"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
    for (const auto &n : nodes) {
        if (mknodat(dev.get(), n.name, S_IFCHR | 0666, makedev(n.major, n.minor)) != 0)
            sysFail(std::string("cannot make /dev/") + n.name);
        // mknodat applies the init's umask, so the mode is set again to get exactly 0666.
        if (fchmodat(dev.get(), n.name, 0666, 0) != 0) sysFail("cannot chmod device node");
    }
    tree_.symlink("/proc/self/fd", "/dev/fd");
    tree_.symlink("/proc/self/fd/0", "/dev/stdin");
    tree_.symlink("/proc/self/fd/1", "/dev/stdout");
    tree_.symlink("/proc/self/fd/2", "/dev/stderr");
    // Relative, so /dev/ptmx opens the machine's own devpts instance and not the host's.
    tree_.symlink("pts/ptmx", "/dev/ptmx");
    // A devpts instance of the machine's own: its ptys are invisible to the host.
    mountAt("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620");
    mountAt("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=16m");

    // Non-blocking so drain can read datagrams until the queue is empty.
    logSock_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!logSock_) sysFail("cannot create the syslog socket");
    // Bound relative to /dev, so the host path's length does not matter.
    Fd devDir(openat(root_.get(), "dev", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!devDir || fchdir(devDir.get()) != 0) sysFail("cannot enter /dev");
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "log");
    int rc = bind(logSock_.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    // chdir could overwrite errno, so bind's error is kept and restored for sysFail.
    int saved = errno;
    if (chdir("/") != 0) sysFail("cannot leave /dev");
    errno = saved;
    if (rc != 0) sysFail("cannot bind /dev/log");
    int big = 4 << 20;
    // Raising the buffer past the system limit needs privilege. The result is ignored, so a
    // failure leaves the default size.
    setsockopt(logSock_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    if (fchmodat(devDir.get(), "log", 0666, 0) != 0) sysFail("cannot chmod /dev/log");

    // An empty regular file the program can open. What it sends is recorded elsewhere.
    if (cfg_.options.biosDevice) tree_.write("/dev/kovabios", "", 0600);
    if (cfg_.options.uart) makeUart();
}

// The pty is unlocked and its slave is opened through a resolved path. The slave is switched to
// raw mode and bind-mounted over an empty file at /dev/ttyS1. A program writing to ttyS1 thus
// feeds the master, which drain copies to uartRecord.
void Init::makeUart()
{
    Fd ptmx = resolve("/dev/pts/ptmx");
    ptyMaster_.reset(open(fdPath(ptmx).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!ptyMaster_) sysFail("cannot open the machine's ptmx");
    int unlock = 0, number = -1;
    if (ioctl(ptyMaster_.get(), TIOCSPTLCK, &unlock) != 0 || ioctl(ptyMaster_.get(), TIOCGPTN, &number) != 0)
        sysFail("cannot set up the pty");
    std::string slave = "/dev/pts/" + std::to_string(number);
    Fd slavePath = resolve(slave);
    // Held open all along, so the settings a program makes outlive its close.
    ptySlave_.reset(open(fdPath(slavePath).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!ptySlave_) sysFail("cannot open " + slave);
    struct termios t;
    if (tcgetattr(ptySlave_.get(), &t) == 0) {
        cfmakeraw(&t);  // the bytes a program writes arrive as written
        tcsetattr(ptySlave_.get(), TCSANOW, &t);
    }
    // A bind of a single file needs an existing file as its mount point.
    tree_.write("/dev/ttyS1", "", 0600);
    Fd target = resolve("/dev/ttyS1");
    if (mount(fdPath(slavePath).c_str(), fdPath(target).c_str(), nullptr, MS_BIND, nullptr) != 0)
        sysFail("cannot bind the pty on /dev/ttyS1");
}

// A tmpfs over /proc/sys/kernel hides the kernel's own entries there so the hardware files can be
// plain files holding the option strings as given.
void Init::makeProc()
{
    mountAt("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
    mountAt("tmpfs", "/proc/sys/kernel", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555,size=1m");
    tree_.write("/proc/sys/kernel/kova_hw_version", cfg_.options.hwVersion, 0444);
    tree_.write("/proc/sys/kernel/kova_hw_revision", cfg_.options.hwRevision, 0444);
    if (cfg_.options.installFlag) {
        // A fifo the init keeps reading: every write the program makes is
        // recorded in order, which a regular file could not show.
        tree_.mkfifo("/proc/sys/kernel/kova_install_flag", 0644);
        Fd fifo = resolve("/proc/sys/kernel/kova_install_flag");
        // Opened read-write so the open does not wait for a writer. The fifo also never reports
        // end of file when a program closes its write end.
        flagFifo_.reset(open(fdPath(fifo).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!flagFifo_) sysFail("cannot open the install flag fifo");
    }
}

// Must run after makeSbin, since it replaces /sbin entries, and after /usr is bound, since cksum
// is bound over a file there. Each host file is placed only when its path is set.
void Init::placeStandIns()
{
    tree_.mkdirs(kPreloadDir);
    if (!cfg_.clockLib.empty()) copyHostFile(cfg_.clockLib, std::string(kPreloadDir) + "/" + kClockLib, 0755);
    if (!cfg_.biosLib.empty()) copyHostFile(cfg_.biosLib, std::string(kPreloadDir) + "/" + kBiosLib, 0755);
    if (!cfg_.sfdisk.empty()) copyHostFile(cfg_.sfdisk, "/sbin/sfdisk", 0755);
    if (!cfg_.mtdLib.empty()) copyHostFile(cfg_.mtdLib, std::string(kPreloadDir) + "/" + kMtdLib, 0755);
    // The host's commands must never run here: without the stand-in the
    // links are removed.
    for (const char *tool : {"/sbin/reboot", "/sbin/halt", "/sbin/poweroff"}) {
        tree_.remove(tool);
        if (!cfg_.power.empty()) copyHostFile(cfg_.power, tool, 0755);
    }
    if (!cfg_.cksum.empty()) {
        // /usr is the host's, read-only: the stand-in is bound over the tool.
        Fd target = resolve("/usr/bin/cksum");
        if (mount(cfg_.cksum.c_str(), fdPath(target).c_str(), nullptr, MS_BIND, nullptr) != 0)
            sysFail("cannot bind the cksum stand-in");
    }
}

// Mounts are made private first so nothing mounted later propagates back to the host. The root is
// a tmpfs on rootDir. root_ is kept as an O_PATH descriptor, and tree_ works on its own duplicate.
void Init::setup()
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) sysFail("cannot make mounts private");
    // The length counts the name's six characters, with no terminator.
    sethostname("hvxnas", 6);
    if (mount("tmpfs", cfg_.rootDir.c_str(), "tmpfs", 0, "mode=0755,size=1g") != 0) sysFail("cannot mount the root");
    root_.reset(open(cfg_.rootDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root_) sysFail("cannot open the root");
    tree_ = Tree(Fd(dup(root_.get())));

    mountAt("/usr", "/usr", nullptr, MS_BIND | MS_REC, "");
    // A bind ignores MS_RDONLY on its first mount, so read-only needs this second remount of the
    // same target.
    mountAt("", "/usr", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "");
    tree_.symlink("usr/bin", "/bin");
    tree_.symlink("usr/lib", "/lib");
    if (access("/usr/lib64", F_OK) == 0) tree_.symlink("usr/lib64", "/lib64");
    makeSbin();
    for (const char *d : {"/etc", "/etc.defaults", "/var/log", "/var/run", "/root", "/mnt", kSimDir})
        tree_.mkdirs(d);
    // The size comes from options.tmpBytes and is passed to tmpfs in bytes.
    mountAt("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV,
            "mode=1777,size=" + std::to_string(cfg_.options.tmpBytes));
    if (cfg_.options.installed) tree_.mkdirs("/initrd");
    makeProc();
    makeDev();
    placeStandIns();

    // SIGCHLD is blocked before any child exists, so no exit is lost. Pending exits show up on the
    // signalfd, which serve polls beside the channel. oldMask_ keeps the mask that children get
    // back.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &oldMask_);
    sigFd_.reset(signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!sigFd_) sysFail("cannot create a signalfd");
}

// Every answer goes out as Reply. A failed send means the test's end is gone, so the machine is
// ended.
void Init::reply(wire::Message msg)
{
    msg.op = wire::Op::Reply;
    if (!wire::send(ctl_.get(), msg)) shutdown(1);
}

// The same descriptor scheme as spawnChild, with library calls. With keep -1, closeAllExcept({-1})
// keeps nothing and closes everything from 3 up. Otherwise keep moves to 999 or above, then onto
// 3, and its high copy is closed.
void Init::enterChild(int in, int out, int err, int keep)
{
    sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    setpgid(0, 0);
    // Above every descriptor the init may hold, then onto 0, 1, 2.
    int hi[3] = {in, out, err};
    for (int i = 0; i < 3; ++i)
        if (hi[i] >= 0) hi[i] = fcntl(hi[i], F_DUPFD_CLOEXEC, 1000);
    for (int i = 0; i < 3; ++i) {
        if (hi[i] >= 0)
            dup2(hi[i], i);
        else
            close(i);
    }
    if (keep >= 0) keep = fcntl(keep, F_DUPFD_CLOEXEC, 999);
    closeAllExcept({keep});
    if (keep >= 0) {
        dup3(keep, 3, O_CLOEXEC);
        closeAllExcept({3});
    }
}

// The request carries the program, argc arguments, envc variables and the cwd as strings. num[0]
// is argc, num[1] is envc, and there are exactly three descriptors. Example: argc 2 and envc 1
// need 5 strings: program, arg0, arg1, env0, cwd. The reply holds the pid in num[0], or -1 with
// errno in num[1].
wire::Message Init::spawn(wire::Message &req)
{
    wire::Message rep;
    size_t argc = static_cast<size_t>(req.num[0]), envc = static_cast<size_t>(req.num[1]);
    if (req.str.size() != argc + envc + 2 || argc < 1 || req.fds.size() != 3) {
        rep.num[0] = -1;
        rep.num[1] = EINVAL;
        return rep;
    }
    std::vector<char *> argv, envp;
    // The pointers aim into req.str. That is enough because the vfork-style clone returns only
    // after the exec has copied them.
    for (size_t i = 0; i < argc; ++i) argv.push_back(req.str[1 + i].data());
    for (size_t i = 0; i < envc; ++i) envp.push_back(req.str[1 + argc + i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string &program = req.str[0];
    const std::string &cwd = req.str[1 + argc + envc];

    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        rep.num[0] = -1;
        rep.num[1] = errno;
        return rep;
    }
    SpawnPlan plan{oldMask_, {req.fds[0], req.fds[1], req.fds[2]}, errPipe[1], cfg_.rootDir.c_str(), cwd.c_str(),
                   program.c_str(), argv.data(), envp.data()};
    pid_t pid = cloneChild(spawnChild, &plan);
    // The write end is closed here so that only the child's copy keeps the pipe open. The read
    // below then ends at the exec.
    close(errPipe[1]);
    // The request's descriptors are closed here and cleared so handle does not close them a second
    // time.
    for (int fd : req.fds)
        if (fd >= 0) close(fd);
    req.fds.clear();
    if (pid < 0) {
        rep.num[0] = -1;
        rep.num[1] = errno;
        close(errPipe[0]);
        return rep;
    }
    int e = 0;
    ssize_t n;
    do {
        n = read(errPipe[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    close(errPipe[0]);
    // A full errno means the start failed. The child is waited on here and never tracked, so no
    // Exit event follows. Its SIGCHLD stays pending, which reap's WNOHANG loop tolerates.
    if (n == sizeof e) {
        waitpid(pid, nullptr, 0);
        rep.num[0] = -1;
        rep.num[1] = e;
        return rep;
    }
    // Tracked only after a successful exec, so Exit events concern programs that actually ran.
    tracked_[pid] = true;
    rep.num[0] = pid;
    return rep;
}

// A forked child takes one unit of the SysV semaphore at num[0] with SEM_UNDO, so the kernel
// returns the unit when the child dies. It writes "held" or "error" to the given descriptor and
// then sleeps until killed. num[1] allows creating the semaphore. The child is tracked, so the
// test can kill it and hear its exit.
wire::Message Init::semHold(wire::Message &req)
{
    wire::Message rep;
    key_t key = static_cast<key_t>(req.num[0]);
    bool create = req.num[1] != 0;
    int out = req.fds.empty() ? -1 : req.fds[0];
    pid_t pid = fork();
    if (pid == 0) {
        enterChild(-1, out, 2, -1);
        auto say = [](const char *text) {
            ssize_t w = write(1, text, strlen(text));
            (void)w;
        };
        int id = semget(key, 1, 0666);
        // IPC_EXCL lets only one creator set the value. If another process created the semaphore
        // in between (EEXIST), the existing one is opened instead.
        if (id < 0 && errno == ENOENT && create) {
            // Made the way the boot lock makes it: free, value 1.
            id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
            union semun arg;
            arg.val = 1;
            if (id >= 0 && semctl(id, 0, SETVAL, arg) != 0) id = -1;
            if (id < 0 && errno == EEXIST) id = semget(key, 1, 0666);
        }
        if (id < 0) {
            say("error\n");
            _exit(1);
        }
        // The semop blocks while the value is 0. Interrupts are retried, and any other error ends
        // the child with status 1.
        struct sembuf op = {0, -1, SEM_UNDO};
        while (semop(id, &op, 1) != 0)
            if (errno != EINTR) {
                say("error\n");
                _exit(1);
            }
        say("held\n");
        for (;;) pause();
    }
    for (int fd : req.fds) close(fd);
    req.fds.clear();
    rep.num[0] = pid < 0 ? -1 : pid;
    rep.num[1] = pid < 0 ? errno : 0;
    if (pid > 0) tracked_[pid] = true;
    return rep;
}

// With nsems 0 and no flags, semget only looks the key up. On success num[0] is 1, followed by the
// value, the waiter count and the last operator's pid. A failing semctl puts -1 in its slot.
wire::Message Init::semInfo(const wire::Message &req)
{
    wire::Message rep;
    int id = semget(static_cast<key_t>(req.num[0]), 0, 0);
    if (id < 0) {
        rep.num[1] = errno;
        return rep;
    }
    rep.num[0] = 1;
    rep.num[1] = semctl(id, 0, GETVAL);
    rep.num[2] = semctl(id, 0, GETNCNT);
    rep.num[3] = semctl(id, 0, GETPID);
    return rep;
}

// Attaches the test's backing file as a loop device and makes its block node at the machine path
// str[0]. num[0] is the offset, num[1] the size limit (0 to the end) and num[2] read-only. The
// reply carries the loop number in num[0] and the device number in num[2]. The init keeps the
// device open in loops_. backing is closed on return because LOOP_CONFIGURE takes its own
// reference to the file.
wire::Message Init::attachLoop(wire::Message &req)
{
    wire::Message rep;
    rep.num[0] = -1;
    if (req.fds.size() != 1 || req.str.size() != 1) {
        rep.num[1] = EINVAL;
        return rep;
    }
    Fd backing(req.fds[0]);
    req.fds.clear();
    const std::string &node = req.str[0];
    try {
        // Examples: "/dev/sdb" gives dir "/dev" and name "sdb". "/sdb" gives an empty dir, treated
        // as "/". "sdb" gives "/" and "sdb", since npos + 1 wraps to 0.
        size_t slash = node.rfind('/');
        std::string dirPath = slash == std::string::npos ? "/" : node.substr(0, slash);
        std::string name = node.substr(slash + 1);
        tree_.mkdirs(dirPath.empty() ? "/" : dirPath);
        Fd dirPathFd = resolve(dirPath.empty() ? "/" : dirPath);
        Fd dir(open(fdPath(dirPathFd).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) sysFail("cannot open " + dirPath);
        Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
        if (!control) sysFail("cannot open /dev/loop-control");
        // Another machine may take the same free device first: try again.
        for (int attempt = 0; attempt < 64; ++attempt) {
            int n = ioctl(control.get(), LOOP_CTL_GET_FREE);
            if (n < 0) sysFail("no free loop device");
            std::string devFile = "/sys/devices/virtual/block/loop" + std::to_string(n) + "/dev";
            unsigned maj = 7, min = static_cast<unsigned>(n);
            // The host's sysfs, read by the init outside the root. The fallback uses the loop
            // major 7 with minor n, and sysfs corrects it when minors are numbered otherwise.
            if (FILE *f = fopen(devFile.c_str(), "re")) {
                if (fscanf(f, "%u:%u", &maj, &min) != 2) maj = 7, min = static_cast<unsigned>(n);
                fclose(f);
            }
            // Any earlier node at that name is removed so mknodat does not fail with EEXIST. A
            // missing file is fine.
            unlinkat(dir.get(), name.c_str(), 0);
            if (mknodat(dir.get(), name.c_str(), S_IFBLK | 0660, makedev(maj, min)) != 0)
                sysFail("cannot make " + node);
            Fd dev(openat(dir.get(), name.c_str(), O_RDWR | O_CLOEXEC));
            if (!dev) sysFail("cannot open " + node);
            struct loop_config lc = {};
            lc.fd = static_cast<__u32>(backing.get());
            lc.info.lo_offset = static_cast<__u64>(req.num[0]);
            lc.info.lo_sizelimit = static_cast<__u64>(req.num[1]);
            // Detached by the kernel once nothing holds it, whatever happens here.
            lc.info.lo_flags = LO_FLAGS_AUTOCLEAR | (req.num[2] ? LO_FLAGS_READ_ONLY : 0);
            if (ioctl(dev.get(), LOOP_CONFIGURE, &lc) == 0) {
                loops_.push_back({node, std::move(dev)});
                rep.num[0] = n;
                rep.num[2] = static_cast<int64_t>(makedev(maj, min));
                return rep;
            }
            // EBUSY means the device was taken since LOOP_CTL_GET_FREE. The next round asks for
            // another one and remakes the node.
            if (errno != EBUSY) sysFail("cannot configure loop" + std::to_string(n));
        }
        errno = EBUSY;
        sysFail("no loop device could be taken");
    } catch (const std::runtime_error &e) {
        // The reply carries errno, or EIO when it is zero, together with the message text.
        rep.num[1] = errno ? errno : EIO;
        rep.str = {e.what()};
    }
    return rep;
}

// Dropping the entry closes the init's descriptor, so autoclear can detach the device once nothing
// else holds it. The node is then removed. An unknown node yields ENOENT.
wire::Message Init::detachLoop(const wire::Message &req)
{
    wire::Message rep;
    if (req.str.size() != 1) {
        rep.num[0] = -1;
        rep.num[1] = EINVAL;
        return rep;
    }
    const std::string &node = req.str[0];
    auto it = std::find_if(loops_.begin(), loops_.end(), [&](const Loop &l) { return l.node == node; });
    if (it == loops_.end()) {
        rep.num[0] = -1;
        rep.num[1] = ENOENT;
        return rep;
    }
    loops_.erase(it);
    try {
        tree_.remove(node);
    } catch (const std::runtime_error &e) {
        rep.num[0] = -1;
        rep.num[1] = errno ? errno : EIO;
        rep.str = {e.what()};
    }
    return rep;
}

// Mounts str[0] on str[1] with type str[2], data str[3] and flags num[0], all from a forked child
// chrooted into the root. The child reports errno, or 0, through a pipe. If it dies before
// writing, the result is EIO. The child is not tracked and is waited on here.
wire::Message Init::mountNode(const wire::Message &req)
{
    wire::Message rep;
    rep.num[0] = -1;
    if (req.str.size() != 4) {
        rep.num[1] = EINVAL;
        return rep;
    }
    const std::string &node = req.str[0], &target = req.str[1], &type = req.str[2], &data = req.str[3];
    try {
        tree_.mkdirs(target);
    } catch (const std::runtime_error &e) {
        rep.num[1] = errno ? errno : EIO;
        rep.str = {e.what()};
        return rep;
    }
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0) {
        rep.num[1] = errno;
        return rep;
    }
    // A child inside the root mounts by the machine's names: its mount
    // table shows the node as a program's own mount would.
    pid_t pid = fork();
    if (pid == 0) {
        int e = 0;
        if (chroot(cfg_.rootDir.c_str()) != 0 || chdir("/") != 0 ||
            mount(node.c_str(), target.c_str(), type.c_str(), static_cast<unsigned long>(req.num[0]),
                  data.empty() ? nullptr : data.c_str()) != 0)
            e = errno;
        ssize_t w = write(result[1], &e, sizeof e);
        (void)w;
        _exit(0);
    }
    close(result[1]);
    // With a failed fork this is fork's errno. Otherwise EIO stands until the child's report
    // replaces it.
    int e = pid < 0 ? errno : EIO;
    if (pid > 0) {
        ssize_t n;
        do {
            n = read(result[0], &e, sizeof e);
        } while (n < 0 && errno == EINTR);
        if (n != sizeof e) e = EIO;
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(result[0]);
    rep.num[0] = e ? -1 : 0;
    rep.num[1] = e;
    if (e) rep.str = {"cannot mount " + node + " on " + target + ": " + strerror(e)};
    return rep;
}

// Serves Mount and MountHost. The target is a machine path, or with hostTarget a host directory. A
// host target's descriptor is returned in rep.fds, which handle closes after sending.
wire::Message Init::mountRequest(wire::Message &req, bool hostTarget)
{
    wire::Message rep;
    if (req.str.size() != 4) {
        rep.num[0] = -1;
        rep.num[1] = EINVAL;
        return rep;
    }
    const std::string &source = req.str[0], &target = req.str[1], &type = req.str[2], &data = req.str[3];
    unsigned long flags = static_cast<unsigned long>(req.num[0]);
    try {
        // A block device node is named inside the machine.
        std::string src = source;
        Fd srcFd;
        // Only absolute sources that are neither tmpfs nor binds are resolved in the root.
        // Example: "/dev/sdb1" with type ext4 becomes a /proc/self/fd path to the machine's node.
        if (!source.empty() && source[0] == '/' && type != "tmpfs" && !(flags & MS_BIND)) {
            srcFd = resolve(source);
            src = fdPath(srcFd);
        }
        if (flags & MS_BIND) src = source;  // from the host, or resolved already
        std::string tgt = target;
        Fd tgtFd;
        if (!hostTarget) {
            tree_.mkdirs(target);
            tgtFd = resolve(target);
            tgt = fdPath(tgtFd);
        }
        // A bind takes the flag only on a remount.
        unsigned long first = (flags & MS_BIND) ? flags & ~MS_RDONLY : flags;
        if (mount(src.c_str(), tgt.c_str(), type.empty() ? nullptr : type.c_str(), first,
                  data.empty() ? nullptr : data.c_str()) != 0)
            sysFail("cannot mount " + source + " on " + target);
        if ((flags & MS_BIND) && (flags & MS_RDONLY)) {
            // The descriptor taken before the mount still names the
            // directory beneath it: the remount needs the new mount itself.
            Fd mountedFd;
            std::string mounted = tgt;
            if (!hostTarget) {
                mountedFd = resolve(target);
                mounted = fdPath(mountedFd);
            }
            if (mount(nullptr, mounted.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
                sysFail("cannot make " + target + " read-only");
        }
        if (hostTarget) {
            // Opened after the mount, so the descriptor names the new mount's root rather than the
            // directory beneath it.
            int dir = open(target.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) sysFail("cannot open " + target);
            rep.fds.push_back(dir);
        }
    } catch (const std::runtime_error &e) {
        rep.num[0] = -1;
        rep.num[1] = errno ? errno : EIO;
        rep.str = {e.what()};
    }
    return rep;
}

// Each request gets exactly one Reply. Descriptors a handler did not take are closed afterwards.
// The reply's descriptors are copied before the move and closed once sent, dropping the init's
// copies.
void Init::handle(wire::Message &req)
{
    wire::Message rep;
    switch (req.op) {
    case wire::Op::Spawn:
        rep = spawn(req);
        break;
    case wire::Op::SemHold:
        rep = semHold(req);
        break;
    case wire::Op::Kill: {
        pid_t pid = static_cast<pid_t>(req.num[0]);
        int sig = static_cast<int>(req.num[1]);
        int rc = -1;
        // Preset so that an untracked pid fails with ESRCH.
        errno = ESRCH;
        // Only programs of the test's, never the init's other children.
        if (tracked_.count(pid)) {
            // spawned programs called setpgid(0, 0), so their group id equals their pid and -pid
            // reaches the whole group.
            rc = req.num[2] ? kill(-pid, sig) : kill(pid, sig);
            if (rc != 0 && req.num[2] && errno == ESRCH) rc = kill(pid, sig);  // left its group
        }
        rep.num[0] = rc;
        rep.num[1] = rc ? errno : 0;
        break;
    }
    case wire::Op::SemInfo:
        rep = semInfo(req);
        break;
    case wire::Op::Sync:
        // Writes out every record that has reached the init before the empty reply, so the test
        // reads complete records after a Sync.
        drain();
        break;
    case wire::Op::Loop:
        rep = attachLoop(req);
        break;
    case wire::Op::Detach:
        rep = detachLoop(req);
        break;
    case wire::Op::MountNode:
        rep = mountNode(req);
        break;
    case wire::Op::Mount:
        rep = mountRequest(req, false);
        break;
    case wire::Op::MountHost:
        rep = mountRequest(req, true);
        break;
    // str[0] is the source and str[1] the target. num[0] requests read-only, and num[1] marks the
    // source as a machine path. The request is rewritten as a bind Mount. source stays open until
    // mountRequest has used its /proc path.
    case wire::Op::Bind: {
        wire::Message m;
        m.str = {req.str.at(0), req.str.at(1), "", ""};
        m.num[0] = MS_BIND | (req.num[0] ? MS_RDONLY : 0);
        Fd source;
        try {
            if (req.num[1]) {
                source = resolve(req.str.at(0));
                m.str[0] = fdPath(source);
            }
            rep = mountRequest(m, false);
        } catch (const std::runtime_error &e) {
            rep.num[0] = -1;
            rep.num[1] = errno;
            rep.str = {e.what()};
        }
        break;
    }
    // num[0] holds the umount2 flags. With num[1] set, the path is used as given. Otherwise it is
    // resolved through its parent inside the root. Example: "/mnt/data" unmounts
    // "/proc/self/fd/N/data" with N for "/mnt", and UMOUNT_NOFOLLOW stops a link named data from
    // being followed.
    case wire::Op::Umount: {
        std::string target = req.str.at(0);
        int rc;
        if (req.num[1]) {
            rc = umount2(target.c_str(), static_cast<int>(req.num[0]));
        } else {
            // Through the parent: a descriptor of the mount itself would keep it busy.
            size_t slash = target.find_last_of('/');
            std::string dir = slash == std::string::npos ? "/" : target.substr(0, slash);
            std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
            try {
                Fd parent = resolve(dir.empty() ? "/" : dir);
                rc = umount2((fdPath(parent) + "/" + name).c_str(), static_cast<int>(req.num[0]) | UMOUNT_NOFOLLOW);
            } catch (const std::runtime_error &) {
                rc = -1;
            }
        }
        rep.num[0] = rc;
        rep.num[1] = rc ? errno : 0;
        break;
    }
    default:
        // Unknown operations fail with ENOSYS.
        rep.num[0] = -1;
        rep.num[1] = ENOSYS;
    }
    for (int fd : req.fds) close(fd);
    std::vector<int> out = rep.fds;
    reply(std::move(rep));
    for (int fd : out) close(fd);
}

// Each syslog datagram is written as a 4-byte length in host byte order followed by its bytes, so
// the test can split the records. Reading stops when the socket is empty or a write comes up
// short.
void Init::drain()
{
    char buf[65536];
    for (;;) {
        ssize_t n = recv(logSock_.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        uint32_t len = static_cast<uint32_t>(n);
        std::string rec(reinterpret_cast<char *>(&len), sizeof len);
        rec.append(buf, static_cast<size_t>(n));
        if (write(cfg_.syslogRecord, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) break;
    }
    // The fifo and the pty master are non-blocking, so reading ends at EAGAIN. Their bytes are
    // copied unframed. An absent descriptor is skipped.
    auto copy = [&](const Fd &from, int to) {
        if (!from) return;
        for (;;) {
            ssize_t n = read(from.get(), buf, sizeof buf);
            if (n <= 0) break;
            if (write(to, buf, static_cast<size_t>(n)) != n) break;
        }
    };
    copy(flagFifo_, cfg_.flagRecord);
    copy(ptyMaster_, cfg_.uartRecord);
}

// The signalfd is emptied first, since one pending SIGCHLD may stand for many exits. waitpid then
// runs without blocking until no exited child remains. Untracked children, including orphans
// handed to PID 1, are reaped silently. Tracked ones are reported with their raw wait status.
void Init::reap()
{
    struct signalfd_siginfo si;
    while (read(sigFd_.get(), &si, sizeof si) == sizeof si) {
    }
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        if (tracked_.erase(pid)) {
            wire::Message ev;
            ev.op = wire::Op::Exit;
            ev.num[0] = pid;
            ev.num[1] = status;
            if (!wire::send(ctl_.get(), ev)) shutdown(1);
        }
    }
}

void Init::shutdown(int code)
{
    // PID 1 of the namespace: -1 reaches every other process of the machine.
    kill(-1, SIGKILL);
    // Reaps until waitpid fails with ECHILD. Interrupts are retried.
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    // Closing the loop descriptors lets autoclear detach the devices. _exit then skips all
    // destructors.
    loops_.clear();
    _exit(code);
}

// The Ready message hands the root descriptor to the test. poll ignores absent descriptors, which
// are negative. In each round, exits are reported and records drained before a request is handled.
// An end of file or hangup on the channel ends the machine with status 0.
void Init::serve()
{
    wire::Message ready;
    ready.op = wire::Op::Ready;
    ready.fds = {root_.get()};
    if (!wire::send(ctl_.get(), ready)) shutdown(1);
    for (;;) {
        struct pollfd p[5] = {{ctl_.get(), POLLIN, 0}, {sigFd_.get(), POLLIN, 0}, {logSock_.get(), POLLIN, 0},
                              {flagFifo_.get(), POLLIN, 0}, {ptyMaster_.get(), POLLIN, 0}};
        int n = poll(p, 5, -1);
        if (n < 0 && errno != EINTR) shutdown(1);
        if (p[1].revents) reap();
        if (p[2].revents || p[3].revents || p[4].revents) drain();
        if (p[0].revents & POLLIN) {
            wire::Message req;
            if (!wire::recv(ctl_.get(), req)) shutdown(0);
            handle(req);
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            shutdown(0);
        }
    }
}

// The init dies with its holder. A setup failure is sent as a Reply with -1 and the message, in
// place of Ready.
[[noreturn]] void initMain(const InitConfig &config)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Init init(config);
    try {
        init.setup();
    } catch (const std::exception &e) {
        wire::Message msg;
        msg.op = wire::Op::Reply;
        msg.num[0] = -1;
        msg.str = {e.what()};
        wire::send(config.ctl, msg);
        _exit(1);
    }
    init.serve();
}

}  // namespace

// The parent is checked after prctl: if the test died before it, the holder has been reparented
// and quits. unshare with CLONE_NEWPID affects only later children, so the forked init becomes PID
// 1. Its pid is reported as the outer namespace sees it. The holder then drops all its
// descriptors, so its copies do not keep the channel open.
void holderMain(const InitConfig &config, pid_t testPid)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != testPid) _exit(1);
    closeAllExcept({config.ctl, config.syslogRecord, config.flagRecord, config.uartRecord});
    // No controlling terminal: the machine's /dev/tty never reaches the tester's.
    setsid();
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWUTS) != 0) {
        wire::Message msg;
        msg.op = wire::Op::Reply;
        msg.num[0] = -1;
        msg.str = {std::string("cannot enter new namespaces: ") + strerror(errno)};
        wire::send(config.ctl, msg);
        _exit(1);
    }
    pid_t init = fork();
    if (init == 0) initMain(config);
    wire::Message msg;
    msg.op = wire::Op::InitPid;
    msg.num[0] = init;
    wire::send(config.ctl, msg);
    closeAllExcept({});
    int status = 0;
    // A failed fork leaves init at -1. That is sent as the InitPid, and the holder exits with 1.
    while (init > 0 && waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(init > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace hvxsim::detail
