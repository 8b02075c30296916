// The factory partition update on a simulated NAS with a loop-backed ext2
// first boot partition: the components' gates, the copies with their
// checksum files, the verification, the tries, and option -f of the real
// updater.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver_run.h"
#include "end_state.h"
#include "fake_program.h"
#include "hvxsim/machine.h"
#include "temp_dir.h"

namespace {

using hvxtest::FakeProgram;

using namespace hvxsim;

using Files = std::map<std::string, std::string>;  // path below the partition's root -> content

constexpr const char *kPatchDir = "/volume1/upd@te";
constexpr const char *kCollection = "/tmp/checksum.kova.boot1";

const std::string kLoader = sampleBytes(24 << 10, 31);
const std::string kStartup = "@echo -off\r\nfs0:\\EFI\\boot\\KovaBootLoader.efi\r\n";
const std::string kFlash = sampleBytes(16 << 10, 33);

std::string grubVer(const std::string &value) { return "GRUB_VERSION=" + value + "\n"; }

std::string line(const std::string &name, const std::string &content) { return checksumLine(name, content) + "\n"; }
std::string loaderLine() { return line("KovaBootLoader.efi", kLoader); }
std::string startupLine() { return line("startup.nsh", kStartup); }
std::string flashLine() { return line("FvUpdateSpi.efi", kFlash); }

// A line for the component that does not describe its file: same size,
// other bytes.
std::string wrongLine(const std::string &name)
{
    const std::string &content = name == "KovaBootLoader.efi" ? kLoader : name == "startup.nsh" ? kStartup : kFlash;
    return line(name, sampleBytes(content.size(), 95));
}

// The patch's part in the update.
struct PatchSpec {
    bool loader = true, startup = true, flash = true;
    std::optional<std::string> grubVerFile = grubVer("4");  // the patch's GRUB_VER; none without
    // Components whose line is missing from the patch's checksum file.
    std::vector<std::string> unlisted;
    // Components whose line does not describe the file (same size, other
    // bytes): the copy succeeds, the verification fails.
    std::vector<std::string> wrongLine;
};

bool has(const std::vector<std::string> &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

Patch makePatch(const PatchSpec &s)
{
    Patch p;
    auto add = [&](bool present, const std::string &name, const std::string &content) {
        if (present) p.file(name, content, !has(s.unlisted, name) && !has(s.wrongLine, name));
    };
    add(s.loader, "KovaBootLoader.efi", kLoader);
    add(s.startup, "startup.nsh", kStartup);
    add(s.flash, "FvUpdateSpi.efi", kFlash);
    if (s.grubVerFile) p.file("GRUB_VER", *s.grubVerFile);
    p.file("zImage", sampleBytes(4096, 34));
    std::string sums = p.checksumFile();
    for (const auto &name : s.wrongLine) {
        sums += wrongLine(name);
    }
    return p.checksumText(sums);
}

struct Scene {
    std::string hw = "QA410+\n";      // the kernel's hardware version
    std::optional<int> build = 2000;  // the installed build; none: VERSION without "buildnumber"
    Files partition = {{"GRUB_VER", grubVer("4")}};
    bool partitionAttached = true;
    PatchSpec patch;
};

Options machineOptions(const std::string &hw)
{
    Options o;
    o.hwVersion = hw;
    return o;
}

// One machine: the installed system, /volume1 with the patch, the factory
// partition, and the library driver.
class Nas {
public:
    explicit Nas(const Scene &s) : m(machineOptions(s.hw))
    {
        SystemSpec sys;
        if (s.build) sys.build = *s.build;
        m.installSystem(sys);
        if (!s.build)
            m.root().write("/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n");
        m.addVolume("/volume1", 32ull << 20);
        if (s.partitionAttached) {
            FsSpec fs{"ext2", 4ull << 20, {}};
            for (const auto &[path, content] : s.partition) fs.files["/" + path] = content;
            m.attachFilesystem("/dev/kovaboot1", fs);
        }
        program = m.installPatch(makePatch(s.patch), kPatchDir);
        hvxtest::installDriver(m);
        if (s.partitionAttached) before = partitionFiles();
    }

    // Runs the actions in the patch directory; the lines after set-up.
    std::vector<std::string> drive(const std::vector<std::string> &steps)
    {
        std::vector<std::string> actions = {"patchdir", kPatchDir};
        actions.insert(actions.end(), steps.begin(), steps.end());
        std::vector<std::string> out = hvxtest::drive(m, actions);
        if (out.empty() || out[0] != "patchdir=1") {
            ADD_FAILURE() << "driver set-up failed";
            return out;
        }
        return std::vector<std::string>(out.begin() + 1, out.end());
    }

    RunResult runUpdater(const std::vector<std::string> &args)
    {
        Command c;
        c.program = program;
        c.args = args;
        c.timeLimit = 60s;
        return m.run(c);
    }

    // Every regular file of the partition, read while nothing in the machine
    // has it mounted.
    Files partitionFiles()
    {
        Files out;
        Machine::Mounted p = m.inspect("/dev/kovaboot1");
        collect(p.tree(), "", out);
        return out;
    }

    std::string collection() { return m.root().exists(kCollection) ? m.root().read(kCollection) : "<none>"; }

    // The boot lock is free (or was never made) and nothing is mounted on
    // /tmp/bootmnt.
    void expectReleased()
    {
        auto sem = m.semaphore(hvxtest::kBootSemKey);
        if (sem) {
            EXPECT_EQ(sem->value, 1);
        }
        // Shell built-ins only: a test may have replaced grep.
        EXPECT_EQ(m.sh("while read -r dev dir rest; do [ \"$dir\" = /tmp/bootmnt ] && exit 0; done < /proc/mounts; "
                       "exit 1")
                      .exitCode(),
                  1);
    }

    // How often the message was logged at that level.
    int count(int level, const std::string &message)
    {
        int n = 0;
        for (const auto &r : m.syslog()) n += r.level() == level && r.message() == message;
        return n;
    }
    bool logged(const std::string &message) { return m.logged(LOG_ERR, message); }

    Machine m;
    std::string program;
    Files before;

private:
    static void collect(const Tree &t, const std::string &dir, Files &out)
    {
        for (const auto &name : t.list(dir.empty() ? "/" : "/" + dir)) {
            std::string path = dir.empty() ? name : dir + "/" + name;
            auto st = t.lstat("/" + path);
            if (!st) continue;
            if (S_ISDIR(st->st_mode))
                collect(t, path, out);
            else if (S_ISREG(st->st_mode))
                out[path] = t.read("/" + path);
        }
    }
};

// The partition after an update that copied the components of the bits with
// their checksum files (holding the patch's lines, wrong ones included);
// GRUB_VER as the case expects it.
Files updated(Files f, int bits, const std::optional<std::string> &grubVerAfter,
              const std::vector<std::string> &wrong = {})
{
    auto lineOf = [&](const std::string &name, const std::string &content) {
        return has(wrong, name) ? wrongLine(name) : line(name, content);
    };
    if (bits & 1) {
        f["EFI/boot/KovaBootLoader.efi"] = kLoader;
        f["EFI/boot/checksum.kova"] = lineOf("KovaBootLoader.efi", kLoader);
    }
    std::string root;
    if (bits & 2) {
        f["startup.nsh"] = kStartup;
        root += lineOf("startup.nsh", kStartup);
    }
    if (bits & 4) {
        f["FvUpdateSpi.efi"] = kFlash;
        root += lineOf("FvUpdateSpi.efi", kFlash);
    }
    if (bits & 6) f["checksum.kova"] = root;
    if (grubVerAfter)
        f["GRUB_VER"] = *grubVerAfter;
    else
        f.erase("GRUB_VER");
    return f;
}

// Byte for byte; a failure names the paths that differ instead of printing
// whole images.
void expectFiles(const Files &actual, const Files &expected)
{
    std::string diff;
    for (const auto &[path, content] : expected) {
        auto it = actual.find(path);
        if (it == actual.end())
            diff += "missing " + path + "\n";
        else if (it->second != content)
            diff += "differs " + path + (content.size() < 200 ? ": [" + it->second + "] expected [" + content + "]" : "") +
                    "\n";
    }
    for (const auto &[path, content] : actual)
        if (!expected.count(path)) diff += "unexpected " + path + "\n";
    EXPECT_EQ(diff, "");
}

// The collection file after such an update: the lines of the last
// component gathered.
std::string collected(int bits)
{
    if (bits & 4) return (bits & 2 ? startupLine() : "") + flashLine();
    if (bits & 2) return startupLine();
    if (bits & 1) return loaderLine();
    return "<none>";
}

TEST(FactoryDoPatch, BuildAndModelGates)
{
    struct Case {
        const char *name;
        std::string hw;
        std::optional<int> build;
        int bits;
    } cases[] = {
        {"build 2215: every component", "QA410+\n", 2215, 7},
        {"build 2216: no startup script", "QA410+\n", 2216, 5},
        {"build 3760: the flash image updater still", "QA410+\n", 3760, 5},
        {"build 3761: only the loader", "QA410+\n", 3761, 1},
        {"build 5598: the loader still", "QA410+\n", 5598, 1},
        {"build 5599: nothing", "QA410+\n", 5599, 0},
        {"no buildnumber reads as build 0", "QA410+\n", std::nullopt, 7},
        {"row 2", "QA410rp+\n", 3760, 5},
        {"row 3", "QA1610+\n", 3760, 5},
        {"row 4", "QA1610rp+\n", 3760, 5},
        {"longer name that begins with row 1", "QA410+XL2\n", 2215, 7},
        {"variant suffix cut off", "QA1610+-j\n", 3000, 5},
        {"prefix of row 1", "QA410\n", 2215, 3},
        {"prefix of row 4", "QA1610rp\n", 3000, 1},
        {"other case", "qa410+\n", 2215, 3},
        {"model outside the table", "HVXSIM\n", 2000, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.hw = c.hw;
        s.build = c.build;
        Nas nas(s);
        EXPECT_EQ(nas.drive({"factorypatch"}), std::vector<std::string>{"factorypatch=" + std::to_string(c.bits)});
        expectFiles(nas.partitionFiles(), updated(nas.before, c.bits, grubVer("4")));
        EXPECT_EQ(nas.collection(), collected(c.bits));
        nas.expectReleased();
    }
}

TEST(FactoryDoPatch, GrubVersions)
{
    struct Case {
        const char *name;
        int build;
        std::optional<std::string> onPartition;  // GRUB_VER on the partition
        std::optional<std::string> inPatch;      // the patch's GRUB_VER
        int bits;
        std::optional<std::string> after;  // GRUB_VER on the partition afterwards
        std::vector<std::string> messages;
    } cases[] = {
        {"old lower than new", 7000, grubVer("3"), grubVer("4"), 1, grubVer("4"), {}},
        {"lowest and highest valid", 7000, grubVer("1"), grubVer("99"), 1, grubVer("99"), {}},
        {"quoted values", 7000, "GRUB_VERSION=\"3\"\n", "GRUB_VERSION=\"4\"\n", 1, "GRUB_VERSION=\"4\"\n", {}},
        {"equal", 7000, grubVer("4"), grubVer("4"), 0, grubVer("4"), {}},
        {"old higher", 7000, grubVer("5"), grubVer("4"), 0, grubVer("5"), {}},
        {"old 0 counts as 9999", 7000, grubVer("0"), grubVer("4"), 0, grubVer("0"), {}},
        {"old 100 counts as 9999", 7000, grubVer("100"), grubVer("4"), 0, grubVer("100"), {}},
        {"old not a number", 7000, grubVer("abc"), grubVer("4"), 0, grubVer("abc"), {}},
        {"old without the key", 7000, "OTHER=3\n", grubVer("4"), 0, "OTHER=3\n", {}},
        {"new 100 counts as -1", 7000, grubVer("3"), grubVer("100"), 0, grubVer("3"), {}},
        {"new 0 counts as -1", 7000, grubVer("3"), grubVer("0"), 0, grubVer("3"), {}},
        {"new missing", 7000, grubVer("3"), std::nullopt, 0, grubVer("3"), {"GRUB version file does not exist"}},
        // A value too long for its buffer cannot be read: unknown on either side,
        // so only the build can select the loader.
        {"new unreadable", 7000, grubVer("3"), grubVer("4" + std::string(1100, ' ') + "4"), 0, grubVer("3"),
         {"Failed to get new GRUB version"}},
        {"new unreadable, selected by build", 5598, grubVer("3"), grubVer("4" + std::string(1100, ' ') + "4"), 1,
         grubVer("4" + std::string(1100, ' ') + "4"), {"Failed to get new GRUB version"}},
        {"old unreadable", 7000, grubVer("3" + std::string(1100, ' ') + "3"), grubVer("4"), 0,
         grubVer("3" + std::string(1100, ' ') + "3"), {"Failed to get old GRUB version"}},
        {"absent on the partition: seeded, then equal", 7000, std::nullopt, grubVer("4"), 0, grubVer("4"),
         {"GRUB version file /tmp/bootmnt/GRUB_VER does not exist"}},
        {"seeded, selected by build 5598", 5598, std::nullopt, grubVer("4"), 1, grubVer("4"),
         {"GRUB version file /tmp/bootmnt/GRUB_VER does not exist"}},
        {"absent in both", 7000, std::nullopt, std::nullopt, 0, std::nullopt,
         {"GRUB version file /tmp/bootmnt/GRUB_VER does not exist", "new GRUB version file does not exist",
          "GRUB version file does not exist"}},
        {"absent in both, selected by build", 5598, std::nullopt, std::nullopt, 1, std::nullopt,
         {"new GRUB version file does not exist", "GRUB version file does not exist"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.hw = "HVXSIM\n";
        s.build = c.build;
        s.partition.clear();
        if (c.onPartition) s.partition["GRUB_VER"] = *c.onPartition;
        s.patch.grubVerFile = c.inPatch;
        Nas nas(s);
        EXPECT_EQ(nas.drive({"factorypatch"}), std::vector<std::string>{"factorypatch=" + std::to_string(c.bits)});
        expectFiles(nas.partitionFiles(), updated(nas.before, c.bits, c.after));
        for (const auto &msg : c.messages) EXPECT_TRUE(nas.logged(msg)) << msg;
        nas.expectReleased();
    }
}

TEST(FactoryDoPatch, ComponentFilesMissingFromThePatch)
{
    struct Case {
        const char *name;
        bool loader, startup, flash;
        int bits;
        std::vector<std::string> messages;
    } cases[] = {
        {"no loader", false, true, true, 6, {"GRUB upgrade needed file does not exist"}},
        {"no startup script", true, false, true, 5, {"Efi startup script upgrade needed file does not exist"}},
        {"no flash image updater", true, true, false, 3, {"Flash-image-updater upgrade needed file does not exist"}},
        {"none",
         false,
         false,
         false,
         0,
         {"GRUB upgrade needed file does not exist", "Efi startup script upgrade needed file does not exist",
          "Flash-image-updater upgrade needed file does not exist"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.build = 0;
        // Without the loader the partition's version file is neither read
        // nor seeded.
        s.partition.clear();
        s.patch.loader = c.loader;
        s.patch.startup = c.startup;
        s.patch.flash = c.flash;
        Nas nas(s);
        EXPECT_EQ(nas.drive({"factorypatch"}), std::vector<std::string>{"factorypatch=" + std::to_string(c.bits)});
        auto after = c.loader ? std::optional<std::string>(grubVer("4")) : std::nullopt;
        expectFiles(nas.partitionFiles(), updated(nas.before, c.bits, after));
        for (const auto &msg : c.messages) EXPECT_TRUE(nas.logged(msg)) << msg;
        EXPECT_EQ(nas.logged("GRUB version file /tmp/bootmnt/GRUB_VER does not exist"), c.loader);
        nas.expectReleased();
    }
}

// Nothing can be known or reached: success, with the partition unchanged.
TEST(FactoryDoPatch, UnavailableInputsChangeNothing)
{
    struct Case {
        const char *name;
        std::string hw;
        bool versionFile;
        bool partition;
        std::string message;
    } cases[] = {
        {"no hardware version", "", true, true, "Failed to get HW version"},
        {"no installed VERSION", "QA410+\n", false, true, "Failed to get build number"},
        {"no factory partition", "QA410+\n", true, false, "Failed to mount factory partition"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.hw = c.hw;
        s.partitionAttached = c.partition;
        Nas nas(s);
        if (!c.versionFile) nas.m.root().remove("/etc.defaults/VERSION");
        EXPECT_EQ(nas.drive({"factorypatch", "factoryupgrade"}),
                  (std::vector<std::string>{"factorypatch=0", "factoryupgrade=0 0"}));
        EXPECT_TRUE(nas.logged(c.message));
        if (c.partition) {
            expectFiles(nas.partitionFiles(), nas.before);
        }
        EXPECT_EQ(nas.collection(), "<none>");
        nas.expectReleased();
    }
}

TEST(FactoryDoPatch, FailedStepsAndTheirResults)
{
    struct Case {
        const char *name;
        std::vector<std::string> unlisted;
        Files blockers;      // extra files on the partition, making a target a directory
        const char *cpFake;  // a script over cp (the real one is /root/cp), or null
        int result;
        int copied;  // the components whose files were copied
        std::string efiChecksum, rootChecksum;
        bool grubVerRecorded;
        std::vector<std::string> messages;
    } cases[] = {
        {"loader's line missing: nothing copied", {"KovaBootLoader.efi"}, {}, nullptr, -1, 0, "", "", false,
         {"Failed to get checksum, Error[1]"}},
        {"startup script's line missing: stops after the loader", {"startup.nsh"}, {}, nullptr, -1, 1, loaderLine(), "",
         true, {"Failed to get checksum, Error[1]"}},
        {"flash image updater's line missing", {"FvUpdateSpi.efi"}, {}, nullptr, -1, 3, loaderLine(), startupLine(),
         true, {"Failed to get checksum, Error[1]"}},
        {"loader not copied: its bit stays clear", {}, {{"EFI/boot/KovaBootLoader.efi/keep", "k"}}, nullptr, 6, 6, "",
         startupLine() + flashLine(), false, {"Failed to update GRUB, Error[1]"}},
        // A component goes in only with its checksum file: the checksum
        // file on the partition always describes the files beside it.
        {"loader's checksum file not installed: the loader stays, -1 stays -1",
         {},
         {{"EFI/boot/checksum.kova/checksum.kova.boot1/keep", "k"}},
         nullptr,
         -1,
         6,
         "",
         startupLine() + flashLine(),
         false,
         {"Failed to update checksum, Error[1]"}},
        {"startup script not copied: the flash line alone", {}, {{"startup.nsh/keep", "k"}}, nullptr, 5, 5,
         loaderLine(), flashLine(), true, {"Failed to update EFI startup script, Error[1]"}},
        {"root checksum file not installed: neither root component goes in",
         {},
         {{"checksum.kova/checksum.kova.boot1/keep", "k"}},
         nullptr,
         -1,
         1,
         loaderLine(),
         "",
         true,
         {"Failed to update checksum, Error[1]"}},
        {"flash image updater not copied", {}, {{"FvUpdateSpi.efi/keep", "k"}}, nullptr, 3, 3, loaderLine(),
         startupLine(), true, {"Failed to update flash image updater, Error[1]"}},
        // The shell of the copy is killed before it copied: the wait status
        // is that of a signal, whose exit-status byte reads 0.
        {"startup script's copy killed",
         {},
         {},
         "[ \"$2\" = startup.nsh ] && { kill -KILL $PPID; exit 0; }; exec /root/cp \"$@\"",
         5,
         5,
         loaderLine(),
         flashLine(),
         true,
         {"Failed to update EFI startup script, Error[137]"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.build = 2000;
        s.patch.grubVerFile = grubVer("5");
        s.patch.unlisted = c.unlisted;
        for (const auto &[path, content] : c.blockers) s.partition[path] = content;
        Nas nas(s);
        nas.m.installProgram("/usr/bin/cp", "/root/cp");
        std::optional<FakeProgram> cp;
        if (c.cpFake) cp.emplace(nas.m, "/usr/bin/cp", c.cpFake);

        EXPECT_EQ(nas.drive({"factorypatch"}), std::vector<std::string>{"factorypatch=" + std::to_string(c.result)});
        Files expected = nas.before;
        if (c.copied & 1) expected["EFI/boot/KovaBootLoader.efi"] = kLoader;
        if (c.copied & 2) expected["startup.nsh"] = kStartup;
        if (c.copied & 4) expected["FvUpdateSpi.efi"] = kFlash;
        if (!c.efiChecksum.empty()) expected["EFI/boot/checksum.kova"] = c.efiChecksum;
        if (!c.rootChecksum.empty()) expected["checksum.kova"] = c.rootChecksum;
        if (c.grubVerRecorded) expected["GRUB_VER"] = grubVer("5");
        expectFiles(nas.partitionFiles(), expected);
        for (const auto &msg : c.messages) EXPECT_TRUE(nas.logged(msg)) << msg;
        nas.expectReleased();
    }
}

TEST(FactoryDoPatch, SearchEndedBySignalIsAFailure)
{
    Scene s;
    Nas nas(s);
    // Kills the shell that system() started, so the wait status is that of
    // a signal, whose exit-status byte reads 0.
    FakeProgram grep(nas.m, "/usr/bin/grep", "kill -KILL $PPID");
    EXPECT_EQ(nas.drive({"factorypatch"}), std::vector<std::string>{"factorypatch=-1"});
    EXPECT_TRUE(nas.logged("Failed to get checksum, Error[137]"));
    expectFiles(nas.partitionFiles(), nas.before);
    nas.expectReleased();
}

TEST(FactoryDoPatch, CollectionFileIsMadeAnew)
{
    struct Case {
        const char *name;
        bool link;  // a link to a file of the system, else a stale file
    } cases[] = {{"a link is not followed", true}, {"stale lines are dropped", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.build = 3000;  // the loader and the flash image updater, each gathered fresh
        Nas nas(s);
        nas.m.root().write("/etc/victim", "victim\n");
        if (c.link)
            nas.m.root().symlink("/etc/victim", kCollection);
        else
            nas.m.root().write(kCollection, "stale line\n");
        EXPECT_EQ(nas.drive({"factorypatch"}), std::vector<std::string>{"factorypatch=5"});
        EXPECT_EQ(nas.m.root().read("/etc/victim"), "victim\n");
        auto st = nas.m.root().lstat(kCollection);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(S_ISREG(st->st_mode));
        EXPECT_EQ(nas.collection(), flashLine());
        expectFiles(nas.partitionFiles(), updated(nas.before, 5, grubVer("4")));
    }
}

// The partition with both checksum files, each right or wrong.
Files verifiable(bool efiGood, bool rootGood)
{
    Files f = {{"EFI/boot/KovaBootLoader.efi", kLoader}, {"startup.nsh", kStartup}};
    f["EFI/boot/checksum.kova"] = efiGood ? loaderLine() : line("KovaBootLoader.efi", sampleBytes(kLoader.size(), 7));
    f["checksum.kova"] = rootGood ? startupLine() : line("startup.nsh", std::string(kStartup.size(), 'x'));
    return f;
}

TEST(FactoryVerify, BitsNameTheCheckedFiles)
{
    struct Case {
        int bits;
        bool efiGood, rootGood;
        int result;
        const char *message;  // null: none
    } cases[] = {
        {0, true, true, -1, "invalid parameters."},
        {1, true, false, 0, nullptr},
        {1, false, true, -1, "fail to verify checksum."},
        {2, false, true, 0, nullptr},
        {2, true, false, -1, "fail to verify checksum."},
        {4, false, true, 0, nullptr},
        {6, true, false, -1, "fail to verify checksum."},
        {3, true, true, 0, nullptr},
        {3, false, true, -1, "fail to verify checksum."},
        {3, true, false, -1, "fail to verify checksum."},
        {7, true, true, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + (c.efiGood ? " efi good" : " efi bad") +
                     (c.rootGood ? " root good" : " root bad"));
        Scene s;
        s.partition = verifiable(c.efiGood, c.rootGood);
        Nas nas(s);
        EXPECT_EQ(nas.drive({"mount1", "factoryverify", std::to_string(c.bits), "umount1"}),
                  (std::vector<std::string>{"mount1=0", "factoryverify=" + std::to_string(c.result), "umount1=0"}));
        std::vector<std::string> texts;
        for (const auto &r : nas.m.syslog())
            if (r.text.rfind("KOVAFactoryVerifyPatch(", 0) == 0) texts.push_back(r.message());
        EXPECT_EQ(texts, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
        expectFiles(nas.partitionFiles(), nas.before);
    }
}

TEST(FactoryUpgrade, TriesAndResults)
{
    struct Case {
        const char *name;
        Scene setup;
        bool group;
        std::string result;  // "result flag"
        int updateRetries;   // "failed to update factory partition, retry N" at LOG_INFO, N from 0
        int verifyRetries;   // "failed to verify images, retry N"
        int bits;            // what the partition holds afterwards
        std::optional<std::string> grubVerAfter;
    };
    auto setup = [](int build, const std::string &onPartition, PatchSpec patch) {
        Scene s;
        s.build = build;
        s.partition = {{"GRUB_VER", grubVer(onPartition)}};
        s.patch = std::move(patch);
        return s;
    };
    PatchSpec ok;
    PatchSpec unlisted;
    unlisted.unlisted = {"KovaBootLoader.efi"};
    PatchSpec wrong;
    wrong.wrongLine = {"KovaBootLoader.efi"};
    PatchSpec wrongFlash;
    wrongFlash.wrongLine = {"FvUpdateSpi.efi"};
    const Case cases[] = {
        {"nothing to do", setup(7000, "4", ok), false, "0 0", 0, 0, 0, grubVer("4")},
        {"updated and verified", setup(2000, "3", ok), false, "0 0", 0, 0, 7, grubVer("4")},
        {"a line missing five times", setup(5000, "3", unlisted), false, "-1 0", 5, 0, 0, grubVer("3")},
        {"a verification failing five times", setup(5000, "3", wrong), false, "21 0", 0, 5, 1, grubVer("4")},
        {"the root checksum file failing", setup(3000, "4", wrongFlash), false, "21 0", 0, 5, 5, grubVer("4")},
        // The first try left the new GRUB version on the partition: above
        // build 5598 the loader is then not selected again.
        {"a failed verification, then nothing to do", setup(6000, "3", wrong), false, "0 0", 0, 1, 1, grubVer("4")},
        {"a group update gives up at once", setup(5000, "3", wrong), true, "21 1", 0, 1, 1, grubVer("4")},
        {"a group update retries a failed update", setup(5000, "3", unlisted), true, "-1 0", 5, 0, 0, grubVer("3")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Nas nas(c.setup);
        EXPECT_EQ(nas.drive({"group", c.group ? "1" : "0", "factoryupgrade"}),
                  (std::vector<std::string>{std::string("group=") + (c.group ? "1" : "0"),
                                            "factoryupgrade=" + c.result}));
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(nas.count(LOG_INFO, "failed to update factory partition, retry " + std::to_string(i)),
                      i < c.updateRetries ? 1 : 0)
                << i;
            EXPECT_EQ(nas.count(LOG_ERR, "failed to verify images, retry " + std::to_string(i)),
                      i < c.verifyRetries ? 1 : 0)
                << i;
        }
        EXPECT_EQ(nas.count(LOG_ERR, "fail to verify checksum."), c.verifyRetries);
        expectFiles(nas.partitionFiles(), updated(nas.before, c.bits, c.grubVerAfter, c.setup.patch.wrongLine));
        nas.expectReleased();
    }
}

TEST(FactoryUpgrade, NullFlag)
{
    Scene s;
    Nas nas(s);
    EXPECT_EQ(nas.drive({"factoryupgradenull"}), std::vector<std::string>{"factoryupgradenull=21"});
    EXPECT_TRUE(nas.logged("Error parameter"));
    expectFiles(nas.partitionFiles(), nas.before);
}

TEST(FactoryUpgrade, PartitionThatCannotBeMountedForTheVerification)
{
    Scene s;
    s.build = 3000;
    s.patch.loader = false;  // two mounts a try: the update's, then the verification's
    Nas nas(s);
    nas.m.installProgram("/usr/bin/mkdir", "/root/mkdir");
    // Every second creation of the mount point fails, so each verification
    // finds no partition; the lock is not taken for it.
    FakeProgram mkdir(nas.m, "/usr/bin/mkdir",
                      "if [ \"$2\" = /tmp/bootmnt ]; then\n"
                      "  n=$(($(cat /root/mounts 2>/dev/null || echo 0) + 1)); echo $n > /root/mounts\n"
                      "  [ $((n % 2)) = 0 ] && exit 1\n"
                      "fi\n"
                      "exec /root/mkdir \"$@\"");
    EXPECT_EQ(nas.drive({"group", "1", "factoryupgrade"}),
              (std::vector<std::string>{"group=1", "factoryupgrade=21 0"}));
    EXPECT_EQ(nas.m.root().read("/root/mounts"), "10\n");
    EXPECT_EQ(nas.count(LOG_ERR, "Failed to mount factory partition"), 5);
    EXPECT_EQ(nas.count(LOG_ERR, "fail to verify checksum."), 0);
    expectFiles(nas.partitionFiles(), updated(nas.before, 4, grubVer("4")));
    nas.expectReleased();
}

// Option -f of the updater: the directory after the option, the update's
// result as the exit status, no progress line.
TEST(FactoryOption, ExitStatusIsTheUpdatesResult)
{
    PatchSpec unlisted;
    unlisted.unlisted = {"KovaBootLoader.efi"};
    PatchSpec wrong;
    wrong.wrongLine = {"startup.nsh"};
    struct Case {
        const char *name;
        PatchSpec patch;
        std::vector<std::string> extra;  // after the directory
        int status;
        int bits;
        std::string message;
    } cases[] = {
        {"updated", PatchSpec{}, {}, 0, 7, ""},
        {"acts at once: a refused option after it is not read", PatchSpec{}, {"-z"}, 0, 7, ""},
        {"verification failing five times", wrong, {}, 21, 7, "failed to verify images, retry 4"},
        {"a line missing five times", unlisted, {}, 255, 0, "failed to update factory partition, retry 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.build = 2000;
        s.partition = {{"GRUB_VER", grubVer("3")}};
        s.patch = c.patch;
        Nas nas(s);
        std::vector<std::string> args = {"-f", kPatchDir};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = nas.runUpdater(args);
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(nas.m.root().exists("/tmp/update.progress"));
        for (const auto &msg : nas.m.logMessages()) {
            EXPECT_EQ(msg.find("invalid option"), std::string::npos) << msg;
            EXPECT_EQ(msg.find("Failed to accomplish the update!"), std::string::npos) << msg;
        }
        if (!c.message.empty()) {
            EXPECT_TRUE(nas.m.logged(c.status == 255 ? LOG_INFO : LOG_ERR, c.message));
        }
        expectFiles(nas.partitionFiles(),
                    updated(nas.before, c.bits, c.bits ? grubVer("4") : grubVer("3"), c.patch.wrongLine));
        nas.expectReleased();
    }
}

// The old components of a partition that an earlier update brought, each
// with its checksum file.
const std::string kOldLoader = sampleBytes(16 << 10, 51);
const std::string kOldStartup = "@echo -off\r\nfs0:\\EFI\\boot\\old.efi\r\n";
const std::string kOldFlash = sampleBytes(8 << 10, 53);

// Only the one component in the patch, at a build that selects it: the
// boot loader (bit 1), the startup script (2) or the flash image updater
// (4); the old files of all three on the partition, or none of the one.
Scene oneComponent(int bit, bool oldThere = true)
{
    Scene s;
    s.build = bit == 1 ? 5000 : bit == 2 ? 2000 : 3000;
    s.patch.loader = bit == 1;
    s.patch.startup = bit == 2;
    s.patch.flash = bit == 4;
    s.partition = {{"GRUB_VER", grubVer("4")},
                   {"EFI/boot/KovaBootLoader.efi", kOldLoader},
                   {"EFI/boot/checksum.kova", line("KovaBootLoader.efi", kOldLoader)},
                   {"startup.nsh", kOldStartup},
                   {"FvUpdateSpi.efi", kOldFlash},
                   {"checksum.kova", line("startup.nsh", kOldStartup) + line("FvUpdateSpi.efi", kOldFlash)}};
    if (!oldThere && bit == 1) {
        s.partition.erase("EFI/boot/KovaBootLoader.efi");
        s.partition.erase("EFI/boot/checksum.kova");
    }
    if (!oldThere && bit == 2) {
        s.partition.erase("startup.nsh");
        s.partition["checksum.kova"] = line("FvUpdateSpi.efi", kOldFlash);
    }
    return s;
}

// Leaves about roomKb free on the factory partition (root's reserve
// included): a filler takes the rest, removed again by takeFiller.
void leaveRoom(Nas &nas, unsigned roomKb) { upgradetest::leavePartitionRoom(nas.m, "/dev/kovaboot1", roomKb); }
void takeFiller(Nas &nas) { nas.m.inspect("/dev/kovaboot1").tree().remove("/.filler"); }

// What -f leaves besides the partition: nothing of the replacement in /var
// or on the volume. Left out: what every run leaves (the update log, the
// run lock, the mount point, the collection file, the verifier's scratch
// file) and the patch, which a case may change between runs.
upgradetest::Files machineState(Nas &nas)
{
    return upgradetest::without(upgradetest::machineFiles(nas.m),
                                {"/var/log/kovaupdate.log", "/var/run/kovaupdate.lock", "/tmp/bootmnt", kCollection,
                                 "/tmp/cksum.tmp", kPatchDir});
}

// -f on a factory partition with room for a component's new file only in
// the old one's place (less free than the new file needs beside the old):
// the component goes in with its checksum file and verifies, and nothing is
// left over; with less room than even in place, nothing on the partition
// changes.
TEST(FactoryOption, ComponentFitsWhereTheOldOneWas)
{
    struct Case {
        const char *name;
        int bit;
        unsigned roomKb;
        bool in;
        bool oldThere = true;
    } cases[] = {
        {"boot loader, room only in place", 1, 14, true},
        {"boot loader, too little even in place", 1, 4, false},
        // Its directory made for it goes again.
        {"boot loader new, too little room", 1, 8, false, false},
        {"startup script, no room but in place", 2, 0, true},
        {"startup script new, no room", 2, 0, false, false},
        {"flash image updater, room only in place", 4, 12, true},
        {"flash image updater, too little even in place", 4, 4, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Nas nas(oneComponent(c.bit, c.oldThere));
        const upgradetest::Files machine = machineState(nas);
        leaveRoom(nas, c.roomKb);
        RunResult r = nas.runUpdater({"-f", kPatchDir});
        ASSERT_TRUE(r.exited()) << r.err;
        // A copy that could not be made leaves the result at 0: up to date.
        EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
        EXPECT_EQ(nas.logged("fail to verify checksum."), false);
        takeFiller(nas);
        Files expected = nas.before;
        if (c.in) {
            expected = updated(expected, c.bit, grubVer("4"));
            // The root checksum file then holds the one component's line.
        }
        expectFiles(nas.partitionFiles(), expected);
        EXPECT_EQ(nas.m.inspect("/dev/kovaboot1").tree().exists("/EFI"), c.oldThere || c.bit != 1);
        EXPECT_EQ(upgradetest::filesDiff(machineState(nas), machine), "");
        nas.expectReleased();
    }
}


// A component and its checksum file belong together: when the checksum
// file's copy fails, the component goes back; when the run is killed
// there, the next run that mounts the partition puts the pair back before
// anything else (a run with nothing to update leaves every file old), or
// updates it whole.
TEST(FactoryOption, ComponentAndItsChecksumFileTogether)
{
    const char *const kEfi = "/tmp/checksum.kova.boot1\\ /tmp/bootmnt/EFI/boot/.checksum.kova.tmp";
    const char *const kRoot = "/tmp/checksum.kova.boot1\\ /tmp/bootmnt/.checksum.kova.tmp";
    struct Case {
        const char *name;
        int bit;
        const char *action;  // "fail" or "kill"
        bool nextUpdates;    // after a kill: the next run has the component to update, else nothing
    } cases[] = {
        {"boot loader: checksum copy fails", 1, "fail", false},
        {"boot loader: killed, next run has nothing to do", 1, "kill", false},
        {"boot loader: killed, next run updates", 1, "kill", true},
        {"startup script: checksum copy fails", 2, "fail", false},
        {"startup script: killed, next run has nothing to do", 2, "kill", false},
        {"flash image updater: checksum copy fails", 4, "fail", false},
        {"flash image updater: killed, next run updates", 4, "kill", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool kill = std::string(c.action) == "kill";
        Nas nas(oneComponent(c.bit));
        const upgradetest::Files machine = machineState(nas);
        nas.m.installProgram("/usr/bin/cp", "/root/cp");
        {
            FakeProgram cp(nas.m, "/usr/bin/cp", hvxtest::actingCp(c.bit == 1 ? kEfi : kRoot, c.action));
            RunResult r = nas.runUpdater({"-f", kPatchDir});
            // Lazily: a script that killed the run may not have closed it yet.
            nas.m.unmount("/usr/bin/cp", true);
            if (kill) {
                ASSERT_TRUE(r.signaled() && r.signal() == SIGKILL) << r.err;
            } else {
                ASSERT_TRUE(r.exited()) << r.err;
                EXPECT_EQ(r.exitCode(), 255);
            }
        }
        if (!kill) {
            expectFiles(nas.partitionFiles(), nas.before);
            EXPECT_EQ(upgradetest::filesDiff(machineState(nas), machine), "");
            nas.expectReleased();
            continue;
        }
        // A killed run leaves its mount behind; the pair is recorded.
        nas.m.sh("umount /tmp/bootmnt");
        EXPECT_TRUE(nas.m.root().exists("/var/.updater_kovaboot1.replace"));
        if (!c.nextUpdates)
            for (const char *f : {"KovaBootLoader.efi", "startup.nsh", "FvUpdateSpi.efi"})
                nas.m.root().remove(std::string(kPatchDir) + "/" + f);
        RunResult again = nas.runUpdater({"-f", kPatchDir});
        ASSERT_TRUE(again.exited()) << again.err;
        EXPECT_EQ(again.exitCode(), 0);
        expectFiles(nas.partitionFiles(), c.nextUpdates ? updated(nas.before, c.bit, grubVer("4")) : nas.before);
        EXPECT_EQ(upgradetest::filesDiff(machineState(nas), machine), "");
        nas.expectReleased();
    }
}

}  // namespace
