// The simulated NAS: a whole machine of its own for one test, in which a real
// program runs unchanged. See sim/README.md for how tests use it.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hvxsim/disk.h"
#include "hvxsim/fd.h"
#include "hvxsim/patch.h"
#include "hvxsim/records.h"
#include "hvxsim/tree.h"

namespace hvxsim {

using namespace std::chrono_literals;

struct Options {
    bool installed = true;               // "/initrd" exists
    uint64_t tmpBytes = 64ull << 20;     // size of the machine's /tmp
    std::string hwVersion = "HVXSIM\n";  // /proc/sys/kernel/kova_hw_version
    std::string hwRevision{};            // /proc/sys/kernel/kova_hw_revision
    bool installFlag = true;             // /proc/sys/kernel/kova_install_flag exists
    bool uart = true;                    // /dev/ttyS1 is a pty the test reads
    bool biosDevice = true;              // /dev/kovabios stand-in file exists
    // addVolume puts each volume on an ext4 image behind a loop device, as
    // addVolumeImage does, instead of a tmpfs: what a power cut needs.
    bool volumesOnImages = false;
    // Where the machine's host-side files go (images, mount points); default
    // $HVX_TEST_TMPDIR, else the build tree's sim-scratch.
    std::string scratchBase{};
};

// A program to start inside the machine. The environment is reduced to PATH
// (plus the stand-ins' LD_PRELOAD and, for sanitizer builds, their options)
// and whatever env adds.
struct Command {
    std::string program;                // absolute path inside the machine; argv[0]
    std::vector<std::string> args;      // argv[1...]
    std::vector<std::string> env;       // extra "NAME=value" entries
    std::string cwd = "/";
    std::chrono::milliseconds timeLimit = 60s;
    bool fakeClock = true;              // sleeps are recorded and return at once
    bool biosStandIn = true;            // ioctls on /dev/kovabios are answered
    std::optional<std::string> argv0;   // argv[0] when it differs from program
    std::string input;                  // standard input (else /dev/null)
    bool passOutput = false;            // stdout/stderr go to the caller's
    std::vector<std::string> preload;   // further machine paths for LD_PRELOAD, after the stand-ins
};

struct RunResult {
    int status = -1;  // wait status
    bool timedOut = false;
    std::string out, err;
    bool exited() const;
    int exitCode() const;  // -1 unless exited
    bool signaled() const;
    int signal() const;    // 0 unless signaled
};

class Machine;

// A program running in the machine. Valid while its machine lives.
class Process {
public:
    Process(Process &&) noexcept;
    Process &operator=(Process &&) noexcept;
    ~Process();  // kills and reaps a program still running

    pid_t pid() const { return pid_; }  // as the machine sees it
    bool running();
    // Waits up to limit (the command's limit by default); past it the
    // program's process group is killed and timedOut set.
    RunResult wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    void kill(int sig = SIGKILL, bool group = true);
    // The output so far; complete once the program ended.
    std::string out() const;

private:
    friend class Machine;
    Process() = default;
    void finish() noexcept;
    Machine *machine_ = nullptr;
    pid_t pid_ = -1;
    std::chrono::milliseconds limit_{};
    Fd out_, err_;
    bool reaped_ = false;
    RunResult result_;
};

// A second process that holds a System V semaphore (operation -1 with
// SEM_UNDO) until released or killed.
class SemHolder {
public:
    bool waitHeld(std::chrono::milliseconds limit = 10s);
    void release();  // ends the holder; the kernel gives the hold back
    Process &process() { return proc_; }

private:
    friend class Machine;
    explicit SemHolder(Process p, Fd pipe) : proc_(std::move(p)), pipe_(std::move(pipe)) {}
    Process proc_;
    Fd pipe_;
    bool held_ = false;
};

struct SemState {
    int value;
    int waiting;  // processes blocked waiting for the value to rise
    pid_t lastPid;
};

class Machine {
public:
    explicit Machine(const Options &options = {});
    ~Machine();  // everything torn down, also after failures
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // The machine's files, read and written from outside.
    const Tree &root() const;
    void setInstalled(bool installed);  // "/initrd" present or absent
    void addVolume(const std::string &path, uint64_t bytes);  // a tmpfs of that size (see volumesOnImages)
    // An ext4 image of that size (4 KiB blocks, no blocks reserved) behind
    // the loop device /.sim/dev/<name>, mounted at path ("/volume1" on
    // /.sim/dev/volume1).
    void addVolumeImage(const std::string &path, uint64_t bytes);
    void mountTmpfs(const std::string &path, uint64_t bytes, mode_t mode = 0755);
    // Places a host program at path: a bind mount over an existing file
    // (such as /usr/bin/cksum), else a copy.
    void installProgram(const std::string &hostFile, const std::string &path);
    // Binds one machine path over another, to inject failures (/dev/full
    // over a file makes its writes fail), and unmounts a machine path.
    void bind(const std::string &source, const std::string &target, bool readOnly = false);
    void unmount(const std::string &path, bool lazy = false);
    // Writes the installed system's version and information files.
    void installSystem(const SystemSpec &system);
    // Writes the patch directory with its program; returns the program's path.
    std::string installPatch(const Patch &patch, const std::string &dir = "/volume1/upd@te");

    // Block devices. attachFilesystem puts one file system (or zeros) behind
    // node; attachDisk a partitioned disk behind node, with node+N for every
    // partition N. Both are loop devices, released in teardown.
    void attachFilesystem(const std::string &node, const FsSpec &fs);
    void attachDisk(const std::string &node, const DiskSpec &disk);
    // Mounts the file system of a node outside the machine's view, for the
    // test to fill or inspect; unmounted when the returned object goes.
    class Mounted {
    public:
        Mounted(Mounted &&) noexcept;
        ~Mounted();
        const Tree &tree() const { return tree_; }

    private:
        friend class Machine;
        Mounted(Machine *m, std::string target, Tree tree) : m_(m), target_(std::move(target)), tree_(std::move(tree)) {}
        Machine *m_;
        std::string target_;
        Tree tree_;
        // A power cut's copy: its loop device and image, released after the unmount.
        std::string node_, image_;
        int loop_ = -1;
    };
    Mounted inspect(const std::string &node, const std::string &fsType = "ext2");
    // Keeps the node's file system mounted inside the machine until
    // teardown, as the installed root is "/" on a NAS: a program's own mount
    // of the node is then a second mount of the same file system, and its
    // unmount flushes nothing. Returns where it is kept: "/.sim/kept" + node.
    std::string keepMounted(const std::string &node, const std::string &fsType = "ext4");

    // A power cut: a copy of what the device behind a node ("/dev/sda1") or
    // below a machine path ("/volume1", "/tmpRoot") has received so far,
    // taken while its file system stays mounted, then mounted read-only
    // outside the machine's view with its journal replayed, as the next
    // boot would find it. The copy, its loop device and its mount go with
    // the returned object (valid while its machine lives). With pCheck, the
    // copy is first checked as a boot checks a file system without a
    // journal (the ext2 boot partitions): "e2fsck -fn", its exit status and
    // output in *pCheck (status 0: nothing to repair).
    struct FsCheck {
        int status = -1;
        std::string output;
    };
    Mounted powerCut(const std::string &nodeOrPath, const std::string &fsType = "ext4", FsCheck *pCheck = nullptr);
    // Puts the machine's /var on an ext4 image of its own (bytes large),
    // with its empty "log" and "run" directories, as /var lies on the
    // system disk of a NAS: a power cut keeps what reached it
    // (powerCut("/var")). Call before anything is written to /var.
    void keepVarOnDisk(uint64_t bytes = 16ull << 20);
    // The bytes written to that device since it was attached: unchanged
    // between two instants, nothing reached it in between. A sync anywhere
    // on the host writes every machine's file systems.
    uint64_t bytesWritten(const std::string &nodeOrPath);

    // Programs.
    Process start(const Command &cmd);
    RunResult run(const Command &cmd) { return start(cmd).wait(); }
    // A shell command line run with /bin/sh -c inside the machine.
    RunResult sh(const std::string &script, std::chrono::milliseconds limit = 60s);

    // What the machine's devices and kernel files recorded.
    std::vector<LogRecord> syslog();          // every message so far
    std::vector<std::string> logMessages();   // their texts without the source prefix
    bool logged(int priority, const std::string &message);
    void clearSyslog();
    std::string installFlagWrites();          // each write is one character: "1", "0"
    std::string uartBytes();                  // bytes written to /dev/ttyS1
    struct termios uartSettings();
    std::vector<SleepRecord> sleeps();
    std::vector<BiosRequest> biosRequests();
    // How the BIOS stand-in answers a request: the result, the errno for a
    // negative result, and bytes copied into the caller's record.
    void setBiosAnswer(unsigned long request, int result, int error = 0, const std::string &bytes = "");

    // The System V semaphores of the machine's own IPC namespace.
    std::optional<SemState> semaphore(key_t key);
    SemHolder holdSemaphore(key_t key, bool create = true);  // waits until held
    SemHolder semaphoreHolder(key_t key, bool create = true);  // does not wait

    // The loop devices in use (host numbers), for checks after teardown.
    std::vector<int> loopDevices() const;
    pid_t initHostPid() const;  // the machine's init as the host sees it
    const std::string &scratchDir() const;  // host directory of images and mount points

    struct Impl;

private:
    friend class Process;
    std::unique_ptr<Impl> impl_;
};

// Writes an installed system's version and information files below a tree:
// the machine's root, or an installed root on a disk image.
void installSystemFiles(const Tree &tree, const SystemSpec &system);

// The device node of partition n of a disk node: "/dev/sda" 1 -> "/dev/sda1",
// "/dev/md0" 1 -> "/dev/md0p1".
std::string partitionNode(const std::string &disk, int n);

// The stand-ins and programs of this build.
std::string builtFile(const std::string &relative);  // below the build tree
std::string updaterPath();                           // the built updater

}  // namespace hvxsim
