// The whole upgrade run in a simulated NAS against the raw commands alone.
// The NAS: boot images of 64 MiB in all for the second boot partition (an
// ext2 image on a loop device), a system archive that decompresses to the
// argument's size in MiB, 64 MiB of packages. The run uses the clock
// stand-in, so the prescribed waits are skipped; the wait for the
// decompressing child still ends when the child does, as on the NAS. The raw side replays, in the
// same order, what one traced run (strace, real clock) handed to other
// programs: each program with its arguments, working directory and, where the
// run gave it a file of its own, standard output, and the run's own mounts,
// unmounts, new directories and renames (replay.c); it must end each
// one as the run did. Time per stage comes from the progress letters: polled
// from outside for the run, marked in the replay at the traced time of each
// letter change. Both sides start from the same state, restored untimed.
// The peak resident set of the updater is read from wait4's rusage by a
// small wrapper in the machine (rusage_run.c). BM_UpgradeRunDurable puts the
// volume on an ext4 image and keeps the installed root mounted, as "/" is on
// the NAS, so that the run's own syncs write what it staged; its raw side is
// the same commands followed by one sync of each of those file systems
// (stage S). Run as root.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_archive.h"
#include "bench_pair.h"
#include "hvxsim/machine.h"
#include "hvxsim/patch.h"

namespace {

using hvxbench::Archive;

const std::string kPatch = "/volume1/upd@te";
const char kReplay[] = "/sbin/hvx_replay";
const char kRusage[] = "/sbin/hvx_rusage";
const char kScript[] = "/volume1/.replay";
constexpr uint64_t kMiB = 1 << 20;

double RealNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string HostFile(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[1 << 16];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

std::map<std::string, std::string> OldBootFiles()
{
    std::map<std::string, std::string> files = {{"/zImage", hvxsim::sampleBytes(8 * kMiB, 1)},
                                                {"/rd.gz", hvxsim::sampleBytes(24 * kMiB, 2)},
                                                {"/vendor", hvxsim::sampleBytes(1 << 10, 3)},
                                                {"/grub_cksum.kova", hvxsim::sampleBytes(64, 4)}};
    std::string sums;
    for (const auto &[path, content] : files) sums += hvxsim::checksumLine(path.substr(1), content) + "\n";
    files["/checksum.kova"] = sums;
    return files;
}

// ------------------------------------------------------------ the trace

// A strace value: a quoted string (C escapes), an array, or a bare word.
struct Cursor {
    const std::string &s;
    size_t i = 0;
    void Blanks()
    {
        while (i < s.size() && s[i] == ' ') ++i;
    }
    std::string String()
    {
        std::string out;
        ++i;  // opening quote
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\' || i >= s.size()) {
                out += c;
                continue;
            }
            char e = s[i++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'v': out += '\v'; break;
            case 'f': out += '\f'; break;
            case 'x': out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)), i += 2; break;
            default:
                if (e >= '0' && e <= '7') {
                    size_t j = i - 1, k = 0;
                    int v = 0;
                    while (k < 3 && j < s.size() && s[j] >= '0' && s[j] <= '7') v = v * 8 + (s[j++] - '0'), ++k;
                    out += static_cast<char>(v);
                    i = j;
                } else {
                    out += e;
                }
            }
        }
        ++i;  // closing quote
        if (s.compare(i, 3, "...") == 0) i += 3;
        return out;
    }
    // The next argument as text (strings unquoted); arrays as their items.
    std::vector<std::string> Arg()
    {
        Blanks();
        std::vector<std::string> out;
        if (i < s.size() && s[i] == '"') {
            out.push_back(String());
        } else if (i < s.size() && s[i] == '[') {
            ++i;
            for (;;) {
                Blanks();
                if (i >= s.size() || s[i] == ']') break;
                if (s[i] == '"') out.push_back(String());
                else
                    while (i < s.size() && s[i] != ',' && s[i] != ']') ++i;
                Blanks();
                if (i < s.size() && s[i] == ',') ++i;
            }
            ++i;
        } else {
            size_t start = i;
            int depth = 0;
            while (i < s.size() && (depth > 0 || (s[i] != ',' && s[i] != ')'))) {
                if (s[i] == '{' || s[i] == '(') ++depth;
                if (s[i] == '}' || s[i] == ')') --depth;
                ++i;
            }
            out.push_back(s.substr(start, i - start));
        }
        Blanks();
        if (i < s.size() && s[i] == ',') ++i;
        return out;
    }
};

unsigned long MountFlags(const std::string &text)
{
    static const std::map<std::string, unsigned long> names = {
        {"MS_RDONLY", 1},      {"MS_NOSUID", 2},     {"MS_NODEV", 4},     {"MS_NOEXEC", 8},
        {"MS_SYNCHRONOUS", 16}, {"MS_REMOUNT", 32},   {"MS_MANDLOCK", 64}, {"MS_DIRSYNC", 128},
        {"MS_NOATIME", 1024},  {"MS_NODIRATIME", 2048}, {"MS_BIND", 4096}, {"MS_MOVE", 8192},
        {"MS_REC", 16384},     {"MS_SILENT", 32768}, {"MS_RELATIME", 1 << 21}, {"MS_STRICTATIME", 1 << 24}};
    unsigned long flags = 0;
    std::stringstream in(text);
    for (std::string word; std::getline(in, word, '|');) {
        auto it = names.find(word);
        if (it != names.end()) flags |= it->second;
        else flags |= strtoul(word.c_str(), nullptr, 0);
    }
    return flags;
}

std::string Hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "x";
    for (unsigned char c : s) out += digits[c >> 4], out += digits[c & 15];
    return out;
}

// The path strace -y shows for a descriptor ("5</volume1/kovap@yload>"),
// or empty for one without a path (a pipe, a socket).
std::string FdPath(const std::string &text)
{
    size_t lt = text.find("</"), gt = text.rfind('>');
    return lt == std::string::npos || gt < lt ? "" : text.substr(lt + 1, gt - lt - 1);
}

struct Record {
    double when;
    std::vector<std::string> fields;  // first the kind
    pid_t pid = 0;                    // E: the process, for its status
};

// The replay script from a trace of one run (strace -f -ttt) and the letter
// changes seen meanwhile (real time, letter).
std::string Script(const std::string &trace, const std::vector<std::pair<double, char>> &letters, std::string &why)
{
    std::map<pid_t, std::string> prog, cwd, pending, stdoutOf, created;
    size_t copies = 0;
    std::set<std::string> ownFiles;  // made and written by the run itself, not by a program
    std::map<pid_t, size_t> execOf;
    std::map<pid_t, int> status;
    std::vector<Record> records;
    std::string updater;
    std::stringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        std::stringstream ls(line);
        pid_t pid;
        double when;
        ls >> pid >> when;
        std::string rest;
        std::getline(ls, rest);
        rest.erase(0, rest.find_first_not_of(' '));
        if (rest.rfind("+++ exited with ", 0) == 0) {
            status[pid] = atoi(rest.c_str() + 16);
            continue;
        }
        if (rest.rfind("+++ killed", 0) == 0) {
            status[pid] = -1;
            continue;
        }
        if (rest.rfind("<... ", 0) == 0) {
            size_t r = rest.find("resumed>");
            if (r == std::string::npos || !pending.count(pid)) continue;
            rest = pending[pid] + rest.substr(r + 8);
            pending.erase(pid);
        } else if (size_t u = rest.find(" <unfinished ...>"); u != std::string::npos) {
            pending[pid] = rest.substr(0, u);
            continue;
        }
        size_t open = rest.find('('), eq = rest.rfind(") = ");
        if (open == std::string::npos || eq == std::string::npos) continue;
        std::string name = rest.substr(0, open);
        long ret = strtol(rest.c_str() + eq + 4, nullptr, 10);
        if (ret < 0) continue;
        std::string args = rest.substr(open + 1, eq - open - 1) + ")";
        Cursor c{args};
        const bool inUpdater = !updater.empty() && prog[pid] == updater;
        // A path argument, after its directory descriptor (AT_FDCWD as well).
        auto at = [&](const std::string &dir, const std::string &path) {
            if (!path.empty() && path[0] == '/') return path;
            std::string base = FdPath(dir);
            return (base.empty() ? cwd[pid] : base) + "/" + path;
        };
        if (name == "clone" || name == "clone3" || name == "fork" || name == "vfork") {
            prog[static_cast<pid_t>(ret)] = prog[pid];
            cwd[static_cast<pid_t>(ret)] = cwd[pid];
            if (stdoutOf.count(pid)) stdoutOf[static_cast<pid_t>(ret)] = stdoutOf[pid];
        } else if (name == "execve") {
            std::string path = c.Arg().at(0);
            std::vector<std::string> argv = c.Arg();
            if (updater.empty()) {
                updater = path;
                cwd[pid] = "/";
            } else if (inUpdater) {
                Record r{when, {"E", "?", cwd[pid]}, pid};
                if (stdoutOf.count(pid)) r.fields[0] = "W", r.fields.push_back(stdoutOf[pid]);
                r.fields.push_back(path);
                for (size_t k = 1; k < argv.size(); ++k) r.fields.push_back(argv[k]);
                execOf[pid] = records.size();
                records.push_back(r);
            }
            prog[pid] = path;
        } else if (inUpdater && name == "mount") {
            auto src = c.Arg(), target = c.Arg(), type = c.Arg(), flags = c.Arg(), data = c.Arg();
            records.push_back({when,
                               {"M", src.at(0), target.at(0), type.at(0), std::to_string(MountFlags(flags.at(0))),
                                data.at(0) == "NULL" ? "" : data.at(0)}});
        } else if (inUpdater && name == "umount2") {
            auto target = c.Arg(), flags = c.Arg();
            records.push_back({when, {"U", target.at(0), flags.at(0) == "MNT_DETACH" ? "2" : flags.at(0) == "0" ? "0" : "1"}});
        } else if (inUpdater && (name == "mkdir" || name == "mkdirat")) {
            std::string dir = name == "mkdirat" ? c.Arg().at(0) : "AT_FDCWD";
            auto path = c.Arg(), mode = c.Arg();
            records.push_back({when, {"D", at(dir, path.at(0)), mode.at(0)}});
        } else if (inUpdater && (name == "dup2" || name == "dup3")) {
            // Only a file of the run's own: not a pipe or /dev/null.
            std::string file = FdPath(c.Arg().at(0));
            if (ret == 1 && !file.empty() && file.rfind("/dev/", 0) != 0) stdoutOf[pid] = file, ownFiles.erase(file);
            else if (ret == 1) stdoutOf.erase(pid);
        } else if (inUpdater && (name == "open" || name == "openat" || name == "creat")) {
            std::string file = FdPath(rest.substr(eq + 4));
            if ((name == "creat" || args.find("O_CREAT") != std::string::npos) && !file.empty())
                ownFiles.insert(file), created[pid] = file;
        } else if (inUpdater && name == "pread64") {
            // The run's own copy of a file (a read of UPDTFileCopyBytes'
            // 1 MiB from its start into the file it made last): the raw side
            // copies it too, unless the source is the run's own as well.
            std::string from = FdPath(c.Arg().at(0));
            c.Arg();
            const std::string count = c.Arg().at(0), offset = c.Arg().at(0);
            if (!from.empty() && count == "1048576" && offset == "0" && created.count(pid) && !ownFiles.count(from))
                records.push_back({when, {"C", from, created[pid]}}), ++copies;
        } else if (inUpdater && (name == "rename" || name == "renameat" || name == "renameat2")) {
            std::string fromDir = "AT_FDCWD", toDir = "AT_FDCWD", flags = "0";
            if (name != "rename") fromDir = c.Arg().at(0);
            std::string from = c.Arg().at(0);
            if (name != "rename") toDir = c.Arg().at(0);
            std::string to = c.Arg().at(0);
            if (name == "renameat2") flags = c.Arg().at(0);
            unsigned long f = 0;
            if (flags.find("RENAME_NOREPLACE") != std::string::npos) f |= 1;
            if (flags.find("RENAME_EXCHANGE") != std::string::npos) f |= 2;
            // What the run wrote itself is not replayed, nor its renames.
            if (ownFiles.count(at(fromDir, from))) ownFiles.insert(at(toDir, to));
            else records.push_back({when, {"N", at(fromDir, from), at(toDir, to), std::to_string(f)}});
        } else if (inUpdater && name == "chdir") {
            std::string p = c.Arg().at(0);
            cwd[pid] = p[0] == '/' ? p : cwd[pid] + "/" + p;
        } else if (inUpdater && (name == "fsync" || name == "fdatasync" || name == "syncfs")) {
            // The run's own syncs, made again by the raw side: the same
            // commands made as durable.
            if (std::string p = FdPath(c.Arg().at(0)); !p.empty())
                records.push_back({when, {"Y", p, name == "syncfs" ? "s" : "f"}});
        } else if (inUpdater && name == "fchdir") {
            // A child started in a directory the run holds open.
            if (std::string p = FdPath(c.Arg().at(0)); !p.empty()) cwd[pid] = p;
        }
    }
    if (updater.empty()) {
        why = "no updater in the trace";
        return "";
    }
    // The run copies the recovery patch's files itself: none seen means the
    // copy's reads no longer look as above, and the raw side would skip them.
    if (copies == 0) {
        why = "no copy of the run's own in the trace";
        return "";
    }
    for (auto &[pid, index] : execOf) {
        if (!status.count(pid)) {
            why = "no exit status for " + records[index].fields[3];
            return "";
        }
        records[index].fields[1] = std::to_string(status[pid]);
    }
    // Letter changes as records at their times, the run's order kept.
    std::vector<Record> all;
    size_t li = 0;
    for (const auto &r : records) {
        while (li < letters.size() && letters[li].first <= r.when) all.push_back({letters[li].first, {"S", std::string(1, letters[li].second)}}), ++li;
        all.push_back(r);
    }
    for (; li < letters.size(); ++li) all.push_back({letters[li].first, {"S", std::string(1, letters[li].second)}});
    std::string out;
    for (const auto &r : all) {
        out += r.fields[0];
        for (size_t k = 1; k < r.fields.size(); ++k) out += "\t" + Hex(r.fields[k]);
        out += "\n";
    }
    return out;
}

// ------------------------------------------------------------ the NAS

struct Nas {
    std::unique_ptr<hvxsim::Machine> m;
    std::string program;
    std::string error;
    int mib = 0;
};

// By size in MiB; durable machines under the negated size.
std::map<int, Nas> gNas;

hvxsim::Command Cmd(std::string program, std::vector<std::string> args, bool fakeClock = true)
{
    hvxsim::Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    c.timeLimit = std::chrono::minutes(20);
    c.fakeClock = fakeClock;
    return c;
}

bool Sh(hvxsim::Machine &m, const std::string &script, std::string *out = nullptr)
{
    hvxsim::RunResult r = m.run(Cmd("/bin/sh", {"-c", script}, false));
    if (out) *out = r.out + r.err;
    return r.exited() && r.exitCode() == 0;
}

// Back to the state before a run: the payload back in the patch, the boot
// partitions and the installed root as they were, no state files.
const char kReset[] = R"(set -e
cd /volume1
[ ! -e KovaUpgradePackages ] || mv -f KovaUpgradePackages upd@te/packages
[ ! -e KovaUpgradeIndexdb.txz ] || mv -f KovaUpgradeIndexdb.txz upd@te/indexdb.txz
[ ! -e KovaUpgradeKovahdpackImg.txz ] || mv -f KovaUpgradeKovahdpackImg.txz upd@te/kovahdpack_img.txz
[ ! -e KovaUpgrade.tar.gz ] || mv -f KovaUpgrade.tar.gz upd@te/hda1.tgz
rm -rf KovaUpgrade.tar checksum.kova kovab@ckup kovap@yload
mkdir -p /mnt/r
for n in 1 2; do mount /dev/kovaboot$n /mnt/r; rm -rf /mnt/r/*; cp -a /volume1/.pristine$n/. /mnt/r/; umount /mnt/r; done
mount /dev/sda1 /mnt/r; rm -rf /mnt/r/.kova; umount /mnt/r
rm -rf /tmp/update.progress /tmp/update.message /tmp/checksum.kova.* /tmp/cksum.tmp /tmp/bootmnt /tmpRoot
sync
)";

// Runs the updater; the letter changes of the progress file with their real
// time, polled from outside every 2 ms; the peak resident set in KiB.
bool RunUpdater(Nas &nas, bool fakeClock, std::vector<std::pair<double, char>> *letters, const std::string &tracer = "",
                long *maxRssKb = nullptr)
{
    hvxsim::Machine &m = *nas.m;
    std::vector<std::string> args = {"-v", "/volume1"};
    std::string program = nas.program;
    if (!tracer.empty()) {
        args.insert(args.begin(), {"-f", "-q", "-y", "-ttt", "-e", "signal=none", "-s", "4096", "-o", tracer, "-e",
                                   "trace=execve,clone,clone3,fork,vfork,mount,umount2,mkdir,mkdirat,chdir,fchdir,dup2,dup3,"
                                   "rename,renameat,renameat2,open,openat,creat,fsync,fdatasync,syncfs,pread64",
                                   nas.program});
        program = "/usr/bin/strace";
    } else {
        args.insert(args.begin(), {"/volume1/.rusage", nas.program});
        program = kRusage;
    }
    hvxsim::Process p = m.start(Cmd(program, args, fakeClock));
    char last = 0;
    while (p.running()) {
        if (letters) {
            std::string text;
            try {
                if (m.root().exists("/tmp/update.progress")) text = m.root().read("/tmp/update.progress");
            } catch (...) {
            }
            if (!text.empty() && text[0] != last) {
                last = text[0];
                letters->push_back({RealNow(), last});
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    hvxsim::RunResult r = p.wait();
    std::string progress = m.root().exists("/tmp/update.progress") ? m.root().read("/tmp/update.progress") : "";
    if (maxRssKb && m.root().exists("/volume1/.rusage")) *maxRssKb = atol(m.root().read("/volume1/.rusage").c_str());
    if (!r.exited() || r.exitCode() != 0 || progress.rfind("R:0:", 0) != 0) {
        nas.error = "the update failed: status " + std::to_string(r.status) + ", progress \"" + progress + "\"\n";
        for (const auto &t : m.logMessages()) nas.error += "  " + t + "\n";
        return false;
    }
    return true;
}

Nas *Build(int mib, bool durable)
{
    Nas &nas = gNas[durable ? -mib : mib];
    if (nas.m || !nas.error.empty()) return &nas;
    nas.mib = mib;
    try {
        std::string archivePath = Archive(mib);
        if (archivePath.empty()) throw std::runtime_error("cannot make the archive");
        std::string archive = HostFile(archivePath);
        nas.m = std::make_unique<hvxsim::Machine>(hvxsim::Options{.volumesOnImages = durable});
        hvxsim::Machine &m = *nas.m;
        hvxsim::SystemSpec sys;
        m.installSystem(sys);
        m.addVolume("/volume1", uint64_t(mib) * kMiB + archive.size() + 512 * kMiB);
        m.attachFilesystem("/dev/kovaboot1", hvxsim::FsSpec{"ext2", 160 * kMiB, OldBootFiles()});
        m.attachFilesystem("/dev/kovaboot2", hvxsim::FsSpec{"ext2", 160 * kMiB, OldBootFiles()});
        hvxsim::DiskSpec disk;
        disk.bytes = (uint64_t(mib) + 400) * kMiB;
        disk.partitions = {{0, (uint64_t(mib) + 300) * 2048, 0xfd, false, hvxsim::FsSpec{"ext4", 0, {}}},
                           {0, 16 * 2048, 0xfd, false, {}}};
        m.attachDisk("/dev/sda", disk);
        {
            hvxsim::Machine::Mounted root = m.inspect("/dev/sda1", "ext4");
            hvxsim::installSystemFiles(root.tree(), sys);
        }
        std::string keptRoot = durable ? m.keepMounted("/dev/sda1") : "";
        hvxsim::PatchVersion v;
        v.extractsize = int64_t(mib) * 1024;
        v.packageextractsize = 64 * 1024;
        v.indexdbextractsize = v.kovahdpackimgextractsize = 64;
        hvxsim::Patch p;
        p.version(v);
        p.file("zImage", hvxsim::sampleBytes(16 * kMiB, 100));
        p.file("rd.gz", hvxsim::sampleBytes(48 * kMiB - 64, 101));
        p.file("grub_cksum.kova", hvxsim::sampleBytes(64, 103));
        p.file("bios.ROM", hvxsim::sampleBytes(64 << 10, 104));
        p.file("hda1.tgz", archive);
        archive.clear();
        p.file("packages/PackageOne.spk", hvxsim::sampleBytes(48 * kMiB, 105), false);
        p.file("packages/PackageTwo.spk", hvxsim::sampleBytes(16 * kMiB, 106), false);
        p.file("indexdb.txz", hvxsim::sampleBytes(32 << 10, 107));
        p.file("kovahdpack_img.txz", hvxsim::sampleBytes(24 << 10, 108));
        std::string sums = p.checksumFile();
        if (const std::string *version = p.versionFile()) sums += hvxsim::checksumLine("VERSION", *version) + "\n";
        // HVX_BENCH_UPDATER names another build of the program to measure.
        const char *other = getenv("HVX_BENCH_UPDATER");
        std::string updater = other && *other ? other : hvxsim::updaterPath();
        p.program(updater);
        sums += hvxsim::checksumLine("updater", HostFile(updater)) + "\n";
        p.checksumText(sums);
        nas.program = m.installPatch(p);
        m.installProgram(HVX_REPLAY, kReplay);
        m.installProgram(HVX_RUSAGE, kRusage);
        std::string out;
        if (!Sh(m, "mkdir -p /mnt/r && for n in 1 2; do mount /dev/kovaboot$n /mnt/r && cp -a /mnt/r/. "
                   "/volume1/.pristine$n/ && umount /mnt/r || exit 1; done",
                &out))
            throw std::runtime_error("cannot keep the boot partitions: " + out);
        // One traced run with the real clock gives the raw commands.
        std::vector<std::pair<double, char>> letters;
        if (!Sh(m, kReset, &out)) throw std::runtime_error("reset failed: " + out);
        if (!RunUpdater(nas, false, &letters, "/volume1/.trace")) throw std::runtime_error(nas.error);
        std::string why;
        std::string script = Script(m.root().read("/volume1/.trace"), letters, why);
        if (script.empty()) throw std::runtime_error("cannot read the trace: " + why);
        if (durable) {
            script += "S\t" + Hex("S") + "\n";
            for (const std::string &fs : {std::string("/volume1"), keptRoot})
                script += "E\t" + Hex("0") + "\t" + Hex("/") + "\t" + Hex("/bin/sync") + "\t" + Hex("-f") + "\t" +
                          Hex(fs) + "\n";
        }
        m.root().write(kScript, script);
        m.root().remove("/volume1/.trace");
    } catch (const std::exception &e) {
        nas.error = e.what();
        nas.m.reset();
    }
    return &nas;
}

bool Replay(Nas &nas, std::map<char, double> &stages)
{
    hvxsim::RunResult r = nas.m->run(Cmd(kReplay, {kScript}));
    if (!r.exited() || r.exitCode() != 0) {
        nas.error = "replay failed: " + r.err;
        return false;
    }
    std::stringstream in(r.out);
    char letter;
    double seconds;
    while (in >> letter >> seconds) stages[letter] += seconds;
    return true;
}

void UpgradeRun(benchmark::State &state, bool durable)
{
    Nas *nas = Build(static_cast<int>(state.range(0)), durable);
    if (!nas->m) {
        state.SkipWithError(nas->error.c_str());
        return;
    }
    std::map<char, double> runStages, rawStages;
    long peak = 0;
    double polls = 0;
    hvxbench::Paired(
        state,
        [&] {
            std::vector<std::pair<double, char>> letters;
            double start = RealNow();
            long rss = 0;
            if (!RunUpdater(*nas, true, &letters, "", &rss)) return false;
            double end = RealNow();
            peak = std::max(peak, rss);
            // The decompression's waits for its child, as the clock stand-in
            // recorded them: kept, but shortened, so more than one a second.
            if (nas->m->root().exists("/.sim/clock.log")) {
                std::string log = nas->m->root().read("/.sim/clock.log");
                for (size_t at = 0; (at = log.find(" poll 1000000000\n", at)) != std::string::npos; ++at) ++polls;
                nas->m->root().remove("/.sim/clock.log");
            }
            char stage = 'A';
            double from = start;
            for (const auto &[when, letter] : letters) {
                if (letter == stage) continue;
                runStages[stage] += when - from;
                stage = letter, from = when;
            }
            runStages[stage] += end - from;
            return true;
        },
        [&] { return Replay(*nas, rawStages); }, false,
        [&] {
            std::string out;
            if (!Sh(*nas->m, kReset, &out)) fprintf(stderr, "reset: %s\n", out.c_str());
        });
    if (!nas->error.empty()) {
        // The benchmark keeps the first error's text; the why goes to stderr.
        fprintf(stderr, "%s\n", nas->error.c_str());
        state.SkipWithError(nas->error.c_str());
        return;
    }
    for (char s : std::string(durable ? "APCRS" : "APCR")) {
        state.counters[std::string("run_") + s] = benchmark::Counter(runStages[s], benchmark::Counter::kAvgIterations);
        state.counters[std::string("raw_") + s] = benchmark::Counter(rawStages[s], benchmark::Counter::kAvgIterations);
    }
    // The raw side's share of the run's own syncs, made again in its stages.
    state.counters["raw_syncs"] = benchmark::Counter(rawStages['Y'], benchmark::Counter::kAvgIterations);
    state.counters["peak_rss_kb"] = static_cast<double>(peak);
    state.counters["polls"] = benchmark::Counter(polls, benchmark::Counter::kAvgIterations);
}

void BM_UpgradeRun(benchmark::State &state) { UpgradeRun(state, false); }
void BM_UpgradeRunDurable(benchmark::State &state) { UpgradeRun(state, true); }

BENCHMARK(BM_UpgradeRun)->Apply(hvxbench::PairedRuns)->Iterations(2)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpgradeRunDurable)->Apply(hvxbench::PairedRuns)->Iterations(2)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    for (auto &[key, nas] : gNas)
        if (!nas.error.empty()) fprintf(stderr, "%d MiB%s: %s\n", nas.mib, key < 0 ? " (durable)" : "", nas.error.c_str());
    gNas.clear();
    benchmark::Shutdown();
    return 0;
}
