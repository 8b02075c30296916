// -p on the simulated NAS: the verdicts of the pre-check and the reason file
// the user interface reads.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hvxsim/machine.h"

namespace {

using namespace std::chrono_literals;

// The verdict file the program leaves for the user interface. PreCheck plants an earlier one
// before each run, so a test can tell whether the run rewrote it, removed it or left it alone.
const char *const kReasonFile = "/tmp/customized_reason";
// The patch is installed here, and the program runs as kPatchDir + "/updater". Its texts are
// looked up below it as texts/<lang>/strings, as the paths in PreCheckStrings show.
const char *const kPatchDir = "/upd@te";

// The English strings file of the patch. In not_enough_version the tests expect %s to become "NAS"
// and the required version, for example "NAS 6.0-7321", with "NAS" coming from the os_name that
// PreCheck installs.
const std::string kStrings =
    "not_enough_version=\"Please update to %s first.\"\n"
    "full_volume_desc=\"Not enough free space.\"\n"
    "ldap_with_sha_desc=\"Disable the LDAP server first.\"\n"
    "incompatible_desc=\"These packages stop working:\"\n"
    "never_support_desc=\"These packages are not supported:\"\n";

// One package as it appears in a soft reason: a list item after the table's heading, and the table
// is closed by "<br>".
std::string Li(const std::string &name) { return "<li style=\"list-style-position: inside;\">" + name + "</li>"; }
// The whole file content the program is expected to write: two keys, each line ending in a line
// feed. The cases use "no" for hard reasons and "yes" for soft ones.
std::string Reason(const std::string &canContinue, const std::string &reason)
{
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}
// The verdict when nothing blocks or warns: the update may go on and the reason is empty.
const std::string kNothing = Reason("yes", "");
// The soft reason for too little package space: full_volume_desc followed by "<br>".
const std::string kNoSpace = "Not enough free space.<br>";

constexpr uint64_t kMiB = 1 << 20;
// A volume holding LUNs is blocked at exactly this much free space and passes at one page more, so
// the check needs strictly more than 100 MiB free.
constexpr uint64_t kIscsiLimit = 100 * kMiB;

// One volume to mount. bytes is its size, and an empty volume's free space is close to it. A
// readOnly volume is filled under /mnt first and bound read-only afterwards.
struct Volume {
    std::string path;
    uint64_t bytes;
    bool readOnly = false;
};

// Everything a case may vary. The defaults give a 6.2-7500 system with one 256 MiB volume and the
// English strings, run with -p, which NothingToReport expects to pass.
struct Nas {
    int major = 6, minor = 2, build = 7500;
    std::vector<Volume> volumes = {{"/volume1", 256 * kMiB}};
    std::vector<std::pair<std::string, std::string>> files;  // any machine file
    std::optional<std::string> strings = kStrings;           // texts/enu/strings of the patch
    std::vector<std::pair<std::string, std::string>> texts;  // further texts/<lang>/strings
    // Written into the patch's version record as packageextractsize and compared, in KB, with the
    // volumes' free space.
    long long packageKB = 0;
    std::vector<std::string> args = {"-p"};
    // False drops the patch's version record altogether, as ThePatchRecordIsNeeded does.
    bool patchVersion = true;
    // Unset leaves the Command's own default. When set, it lets the strings tests vary the path
    // the program believes it was started from.
    std::optional<std::string> argv0;  // as the program is started
    std::string cwd = "/";
    // Files below the host's read-only /usr, put on a writable layer of the
    // machine's own.
    std::vector<std::pair<std::string, std::string>> usrFiles;
};

// Builds the machine and runs the program once, inside the constructor. m stays usable afterwards,
// so a test can change files and run again on the same machine.
struct PreCheck {
    hvxsim::Machine m;
    hvxsim::RunResult r;

    // Builds the machine, leaves an earlier reason file and runs the
    // program. A read-only volume is filled first, then bound read-only.
    explicit PreCheck(const Nas &s, const std::string &earlier = "can_continue=no\nreason=earlier\n")
    {
        // The installed system's version; productversion is "major.minor", so TooOld(6, 0, 7000)
        // gives "6.0".
        hvxsim::SystemSpec sys;
        sys.major = s.major;
        sys.minor = s.minor;
        sys.build = s.build;
        sys.productversion = std::to_string(s.major) + "." + std::to_string(s.minor);
        sys.defaultsInfo = {{"os_name", "NAS"}};
        m.installSystem(sys);
        // A read-only volume is first mounted under /mnt so that the files at 564 can still be
        // written into it.
        for (const auto &v : s.volumes) m.addVolume(v.readOnly ? "/mnt" + v.path : v.path, v.bytes);
        // filePath sends any file on a read-only volume to its /mnt mount.
        for (const auto &[path, content] : s.files) m.root().write(filePath(s, path), content);
        // /usr is read-only on the host. A 1 MiB tmpfs holds the overlay's upper and work
        // directories, and once the overlay is mounted, files written to /usr paths land in the
        // upper layer.
        if (!s.usrFiles.empty()) {
            m.mountTmpfs("/.usr", 1 << 20);
            auto layer = m.sh("mkdir /.usr/up /.usr/work && mount -t overlay overlay "
                              "-o lowerdir=/usr,upperdir=/.usr/up,workdir=/.usr/work /usr");
            // A failed overlay is recorded, but the run still goes ahead, so the case fails
            // instead of hanging on a missing file.
            if (!layer.exited() || layer.exitCode() != 0) ADD_FAILURE() << layer.err;
            for (const auto &[path, content] : s.usrFiles) m.root().write(path, content);
        }
        // The binding comes only after every file has been written, so each read-only volume holds
        // its files and is still seen at its own path.
        for (const auto &v : s.volumes)
            if (v.readOnly) m.bind("/mnt" + v.path, v.path, true);

        // A patch with no strings set gets no texts/enu/strings at all. Each further language adds
        // texts/<lang>/strings, so "dir/strings" turns texts/dir/strings into a directory.
        hvxsim::PatchVersion pv;
        pv.packageextractsize = s.packageKB;
        hvxsim::Patch p;
        p.version(pv);
        if (!s.patchVersion) p.noVersion();
        if (s.strings) p.file("texts/enu/strings", *s.strings, false);
        for (const auto &[lang, text] : s.texts) p.file("texts/" + lang + "/strings", text, false);
        hvxsim::Command c;
        c.program = m.installPatch(p, kPatchDir);
        c.args = s.args;
        c.argv0 = s.argv0;
        c.cwd = s.cwd;
        // Bounds a run that would otherwise block the suite.
        c.timeLimit = 30s;
        // The earlier verdict is written last, after all setup. An empty one plants no file, which
        // lets the HA test check that the run creates none.
        if (!earlier.empty()) m.root().write(kReasonFile, earlier);
        // Clears the log so that logged() sees only this run's messages, not those of the setup
        // steps.
        m.clearSyslog();
        r = m.run(c);
    }
    // Maps a path on a read-only volume to its /mnt mount, for example /volume2/@iSCSITrg/x to
    // /mnt/volume2/@iSCSITrg/x. The prefix test includes the slash, so /volume10 never matches
    // /volume1.
    static std::string filePath(const Nas &s, const std::string &path)
    {
        for (const auto &v : s.volumes)
            if (v.readOnly && path.rfind(v.path + "/", 0) == 0) return "/mnt" + path;
        return path;
    }
    int exitCode() const { return r.exitCode(); }
    // nullopt means the file is absent, which tests must tell apart from a file with empty
    // content.
    std::optional<std::string> reason() const
    {
        if (!m.root().exists(kReasonFile)) return std::nullopt;
        return m.root().read(kReasonFile);
    }
    // Only LOG_ERR messages are matched.
    bool logged(const std::string &message) { return m.logged(LOG_ERR, message); }
};

// The free bytes of a mounted file system as the program will see them.
uint64_t Avail(hvxsim::Machine &m, const std::string &path)
{
    // %a is the blocks free to unprivileged users and %S the fundamental block size; their product
    // is the free bytes. For 100 MiB + 4096 holding one small file, this gives 100 MiB.
    auto r = m.sh("stat -f -c '%a %S' " + path);
    unsigned long long blocks = 0, size = 0;
    // On unparsed output the failure is recorded and 0 is returned, because blocks stays 0.
    if (sscanf(r.out.c_str(), "%llu %llu", &blocks, &size) != 2) ADD_FAILURE() << r.out << r.err;
    return blocks * size;
}

// A LUN configuration with one section. A configuration without any section does not count as
// holding LUNs.
const std::string kLun = "[iqn.lun1]\nsize=1024\n";

struct Case {
    const char *name;
    Nas setup;
    int exit;
    std::string reason;
    // Each of these must have been logged at LOG_ERR; other messages may be logged too.
    std::vector<std::string> messages = {};  // among those logged
};

// The pre-check must print nothing and must not create the update's progress file, whatever the
// verdict.
void RunCases(const std::vector<Case> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PreCheck pc(c.setup);
        ASSERT_TRUE(pc.r.exited()) << pc.r.err;
        EXPECT_EQ(pc.exitCode(), c.exit);
        // A missing file reads as "(no file)", which matches no expected verdict.
        EXPECT_EQ(pc.reason().value_or("(no file)"), c.reason);
        for (const auto &msg : c.messages) EXPECT_TRUE(pc.logged(msg)) << msg;
        EXPECT_EQ(pc.r.out, "");
        EXPECT_FALSE(pc.m.root().exists("/tmp/update.progress"));
    }
}

// Sets only the version; despite its name the result can pass, as 6.0-7321 does.
Nas TooOld(int major, int minor, int build)
{
    Nas s;
    s.major = major;
    s.minor = minor;
    s.build = build;
    return s;
}

TEST(PreCheckVerdict, NothingToReport)
{
    // The first case also expects the package-space check to log success.
    RunCases({
        {"an ordinary system", Nas{}, 0, kNothing, {"CheckPackageSizeFullVolume, err=0"}},
        {"build 7321 is not too old", TooOld(6, 0, 7321), 0, kNothing},
    });
}

// Exit 62 marks a refusal. Each row pairs an installed version with the one it must reach first,
// for example 6.0-7320 needs 6.0-7321 and 5.2-5564 needs 5.2-5565. The logged orgHVXVersion is
// major*100+minor, such as 600 or 502.
TEST(PreCheckVerdict, TooOldAlongTheTable)
{
    auto reason = [](const std::string &version) {
        return Reason("no", "Please update to NAS " + version + " first.");
    };
    RunCases({
        {"6.0-7320", TooOld(6, 0, 7320), 62, reason("6.0-7321"), {"orgHVXVersion=600", "Version not enough"}},
        {"5.2-5564", TooOld(5, 2, 5564), 62, reason("5.2-5565"), {"orgHVXVersion=502"}},
        {"5.2-5565", TooOld(5, 2, 5565), 62, reason("6.0-7321")},
        {"5.0 (code 500)", TooOld(5, 0, 5000), 62, reason("5.2-5565")},
        {"4.9 (code 409)", TooOld(4, 9, 5000), 62, reason("5.0")},
        {"4.3 (code 403)", TooOld(4, 3, 3000), 62, reason("5.0")},
        {"4.2 (code 402)", TooOld(4, 2, 3000), 62, reason("4.3")},
        {"2.1 (code 201)", TooOld(2, 1, 1000), 62, reason("4.3")},
        {"2.0 (code 200)", TooOld(2, 0, 1000), 62, reason("2.1")},
        {"6.0-7000", TooOld(6, 0, 7000), 62, reason("6.0-7321")},
    });
}

// notEnough goes into the file right after '=', so callers supply the quotes themselves. Build
// 7000 makes the system too old.
Nas WithStrings(const std::string &notEnough, int build = 7000)
{
    Nas s = TooOld(6, 0, build);
    s.strings = "not_enough_version=" + notEnough + "\nfull_volume_desc=\"Not enough free space.\"\n";
    return s;
}

TEST(PreCheckVerdict, TooOldTextFromTheStringsFile)
{
    Nas noKey = TooOld(6, 0, 7000);
    noKey.strings = "full_volume_desc=\"x\"\n";
    // 512 characters is one too many: the value is dropped, and the too-old step writes no text.
    Nas tooLong = WithStrings(std::string(512, 'x'));
    // 509 characters plus %s is 511, the longest value kept; the expected reason is the 509
    // characters followed by "NAS 6.0-7321".
    Nas longest = WithStrings(std::string(509, 'x') + "%s");
    RunCases({
        {"no placeholder: the text as it stands", WithStrings("\"Update first.\""), 62,
         Reason("no", "Update first.")},
        // Shown, never interpreted as a format.
        {"%n, %d and a second %s", WithStrings("\"%n %d %s, then %s at 100%%\""), 62,
         Reason("no", "%n %d NAS 6.0-7321, then %s at 100%")},
        {"HTML and quotes kept", WithStrings("\"<b>%s</b> \"now\"\""), 62, Reason("no", "<b>NAS 6.0-7321</b> \"now\"")},
        {"511 characters and the argument", longest, 62, Reason("no", std::string(509, 'x') + "NAS 6.0-7321")},
        // Without a text the later checks decide; the answer is theirs.
        {"key missing", noKey, 0, kNothing},
        {"empty value", WithStrings("\"\""), 0, kNothing},
        {"value longer than 511 characters", tooLong, 0, kNothing},
    });
}

// Exit 62 still comes out, but the verdict is the soft check's "yes" and the too-old step logs
// nothing.
TEST(PreCheckVerdict, TooOldWithoutTextLeavesNoOnlyUntilTheSoftCheck)
{
    // The too-old step writes "no" with an empty reason; the soft check
    // rewrites both keys.
    Nas s = WithStrings("\"\"");
    s.files = {{"/var/packages/GateWarden/enabled", ""}};
    // Adds a heading for the unsupported packages' table so the soft reason has its text.
    s.strings = *s.strings + "never_support_desc=\"Unsupported:\"\n";
    PreCheck pc(s);
    EXPECT_EQ(pc.exitCode(), 62);
    EXPECT_EQ(pc.reason(), Reason("yes", "Unsupported:" + Li("Gate Warden") + "<br>"));
    EXPECT_FALSE(pc.logged("Version not enough"));
}

Nas Iscsi(std::vector<Volume> volumes, std::vector<std::pair<std::string, std::string>> files)
{
    Nas s;
    s.volumes = std::move(volumes);
    s.files = std::move(files);
    return s;
}

// atLimit leaves exactly 100 MiB free once the configuration file takes its page, as
// IscsiBoundaryIsTheRealFreeSpace checks, so it is blocked; 4096 more passes.
TEST(PreCheckVerdict, IscsiLunVolumes)
{
    // One page of the volume goes to the configuration file.
    const uint64_t atLimit = kIscsiLimit + 4096;
    // Either of these two configurations can show that a volume holds LUNs.
    const std::string trg = "/@iSCSITrg/iscsi_lun.conf";
    const std::string lun = "/@iSCSI/LUN/iscsi_lun.conf";
    // A blocked volume is named in brackets after the full-volume text.
    auto blocked = [](const std::string &volume) {
        return Reason("no", "Not enough free space.<br>[" + volume + "]");
    };
    RunCases({
        {"at 100 MiB free", Iscsi({{"/volume1", atLimit}}, {{"/volume1" + trg, kLun}}), 62, blocked("/volume1"),
         {"Out of free space for iSCSI LUN updater. root path: /volume1",
          "Failed to pass free volume space hard check for iSCSI LUN updater."}},
        {"past 100 MiB free", Iscsi({{"/volume1", atLimit + 4096}}, {{"/volume1" + trg, kLun}}), 0, kNothing},
        {"the second file", Iscsi({{"/volume1", 8 * kMiB}}, {{"/volume1" + lun, kLun}}), 62, blocked("/volume1")},
        {"first file without sections, second with", 
         Iscsi({{"/volume1", 8 * kMiB}}, {{"/volume1" + trg, "size=1\n"}, {"/volume1" + lun, kLun}}), 62,
         blocked("/volume1")},
        {"no section in either", Iscsi({{"/volume1", 8 * kMiB}}, {{"/volume1" + trg, "size=1\n"}}), 0, kNothing},
        {"no LUN configuration", Iscsi({{"/volume1", 8 * kMiB}}, {}), 0, kNothing},
        {"a directory in the file's place", Iscsi({{"/volume1", 8 * kMiB}}, {{"/volume1" + trg + "/x", kLun}}), 0,
         kNothing},
        {"an external volume", Iscsi({{"/volumeUSB1", 8 * kMiB}}, {{"/volumeUSB1" + trg, kLun}}), 62,
         blocked("/volumeUSB1")},
        {"a read-only volume is not examined",
         Iscsi({{"/volume1", 256 * kMiB}, {"/volume2", 8 * kMiB, true}}, {{"/volume2" + trg, kLun}}), 0, kNothing},
        {"the first of two in mount order",
         Iscsi({{"/volume2", 8 * kMiB}, {"/volume1", 8 * kMiB}}, {{"/volume1" + trg, kLun}, {"/volume2" + lun, kLun}}),
         62, blocked("/volume2")},
        {"a full volume without LUNs before one with them",
         Iscsi({{"/volume1", 8 * kMiB}, {"/volume2", 8 * kMiB}}, {{"/volume2" + trg, kLun}}), 62, blocked("/volume2")},
        // The mount table writes the line feed as "\012"; the reason stays on
        // its one line.
        {"a line feed in the volume's path", Iscsi({{"/volume1\nx", 8 * kMiB}}, {{"/volume1\nx" + trg, kLun}}), 62,
         blocked("/volume1 x"), {"Out of free space for iSCSI LUN updater. root path: /volume1\nx"}},
    });
}

// Hard reasons are taken in order: too old, then a LUN volume without room. The package and space
// reasons never appear. A too-old step without text does not end the check.
TEST(PreCheckVerdict, TheFirstHardReasonEndsTheCheck)
{
    // Every reason at once: a too-old system, a full volume with LUNs, an
    // enabled package and too little space for the packages.
    auto everything = [](int build) {
        Nas s = TooOld(6, 0, build);
        s.volumes = {{"/volume1", 8 * kMiB}};
        s.files = {{"/volume1/@iSCSITrg/iscsi_lun.conf", kLun}, {"/var/packages/MarbleCrate/enabled", ""}};
        // 1 GiB in KB, far beyond twice the 8 MiB volume.
        s.packageKB = 1 << 20;
        return s;
    };
    Nas noTooOldText = everything(7000);
    noTooOldText.strings = "not_enough_version=\"\"\nfull_volume_desc=\"Not enough free space.\"\n";
    const std::string iscsi = Reason("no", "Not enough free space.<br>[/volume1]");
    RunCases({
        {"too old first", everything(7000), 62, Reason("no", "Please update to NAS 6.0-7321 first.")},
        {"then the LUN volume", everything(7321), 62, iscsi},
        {"a too-old system without a text goes on to the LUN volume", noTooOldText, 62, iscsi},
    });
}

// The path's line feed becomes a space in the reason. The expected log is checked for the absence
// of any message starting "Failed to set key value".
TEST(PreCheckVerdict, ALineFeedInTheReasonKeepsTheReason)
{
    // The too-old step leaves "no" with an empty reason; the LUN volume's
    // reason, whose path holds a line feed, must replace that empty one.
    Nas s = TooOld(6, 0, 7000);
    s.strings = "not_enough_version=\"\"\nfull_volume_desc=\"Not enough free space.\"\n";
    s.volumes = {{"/volume1\n", 8 * kMiB}};
    s.files = {{"/volume1\n/@iSCSITrg/iscsi_lun.conf", kLun}};
    PreCheck pc(s);
    EXPECT_EQ(pc.exitCode(), 62);
    EXPECT_EQ(pc.reason(), Reason("no", "Not enough free space.<br>[/volume1 ]"));
    for (const auto &msg : pc.m.logMessages()) EXPECT_EQ(msg.rfind("Failed to set key value", 0), std::string::npos) << msg;
}

// Proves the page that the 100 MiB + 4096 cases rely on.
TEST(PreCheckVerdict, IscsiBoundaryIsTheRealFreeSpace)
{
    // The cases above take the page the file needs for granted: check it.
    hvxsim::Machine m;
    m.addVolume("/volume1", kIscsiLimit + 4096);
    m.root().write("/volume1/@iSCSITrg/iscsi_lun.conf", kLun);
    EXPECT_EQ(Avail(m, "/volume1"), kIscsiLimit);
}

// Pairs of package id and the name shown for it. The first table is incompatible packages, the
// second packages never supported.
TEST(PreCheckVerdict, EachPackageAloneAndBothTables)
{
    const std::pair<const char *, const char *> incompatible[] = {
        {"MarbleCrate", "MarbleCrate"}, {"Fenwick Media Server", "Fenwick"}, {"TinsoundServer", "TinsoundServer"}};
    const std::pair<const char *, const char *> never[] = {{"Cobaltline", "Cobaltline"},
                                                           {"FlowSplitter", "FlowSplitter"},
                                                           {"EpochVault", "Epoch Vault"},
                                                           {"SkyDepotBackup", "SkyDepot Backup"},
                                                           {"GateWarden", "Gate Warden"}};
    // A package counts when /var/packages/<id>/enabled exists; the tests create it empty.
    auto enabled = [](std::vector<std::string> ids) {
        Nas s;
        for (const auto &id : ids) s.files.push_back({"/var/packages/" + id + "/enabled", ""});
        return s;
    };
    std::vector<Case> cases;
    // Each incompatible package alone also logs "Inform user or block update flow". Exit is 62
    // even though can_continue stays "yes".
    for (const auto &[id, name] : incompatible)
        cases.push_back({id, enabled({id}), 62, Reason("yes", "These packages stop working:" + Li(name) + "<br>"),
                         {"Inform user or block update flow"}});
    for (const auto &[id, name] : never)
        cases.push_back({id, enabled({id}), 62, Reason("yes", "These packages are not supported:" + Li(name) + "<br>")});
    // Table order, not the order of the flags.
    cases.push_back({"both tables", enabled({"GateWarden", "TinsoundServer", "EpochVault", "MarbleCrate"}), 62,
                     Reason("yes", "These packages stop working:" + Li("MarbleCrate") + Li("TinsoundServer") +
                                       "<br>These packages are not supported:" + Li("Epoch Vault") +
                                       Li("Gate Warden") + "<br>")});
    cases.push_back({"every package",
                     enabled({"MarbleCrate", "Fenwick Media Server", "TinsoundServer", "Cobaltline", "FlowSplitter",
                              "EpochVault", "SkyDepotBackup", "GateWarden"}),
                     62,
                     Reason("yes", "These packages stop working:" + Li("MarbleCrate") + Li("Fenwick") +
                                       Li("TinsoundServer") + "<br>These packages are not supported:" +
                                       Li("Cobaltline") + Li("FlowSplitter") + Li("Epoch Vault") +
                                       Li("SkyDepot Backup") + Li("Gate Warden") + "<br>")});
    // An INFO file without enabled, enabled as a directory, and a lower-case id: none of these
    // counts as an enabled package.
    Nas notEnabled;
    notEnabled.files = {{"/var/packages/MarbleCrate/INFO", ""}, {"/var/packages/GateWarden/enabled/x", ""},
                        {"/var/packages/marblecrate/enabled", ""}};
    cases.push_back({"installed but not enabled, a directory, another case", notEnabled, 0, kNothing});
    // Without a heading text, the list item and "<br>" still appear.
    Nas noHeading = enabled({"Cobaltline"});
    noHeading.strings = "full_volume_desc=\"x\"\n";
    cases.push_back({"no heading text", noHeading, 62, Reason("yes", Li("Cobaltline") + "<br>")});
    RunCases(cases);
}

TEST(PreCheckVerdict, PackageSpace)
{
    // The volume is empty: its free space is its size.
    const uint64_t volume = 64 * kMiB;
    // 64 MiB is 65536 KB, so half is 32768 KB. Twice that equals the free space and is refused;
    // twice half - 1 is 65534 KB and fits, so the room needed is strictly more than twice the
    // size.
    const long long half = static_cast<long long>(volume >> 10) / 2;
    auto space = [&](std::vector<Volume> volumes, long long packageKB) {
        Nas s;
        s.volumes = std::move(volumes);
        s.packageKB = packageKB;
        return s;
    };
    Nas withPackage = space({{"/volume1", volume}}, half);
    withPackage.files = {{"/var/packages/FlowSplitter/enabled", ""}};
    // The 64 MiB volume is read-only and so not counted, and 8 MiB cannot take twice about 32 MiB.
    Nas writable = space({{"/volume1", volume, true}, {"/volume2", 8 * kMiB}}, half - 1);
    RunCases({
        {"twice the size is not enough", space({{"/volume1", volume}}, half), 62, Reason("yes", kNoSpace),
         {"[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]",
          "CheckPackageSizeFullVolume, err=-1"}},
        {"one KB more free is", space({{"/volume1", volume}}, half - 1), 0, kNothing,
         {"[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]",
          "CheckPackageSizeFullVolume, err=0"}},
        {"the second internal volume has room", space({{"/volume1", 8 * kMiB}, {"/volume2", volume}}, half - 1), 0,
         kNothing},
        {"only external volumes", space({{"/volumeUSB1", 8 * kMiB}, {"/volumeSATA1", 8 * kMiB}}, half), 0, kNothing,
         {"CheckPackageSizeFullVolume, err=0"}},
        {"external volumes counted before the internal one",
         space({{"/volumeUSB1", volume}, {"/volume1", 8 * kMiB}}, half - 1), 62, Reason("yes", kNoSpace),
         {"[CheckPackageSizeFullVolume] Find [2] internal volume, external volume count= [1]"}},
        {"no volume at all", space({}, half), 0, kNothing},
        {"a read-only volume does not count", writable, 62, Reason("yes", kNoSpace)},
        {"both soft reasons", withPackage, 62,
         Reason("yes", "These packages are not supported:" + Li("FlowSplitter") + "<br>" + kNoSpace)},
        // A damaged record: no volume has room for a negative size, nor for
        // twice a size whose double passes the 64-bit limit.
        {"a size of -1", space({{"/volume1", volume}}, -1), 62, Reason("yes", kNoSpace),
         {"CheckPackageSizeFullVolume, err=-1"}},
        {"the most negative size", space({{"/volume1", volume}}, INT64_MIN), 62, Reason("yes", kNoSpace),
         {"CheckPackageSizeFullVolume, err=-1"}},
        {"a size whose double overflows", space({{"/volume1", volume}}, INT64_MAX / 2 + 1), 62,
         Reason("yes", kNoSpace), {"CheckPackageSizeFullVolume, err=-1"}},
    });
}

// Without the patch's record the run exits 62, the earlier verdict is removed and no new one is
// written.
TEST(PreCheckVerdict, ThePatchRecordIsNeeded)
{
    Nas s;
    s.patchVersion = false;
    PreCheck pc(s);
    EXPECT_EQ(pc.exitCode(), 62);
    EXPECT_EQ(pc.reason(), std::nullopt);
    EXPECT_TRUE(pc.logged("Failed to get patch info, errorNum = 7"));
    EXPECT_TRUE(pc.logged("soft check failed"));
}

TEST(PreCheckStrings, MissingOrUnreadable)
{
    struct Case {
        const char *name;
        bool strings;
        std::vector<std::string> args;
        std::string path;
    } cases[] = {
        {"no strings file", false, {"-p"}, "/upd@te/texts/enu/strings"},
        {"no strings for the language", true, {"-p", "-l", "fre"}, "/upd@te/texts/fre/strings"},
        {"a directory in its place", true, {"-p", "-l", "dir"}, "/upd@te/texts/dir/strings"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Nas s;
        // The patch then has no English strings file.
        if (!c.strings) s.strings.reset();
        // texts/dir/strings is a directory holding a file of that name.
        s.texts = {{"dir/strings", kStrings}};
        s.args = c.args;
        PreCheck pc(s);
        EXPECT_EQ(pc.exitCode(), 62);
        // The earlier file is gone.
        EXPECT_EQ(pc.reason(), std::nullopt);
        bool found = false;
        for (const auto &msg : pc.m.logMessages())
            found |= msg.rfind("Failed to get strings! " + c.path + "[0x", 0) == 0;
        EXPECT_TRUE(found);
    }
}

// -l picks texts/<lang>. An empty -l keeps the last language given, and a longer one is cut to 7
// characters, so "abcdefghij" reads from "abcdefg".
TEST(PreCheckStrings, TheLanguageChoosesTheFolder)
{
    const std::string ger = "not_enough_version=\"Bitte zuerst %s installieren.\"\n";
    const std::string seven = "not_enough_version=\"seven: %s\"\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {"default", {"-p"}, "Please update to NAS 6.0-7321 first."},
        {"another language", {"-l", "ger", "-p"}, "Bitte zuerst NAS 6.0-7321 installieren."},
        {"an empty one keeps the last", {"-l", "ger", "-l", "", "-p"}, "Bitte zuerst NAS 6.0-7321 installieren."},
        {"cut to 7 characters", {"-p", "-l", "abcdefghij"}, "seven: NAS 6.0-7321"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Nas s = TooOld(6, 0, 7000);
        s.texts = {{"ger", ger}, {"abcdefg", seven}, {"abcdefghij", "not_enough_version=\"whole\"\n"}};
        s.args = c.args;
        PreCheck pc(s);
        EXPECT_EQ(pc.exitCode(), 62);
        EXPECT_EQ(pc.reason(), Reason("no", c.reason));
    }
}

// The strings are found next to argv0, resolved against the working directory; a bare name from
// "/" is not looked up elsewhere.
TEST(PreCheckStrings, BesideTheProgramAsItWasStarted)
{
    // Started through "/." steps: the strings path is 25 characters and two
    // for each step, then one more for the doubled slash.
    std::string steps;
    // 499 steps are 998 characters. With "/upd@te" (7) and "/texts/enu/strings" (18) the strings
    // path is 1023 characters, while the extra slash in cut makes it 1024.
    for (int i = 0; i < 499; ++i) steps += "/.";
    const std::string longest = "/upd@te" + steps + "/updater";  // a strings path of 1023 characters
    const std::string cut = "/upd@te/" + steps + "/updater";     // 1024: cut to ".../texts/enu/string"
    struct Case {
        const char *name;
        const char *argv0;
        const char *cwd;
        bool found;
    } cases[] = {
        {"relative, from the patch directory", "./updater", kPatchDir, true},
        {"a bare name from the patch directory", "updater", kPatchDir, true},
        {"a bare name from elsewhere", "updater", "/", false},
        {"through another directory", "/upd@te/../upd@te/updater", "/", true},
        {"the longest strings path", longest.c_str(), "/", true},
        {"a strings path cut to fit", cut.c_str(), "/", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Nas s = TooOld(6, 0, 7000);
        s.argv0 = c.argv0;
        s.cwd = c.cwd;
        // What the cut path would name instead.
        s.files = {{"/upd@te/texts/enu/string", *s.strings}};
        PreCheck pc(s);
        EXPECT_EQ(pc.exitCode(), 62);
        if (c.found)
            EXPECT_EQ(pc.reason(), Reason("no", "Please update to NAS 6.0-7321 first."));
        else
            EXPECT_EQ(pc.reason(), std::nullopt);
    }
}

// -k pre does not replace -p: the pre-check still runs and refuses.
TEST(PreCheckMode, ChosenBeforeTheHooks)
{
    Nas s = TooOld(6, 0, 7000);
    s.args = {"-k", "pre", "-p"};
    PreCheck pc(s);
    EXPECT_EQ(pc.exitCode(), 62);
    EXPECT_EQ(pc.reason(), Reason("no", "Please update to NAS 6.0-7321 first."));
}

// /tmp/.ha.running without /tmp/ha_role_active makes the node passive. It exits 0, writes nothing,
// and no version check is logged.
TEST(PreCheckHa, PassiveNodeLeavesTheEarlierFile)
{
    struct Case {
        const char *name;
        std::string earlier;
    } cases[] = {
        {"an earlier verdict", "can_continue=no\nreason=from the active node\n"},
        {"no earlier file", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Too old, so any check that ran would write its verdict.
        Nas s = TooOld(6, 0, 7000);
        s.files = {{"/tmp/.ha.running", ""}};
        PreCheck pc(s, c.earlier);
        EXPECT_EQ(pc.exitCode(), 0);
        if (c.earlier.empty())
            EXPECT_EQ(pc.reason(), std::nullopt);
        else
            EXPECT_EQ(pc.reason(), c.earlier);
        EXPECT_FALSE(pc.logged("orgHVXVersion=600"));
    }
}

// Lies below /usr, so Ldap writes it through the overlay layer.
const char *const kLdapConfig = "/usr/kova/etc/kovaservice.d/ldap-server.cfg";

std::string ServiceConfig(const std::string &autoStart)
{
    return "{ \"auto_start\": \"" + autoStart + "\", \"init_job_map\": { \"upstart\": [ \"ldap-server\" ] } }\n";
}

// ha and active plant the two HA flag files. Without autoStart there is no service configuration.
Nas Ldap(bool ha, bool active, int build, std::optional<std::string> autoStart)
{
    Nas s;
    s.build = build;
    if (ha) s.files.push_back({"/tmp/.ha.running", ""});
    if (active) s.files.push_back({"/tmp/ha_role_active", ""});
    if (autoStart) s.usrFiles = {{kLdapConfig, ServiceConfig(*autoStart)}};
    return s;
}

// Only an active HA node is checked. Builds up to 15016 are blocked while auto_start is "yes",
// "Yes" or "pause"; build 15017 and "no" pass. The check comes after the LUN volume's and before
// the soft reasons.
TEST(PreCheckHa, LdapServerOnTheActiveNode)
{
    const std::string blocked = Reason("no", "Disable the LDAP server first.<br>");
    Nas withPackage = Ldap(true, true, 15016, "yes");
    withPackage.files.push_back({"/var/packages/MarbleCrate/enabled", ""});
    Nas withLun = Ldap(true, true, 15016, "yes");
    withLun.volumes = {{"/volume1", 8 * kMiB}};
    withLun.files.push_back({"/volume1/@iSCSITrg/iscsi_lun.conf", kLun});
    Nas noText = Ldap(true, true, 15016, "yes");
    noText.strings = "full_volume_desc=\"x\"\n";
    RunCases({
        {"enabled at build 15016", Ldap(true, true, 15016, "yes"), 62, blocked,
         {"Failed to check ldap server enable state."}},
        {"paused counts as enabled", Ldap(true, true, 15016, "pause"), 62, blocked},
        {"enabled at an older build", Ldap(true, true, 7500, "Yes"), 62, blocked},
        {"enabled at build 15017", Ldap(true, true, 15017, "yes"), 0, kNothing},
        {"disabled", Ldap(true, true, 15016, "no"), 0, kNothing},
        {"no such service", Ldap(true, true, 15016, std::nullopt), 0, kNothing},
        {"without high availability", Ldap(false, false, 15016, "yes"), 0, kNothing},
        {"before the soft reasons", withPackage, 62, blocked},
        {"after the LUN volume", withLun, 62, Reason("no", "Not enough free space.<br>[/volume1]")},
        {"without its text", noText, 62, Reason("no", "<br>")},
    });
}

// A symbolic link at the verdict's path is replaced by a regular file. Its target keeps its
// content, and a missing target is not created.
TEST(PreCheckReasonFile, APlantedLinkIsNotFollowed)
{
    struct Case {
        const char *name;
        const char *target;
    } cases[] = {
        {"to a file", "/etc/victim"},
        {"to a missing file", "/etc/made"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxsim::Machine m;
        hvxsim::SystemSpec sys;
        sys.defaultsInfo = {{"os_name", "NAS"}};
        m.installSystem(sys);
        m.addVolume("/volume1", 64 * kMiB);
        m.root().write("/etc/victim", "secret=1\n");
        m.root().symlink(c.target, kReasonFile);
        hvxsim::Patch p;
        p.file("texts/enu/strings", kStrings, false);
        hvxsim::Command cmd;
        cmd.program = m.installPatch(p, kPatchDir);
        cmd.args = {"-p"};
        auto r = m.run(cmd);
        EXPECT_EQ(r.exitCode(), 0);
        EXPECT_EQ(m.root().read("/etc/victim"), "secret=1\n");
        EXPECT_FALSE(m.root().exists("/etc/made"));
        EXPECT_EQ(m.sh("stat -c %F /tmp/customized_reason").out, "regular file\n");
        EXPECT_EQ(m.root().read(kReasonFile), kNothing);
    }
}

// A first run passes; then the installed VERSION record is reduced to majorversion alone and the
// same patch is run again. That run exits 62 and removes the planted verdict.
TEST(PreCheckFailure, UnreadableInstalledRecord)
{
    Nas s;
    PreCheck pc(s);
    ASSERT_EQ(pc.exitCode(), 0);
    pc.m.root().write("/etc.defaults/VERSION", "majorversion=\"6\"\n");
    pc.m.root().write(kReasonFile, "old");
    hvxsim::Command c;
    c.program = std::string(kPatchDir) + "/updater";
    c.args = {"-p"};
    auto r = pc.m.run(c);
    EXPECT_EQ(r.exitCode(), 62);
    EXPECT_EQ(pc.reason(), std::nullopt);
    EXPECT_TRUE(pc.logged("Failed to get system info, errorNum = 6"));
    EXPECT_TRUE(pc.logged("Failed to parse version to update"));
}

}  // namespace
