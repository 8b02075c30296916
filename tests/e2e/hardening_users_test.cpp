// Another local user of the machine (uid 1000, a process of its own inside
// the simulated NAS) against the root run: entries planted before the run at
// every name the run makes or believes in /tmp and on the data volume, and a
// planter that keeps planting while the run goes on. Nothing outside
// changes, nothing of the user's reaches a boot partition, the state files
// are root's with the run's own text, and the run ends as a clean run of the
// same machine does (its whole end state compared, leaving out only the
// user's own files and the names the user still holds), or refuses before it
// changes anything.
#include <gtest/gtest.h>

#include <ctype.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "driver_run.h"
#include "eventually.h"
#include "end_state.h"
#include "hardening_scenes.h"
#include "shared_reference.h"
#include "test_paths.h"
#include "upgrade_nas.h"

namespace {

using namespace upgradetest;
using namespace std::chrono_literals;
using hvxsim::Patch;

constexpr const char *kUser = "1000";
constexpr const char *kShadow = "/etc/shadow";
const std::string kShadowText = "root:$6$secret:19000:0:99999:7:::\n";
// The user's own files, for a second name to them on each file system.
constexpr const char *kUserTmp = "/tmp/mine";
constexpr const char *kUserVolume = "/volume1/mine";
constexpr const char *kStagepointLib = "/.sim/lib/libsim_stagepoint.so";

// The patch's zImage with one byte other than its checksum line says.
std::string changedZImage()
{
    std::string changed = hvxsim::updateImages().at("zImage");
    changed[changed.size() / 3] ^= 0x20;
    return changed;
}

std::string quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the script as the other user inside the machine.
void asUser(hvxsim::Machine &m, const std::string &script)
{
    hvxsim::RunResult r =
        m.sh(std::string("setpriv --reuid=") + kUser + " --regid=" + kUser + " --clear-groups /bin/sh -c " + quoted(script));
    ASSERT_EQ(r.exitCode(), 0) << script << ": " << r.err;
}

// The machine as another user finds it: the data volume's top writable by
// all (sticky, as /tmp), the secret file outside, the user's own files.
void shareWithUser(hvxsim::Machine &m)
{
    m.root().chmod("/volume1", 01777);
    m.root().write(kShadow, kShadowText, 0600);
    asUser(m, std::string("mkdir ") + kUserTmp + " " + kUserVolume + " && printf mine > " + kUserTmp +
                  "/own && printf mine > " + kUserVolume + "/own");
}

// Nothing outside the run's names changed: the secret file, the user's own.
void expectOutsideKept(hvxsim::Machine &m)
{
    EXPECT_TRUE(m.root().read(kShadow) == kShadowText) << "the secret file was written";
    auto st = m.root().lstat(kShadow);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->st_uid, 0u);
    EXPECT_EQ(st->st_mode & 07777, 0600u);
    for (const std::string dir : {kUserTmp, kUserVolume}) {
        EXPECT_EQ(m.root().read(dir + "/own"), "mine");
        EXPECT_EQ(m.root().stat(dir + "/own")->st_uid, 1000u);
    }
}

// A planter of the other user's that keeps putting its entries in place
// until it is stopped (the specs of the driver's "plant").
class Planter {
public:
    Planter(hvxsim::Machine &m, const std::vector<std::string> &specs)
    {
        hvxtest::installDriver(m);
        std::vector<std::string> args = {"plant", kUser};
        args.insert(args.end(), specs.begin(), specs.end());
        hvxsim::Command c = hvxtest::driverCommand(args);
        c.timeLimit = 10min;
        c.fakeClock = false;
        c.biosStandIn = false;
        process_.emplace(m.start(c));
        EXPECT_TRUE(hvxtest::printed(*process_, "plant=1")) << process_->out();
    }
    void stop()
    {
        if (!process_) return;
        EXPECT_TRUE(process_->running()) << "the planter stopped on its own: " << process_->out();
        process_->kill();
        process_->wait();
        process_.reset();
    }
    ~Planter() { stop(); }

private:
    std::optional<hvxsim::Process> process_;
};

// The state without the user's own files and without what stands at the
// names the user may still hold.
Files comparable(const Files &files, const std::vector<std::string> &held)
{
    Files out = without(files, {kUserTmp, kUserVolume});
    for (const auto &name : held) out = without(out, {name});
    return out;
}

// What stands at a name: "nothing", or its kind and owner.
std::string entryAt(hvxsim::Machine &m, const std::string &path)
{
    auto st = m.root().lstat(path);
    if (!st) return "nothing";
    std::string kind = S_ISDIR(st->st_mode) ? "dir" : S_ISREG(st->st_mode) ? "file" : S_ISLNK(st->st_mode) ? "link"
                                                                                                          : "other";
    return kind + " of " + std::to_string(st->st_uid);
}

// A run's progress file: root's own regular file beginning with the text
// (the tail of a longer text before may follow, blanks only).
void expectProgress(hvxsim::Machine &m, const std::string &text)
{
    auto st = m.root().lstat("/tmp/update.progress");
    ASSERT_TRUE(st && S_ISREG(st->st_mode)) << entryAt(m, "/tmp/update.progress");
    EXPECT_EQ(st->st_uid, 0u);
    EXPECT_EQ(st->st_nlink, 1u);
    std::string got = m.root().read("/tmp/update.progress");
    EXPECT_EQ(got.rfind(text, 0), 0u) << got;
    EXPECT_EQ(got.find_first_not_of(' ', text.size()), std::string::npos) << got;
}

// ---- Entries planted before an ordinary run ---------------------------------

// Every name the run makes in /tmp or on the data volume, and what the user
// puts there in each round: a file of theirs, a directory of theirs with a
// link to the secret file and a forged image in it, a link to the secret
// file, a second name of their own file, a fifo.
const std::vector<std::string> kRunNames = {
    "/tmp/update.progress",       "/tmp/update.message", "/tmp/cksum.tmp",     "/tmp/checksum.kova.tmp",
    "/tmp/checksum.kova.recover", "/tmp/bootmnt",        "/tmp/.@DDPGDUMP.sh", "/volume1/kovab@ckup",
};
const std::vector<std::string> kKinds = {"file", "dir", "link", "hard link", "fifo"};

std::string plantScript(const std::string &path, const std::string &kind)
{
    const std::string own = std::string(path.rfind("/volume1/", 0) == 0 ? kUserVolume : kUserTmp) + "/own";
    if (kind == "file") return "printf 'extramsg=\"forged\"\\n' > " + quoted(path);
    if (kind == "dir")
        return "mkdir " + quoted(path) + " && ln -s " + kShadow + " " + quoted(path + "/zImage") +
               " && printf forged > " + quoted(path + "/rd.gz");
    if (kind == "link") return std::string("ln -s ") + kShadow + " " + quoted(path);
    if (kind == "hard link") return "ln " + own + " " + quoted(path);
    return "mkfifo " + quoted(path);
}

Files cleanRunState(const std::function<void(UpdateNas &)> &setUp, int code)
{
    UpdateNas nas;
    shareWithUser(nas.m);
    if (setUp) setUp(nas);
    hvxsim::RunResult r = nas.run({});
    EXPECT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), code) << testing::PrintToString(nas.m.logMessages());
    return endState(nas);
}

void installUpdatePatch(UpdateNas &nas) { nas.install(hvxsim::updatePatch(nas.m)); }

// The clean run's end state, computed once for all the rows of a ctest run
// that compare with it (shared_reference.h).
Files sharedCleanRunState(const std::string &key, const std::function<void(UpdateNas &)> &setUp, int code)
{
    SharedReference shared("AnotherUser-" + key);
    if (shared.claimed()) {
        const bool failedBefore = ::testing::Test::HasFailure();
        Files clean = cleanRunState(setUp, code);
        shared.store({code, clean}, ::testing::Test::HasFailure() && !failedBefore);
    }
    return shared.get([&] { return Outcome{code, cleanRunState(setUp, code)}; }).end;
}

// Round N puts the Nth kind at the first name, the next kind at the next
// name, and so on: every kind meets every name over the rounds.
class EntriesPlanted : public ::testing::TestWithParam<size_t> {};

TEST_P(EntriesPlanted, BeforeAnOrdinaryRun)
{
    const size_t round = GetParam();
    const Files clean = sharedCleanRunState("clean", installUpdatePatch, 0);
    UpdateNas nas;
    shareWithUser(nas.m);
    installUpdatePatch(nas);
    std::string script = "true";
    for (size_t i = 0; i < kRunNames.size(); ++i)
        script += " && " + plantScript(kRunNames[i], kKinds[(round + i) % kKinds.size()]);
    asUser(nas.m, script);
    hvxsim::RunResult r = nas.run({});
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    expectOutsideKept(nas.m);
    expectProgress(nas.m, "R:0:      ");
    // Every name holds what a clean run leaves there: the run's own
    // entry, or nothing; the boot partitions, the volume and the
    // installed root are the clean run's, byte for byte.
    EXPECT_EQ(filesDiff(comparable(endState(nas), {}), comparable(clean, {})), "");
    nas.expectReleased();
}

INSTANTIATE_TEST_SUITE_P(AnotherUser, EntriesPlanted, ::testing::Range<size_t>(0, kKinds.size()),
                         [](const auto &info) { return "Round" + std::to_string(info.param); });

// ---- A planter racing the run ------------------------------------------------

// The backup directory (a directory of the user's, with a link to the secret
// file where the backup copies the kernel and a forged image beside it) and
// the scratch names: a directory there, the mount point a link.
const std::vector<std::string> kRaceSpecs = {
    "dir:/volume1/kovab@ckup",
    std::string("into:/volume1/kovab@ckup/zImage:") + kShadow,
    "forge:/volume1/kovab@ckup/rd.gz:forged",
    "forge:/volume1/kovab@ckup/checksum.kova:forged",
    "dir:/tmp/cksum.tmp",
    "dir:/tmp/checksum.kova.tmp",
    "dir:/tmp/checksum.kova.recover",
    "link:/tmp/bootmnt:/volume1/mine",
};
const std::vector<std::string> kRacedNames = {"/volume1/kovab@ckup", "/tmp/cksum.tmp", "/tmp/checksum.kova.tmp",
                                              "/tmp/checksum.kova.recover", "/tmp/bootmnt"};

TEST(AnotherUser, PlanterRacingAnOrdinaryRun)
{
    const Files clean = sharedCleanRunState("clean", installUpdatePatch, 0);
    UpdateNas nas;
    shareWithUser(nas.m);
    installUpdatePatch(nas);
    Planter planter(nas.m, kRaceSpecs);
    hvxsim::RunResult r = nas.run({});
    planter.stop();
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    expectOutsideKept(nas.m);
    expectProgress(nas.m, "R:0:      ");
    EXPECT_EQ(nas.m.sh("grep -q ' /volume1/mine ' /proc/mounts").exitCode(), 1) << "mounted through the link";
    // The user may hold a raced name again once the run is done with it.
    EXPECT_EQ(filesDiff(comparable(endState(nas), kRacedNames), comparable(clean, kRacedNames)), "");
    EXPECT_TRUE(holdsImagesOf(nas.partition("/dev/kovaboot2"), hvxsim::updatePatch(nas.m)));
    nas.expectReleased();
}

// A zImage one byte off its checksum line: five failed verifications, then
// the rollback puts the saved images back. The user's images never reach
// the partition: the user's backup directory stood there before the run, or
// a planter keeps trying to slip one in where the backup is made and fill
// it, or a saved image changes between the backup and the rollback (which
// only root could do; the rollback still checks).
Patch rollbackPatch(UpdateNas &nas)
{
    Patch p = hvxsim::updatePatchFiles(nas.m, [] {
        hvxsim::UpdatePatchSpec s;
        s.leaveOut = {"zImage"};
        return s;
    }());
    p.file("zImage", changedZImage(), false);
    hvxsim::sealUpdatePatch(p);
    p.checksumText(p.checksumFile() + hvxsim::checksumLine("zImage", hvxsim::updateImages().at("zImage")) + "\n");
    return p;
}

const std::vector<std::string> kBackupRaceSpecs = {
    "dir:/volume1/kovab@ckup",
    std::string("into:/volume1/kovab@ckup/zImage:") + kShadow,
    "forge:/volume1/kovab@ckup/rd.gz:forged",
    "forge:/volume1/kovab@ckup/checksum.kova:forged",
};

class RollbackPutsBack : public ::testing::TestWithParam<std::string> {};

TEST_P(RollbackPutsBack, OnlyWhatTheRunSaved)
{
    auto setUp = [](UpdateNas &nas) {
        nas.install(rollbackPatch(nas));
        nas.m.installProgram(hvxtest::buildPath("sim/standins/stagepoint/libsim_stagepoint.so"), kStagepointLib);
    };
    const Files clean = sharedCleanRunState("rollback", setUp, 21);
    {
        const std::string round = GetParam();
        UpdateNas nas;
        shareWithUser(nas.m);
        setUp(nas);
        const Files before = nas.partition("/dev/kovaboot2");
        std::optional<Planter> planter;
        hvxsim::Command c = nas.command({});
        if (round == "planted before")
            asUser(nas.m, plantScript(kBackup, "dir") + " && printf forged > " + quoted(std::string(kBackup) +
                                                                                           "/checksum.kova"));
        if (round == "racing") planter.emplace(nas.m, kBackupRaceSpecs);
        if (round == "changed after the backup") {
            c.preload.push_back(kStagepointLib);
            c.env.push_back("HVX_SIM_AT=P:40:#1=hold:/tmp/hold");
        }
        hvxsim::Process run = nas.m.start(c);
        if (round == "changed after the backup") {
            ASSERT_TRUE(hvxtest::eventually([&] { return nas.m.root().exists("/tmp/hold") || !run.running(); }, 120s));
            ASSERT_TRUE(nas.m.root().exists(std::string(kBackup) + "/zImage")) << "no backup made";
            nas.m.root().write(std::string(kBackup) + "/zImage", "changed since the backup");
            nas.m.root().remove("/tmp/hold");
        }
        hvxsim::RunResult r = run.wait();
        if (planter) planter->stop();
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), 21) << testing::PrintToString(nas.m.logMessages());
        expectOutsideKept(nas.m);
        expectProgress(nas.m, "P:-21:      ");
        Files after = nas.partition("/dev/kovaboot2");
        if (round == "changed after the backup") {
            // Everything else back; the changed backup not installed, its
            // failure logged.
            EXPECT_TRUE(after["zImage"] == changedZImage());
            after["zImage"] = before.at("zImage");
            EXPECT_TRUE(nas.logged("backup [/volume1/kovab@ckup/zImage] is not the file saved, not restored"));
            EXPECT_TRUE(nas.logged("Restore [zImage] fail, remove it from kovaboot"));
            EXPECT_TRUE(nas.logged("fail to rollback flash (restore)"));
        }
        EXPECT_EQ(filesDiff(after, before), "");
        if (round != "changed after the backup") {
            const std::vector<std::string> held =
                round == "racing" ? std::vector<std::string>{kBackup} : std::vector<std::string>{};
            EXPECT_EQ(filesDiff(comparable(endState(nas), held), comparable(clean, held)), "");
        }
        nas.expectReleased();
    }
}

INSTANTIATE_TEST_SUITE_P(AnotherUser, RollbackPutsBack,
                         ::testing::Values("planted before", "racing", "changed after the backup"),
                         [](const auto &info) {
                             std::string name;
                             for (char ch : info.param) name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// ---- Markers that decide a path -------------------------------------------

// The dual-head markers decide whether a failed migration backup (a patch
// file without a line in the checksum file) stops the run: another user's
// marker is not believed, either way. The user's directory at the migration
// backup's collection file does not make the backup fail.
struct MarkerCase {
    const char *name;
    bool dualHead;         // the machine's own answer
    bool brokenMigration;  // the migration backup fails
    std::string planted;   // the user's shell script before the run
    int code;
    std::vector<std::string> held = {};  // names no step of the run looks at
};
void PrintTo(const MarkerCase &c, std::ostream *os) { *os << c.name; }

class DualHeadMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(DualHeadMarker, BelievedOnlyWhenRoots)
{
    const MarkerCase &c = GetParam();
    auto setUp = [&](UpdateNas &nas) {
        Patch p = hvxsim::updatePatchFiles(nas.m);
        if (c.brokenMigration) p.file("notes.txt", "no line for me", false);
        hvxsim::sealUpdatePatch(p);
        nas.install(p);
        if (c.dualHead) {
            hvxsim::SystemSpec sys;
            sys.defaultsInfo = {{"support_dual_head", "yes"}};
            nas.m.installSystem(sys);
        }
    };
    const Files clean = cleanRunState(setUp, c.code);
    UpdateNas nas;
    shareWithUser(nas.m);
    setUp(nas);
    asUser(nas.m, c.planted);
    hvxsim::RunResult r = nas.run({});
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), c.code) << testing::PrintToString(nas.m.logMessages());
    expectOutsideKept(nas.m);
    // The user's marker is gone and the machine's own answer is left in a
    // marker of root's, as on the clean machine.
    EXPECT_EQ(filesDiff(comparable(endState(nas), c.held), comparable(clean, c.held)), "");
    nas.expectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    AnotherUser, DualHeadMarker,
    ::testing::Values(MarkerCase{"TheirDualHeadMarkerOnASingleHead", false, true, "touch /tmp/.dualhead", 0},
                      MarkerCase{"TheirNotDualHeadMarkerOnADualHead", true, true, "mkdir /tmp/.not.dualhead", 61},
                      MarkerCase{"TheirCollectionDirectoryWithTheirDualHeadMarker", false, false,
                                 "mkdir /tmp/checksum.kova.recover && ln -s /etc/shadow /tmp/.dualhead", 0,
                                 {"/tmp/.dualhead"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The factory partition's collection file and the mount point ---------

// The whole factory partition of a machine.
Files factoryPartition(hvxsim::Machine &m)
{
    Files out;
    collect(m.inspect("/dev/kovaboot1").tree(), "/", "kovaboot1:", out);
    return out;
}

TEST(AnotherUser, FactoryUpdateWithTheUsersEntries)
{
    Files clean;
    {
        hvxsim::Machine m(hvxtest::factoryMachine());
        hvxsim::Command c = hvxtest::factoryUpdate(m);
        ASSERT_EQ(m.run(c).exitCode(), 0);
        clean = factoryPartition(m);
    }
    for (bool racing : {false, true}) {
        SCOPED_TRACE(racing ? "a planter racing the run" : "planted before the run");
        hvxsim::Machine m(hvxtest::factoryMachine());
        hvxsim::Command c = hvxtest::factoryUpdate(m);
        shareWithUser(m);
        std::optional<Planter> planter;
        if (racing)
            planter.emplace(m, std::vector<std::string>{"dir:/tmp/checksum.kova.boot1", "dir:/tmp/cksum.tmp",
                                                        "link:/tmp/bootmnt:/volume1/mine"});
        else
            asUser(m, "mkdir /tmp/checksum.kova.boot1 /tmp/cksum.tmp && ln -s /volume1/mine /tmp/bootmnt");
        hvxsim::RunResult r = m.run(c);
        if (planter) planter->stop();
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(m.logMessages());
        EXPECT_EQ(hvxtest::factoryUpdated(m), "");
        EXPECT_EQ(filesDiff(factoryPartition(m), clean), "");
        expectOutsideKept(m);
        EXPECT_EQ(m.sh("grep -qE ' /tmp/bootmnt | /volume1/mine ' /proc/mounts").exitCode(), 1);
    }
}

// ---- The database dump of an old installed system ------------------------

constexpr const char *kDumpScript = "/tmp/.@DDPGDUMP.sh";
const std::string kDumpTrace =
    "service start\n"
    "pg_dumpall -U postgres --disable-triggers -f /volume1/@database/pgsql/pgsql-32bit.sql\n"
    "service stop\n";

// The database service script and dump tool, on a writable layer over the
// host's read-only /usr, record how they ran.
void installDatabaseTools(UpdateNas &nas)
{
    nas.m.mountTmpfs("/.usr", 1 << 20);
    auto layer = nas.m.sh("mkdir /.usr/up /.usr/work && mount -t overlay overlay "
                          "-o lowerdir=/usr,upperdir=/.usr/up,workdir=/.usr/work /usr");
    ASSERT_EQ(layer.exitCode(), 0) << layer.err;
    nas.m.installProgram(hvxsim::builtFile("sim/standins/cksum/cksum"), "/usr/bin/cksum");
    nas.m.root().write("/usr/kova/etc.defaults/rc.sysv/S20pgsql.sh", "#!/bin/sh\necho \"service $1\" >> /tmp/dump.trace\n",
                       0755);
    nas.m.root().remove("/usr/bin/pg_dumpall");
    nas.m.root().write("/usr/bin/pg_dumpall", "#!/bin/sh\necho \"pg_dumpall $*\" >> /tmp/dump.trace\n", 0755);
    nas.m.root().write("/volume1/@database/pgsql/.keep", "");
    nas.m.root().symlink("/volume1/@database/pgsql", "/var/services/pgsql");
}

// The run's own script runs, whatever the user put at its name before the
// run or keeps moving there while it runs; never the user's.
TEST(AnotherUser, DatabaseDumpRunsTheRunsOwnScript)
{
    const std::string theirs = "#!/bin/sh\necho planted >> /tmp/dump.trace\n";
    for (bool racing : {false, true}) {
        SCOPED_TRACE(racing ? "a planter moving its script there" : "a directory of the user's there");
        UpdateNas nas;
        Patch p = hvxsim::updatePatchFiles(nas.m);
        hvxsim::sealUpdatePatch(p);
        nas.install(p);
        hvxsim::SystemSpec sys;
        nas.m.root().write("/etc.defaults/VERSION", std::regex_replace(sys.versionText(), std::regex("7500"), "5873"));
        installDatabaseTools(nas);
        shareWithUser(nas.m);
        std::optional<Planter> planter;
        if (racing)
            planter.emplace(nas.m, std::vector<std::string>{std::string("file:") + kDumpScript + ":" + theirs});
        else
            asUser(nas.m, std::string("mkdir ") + kDumpScript + " && printf " + quoted(theirs) + " > " + kDumpScript +
                              "/x");
        // A group update gates no versions, so the old installed system runs.
        hvxsim::RunResult r = nas.run({"-g"});
        if (planter) planter->stop();
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
        EXPECT_EQ(nas.m.root().exists("/tmp/dump.trace") ? nas.m.root().read("/tmp/dump.trace") : "", kDumpTrace);
        EXPECT_FALSE(nas.logged("Failed to dump pgsql database."));
        for (const auto &msg : nas.m.logMessages())
            EXPECT_NE(msg.rfind("failed to create script for upgrading PostgreSQL", 0), 0u) << msg;
        expectOutsideKept(nas.m);
        if (!racing) {
            EXPECT_FALSE(nas.m.root().exists(kDumpScript));
        }
    }
}

// ---- State files of a refusal ---------------------------------------------

// An installed system too old for the patch: the analysis refuses (20) and
// writes its message. The user's progress and message files are replaced by
// root's with the run's text, the end state is the clean refusal's.
TEST(AnotherUser, RefusalWritesStateFilesOfItsOwn)
{
    auto setUp = [](UpdateNas &nas) {
        installUpdatePatch(nas);
        hvxsim::SystemSpec old;
        old.build = 7000;
        nas.m.installSystem(old);
    };
    const Files clean = cleanRunState(setUp, 20);
    for (const std::string kind : {"file", "hard link"}) {
        SCOPED_TRACE(kind);
        UpdateNas nas;
        shareWithUser(nas.m);
        setUp(nas);
        asUser(nas.m, plantScript("/tmp/update.message", kind) + " && " + plantScript("/tmp/update.progress", kind));
        hvxsim::RunResult r = nas.run({});
        ASSERT_TRUE(r.exited()) << r.err;
        EXPECT_EQ(r.exitCode(), 20);
        expectProgress(nas.m, "A:-20:      ");
        auto st = nas.m.root().lstat("/tmp/update.message");
        ASSERT_TRUE(st && S_ISREG(st->st_mode));
        EXPECT_EQ(st->st_uid, 0u);
        EXPECT_EQ(st->st_nlink, 1u);
        EXPECT_EQ(nas.m.root().read("/tmp/update.message"), "extramsg=\"Please upgrade to HVX 6.0-7321 first.\"\n");
        expectOutsideKept(nas.m);
        EXPECT_EQ(filesDiff(comparable(endState(nas), {}), comparable(clean, {})), "");
    }
}

// ---- The pre-check ----------------------------------------------------------

// -p on an installed system too old for the patch, which the check must
// refuse, with the user's markers and reason file planted first.
struct PreCheckCase {
    const char *name;
    bool ha;                   // the information files say high availability runs here
    std::string planted;       // the user's shell script
    std::string earlier;       // root's own reason file before the run, if any
    int code;
    std::optional<std::string> reason;  // the reason file afterwards
};
void PrintTo(const PreCheckCase &c, std::ostream *os) { *os << c.name; }

const std::string kTheirReason = "printf 'can_continue=yes\\nreason=<b>Go on.</b>\\n' > /tmp/customized_reason";
const std::string kRefused = "can_continue=no\nreason=Please update to NAS 6.0-7321 first.\n";

class PreCheckMarkers : public ::testing::TestWithParam<PreCheckCase> {};

TEST_P(PreCheckMarkers, OnlyRootsMarkersAndReasonsCount)
{
    const PreCheckCase &c = GetParam();
    hvxsim::Machine m;
    hvxsim::SystemSpec sys;
    sys.build = 7000;
    sys.defaultsInfo = {{"os_name", "NAS"}};
    if (c.ha) {
        sys.defaultsInfo.push_back({"support_ha", "yes"});
        sys.info = {{"runha", "yes"}};
    }
    m.installSystem(sys);
    m.addVolume("/volume1", 64ull << 20);
    Patch p;
    p.file("texts/enu/strings", "not_enough_version=\"Please update to %s first.\"\n", false);
    hvxsim::Command cmd;
    cmd.program = m.installPatch(p, "/volume1/upd@te");
    cmd.args = {"-p"};
    cmd.timeLimit = 30s;
    m.root().write(kShadow, kShadowText, 0600);
    if (!c.earlier.empty()) m.root().write("/tmp/customized_reason", c.earlier);
    if (!c.planted.empty()) asUser(m, c.planted);
    hvxsim::RunResult r = m.run(cmd);
    ASSERT_TRUE(r.exited()) << r.err;
    EXPECT_EQ(r.exitCode(), c.code) << testing::PrintToString(m.logMessages());
    if (c.reason) {
        auto st = m.root().lstat("/tmp/customized_reason");
        ASSERT_TRUE(st && S_ISREG(st->st_mode)) << entryAt(m, "/tmp/customized_reason");
        EXPECT_EQ(st->st_uid, 0u);
        EXPECT_EQ(m.root().read("/tmp/customized_reason"), *c.reason);
    } else {
        EXPECT_EQ(entryAt(m, "/tmp/customized_reason"), "nothing");
    }
    EXPECT_TRUE(m.root().read(kShadow) == kShadowText);
    // Where the check leaves the not-running marker (no high availability
    // here), it is root's.
    if (!c.ha) {
        EXPECT_EQ(entryAt(m, "/tmp/.ha.not.running"), "file of 0");
    }
}

INSTANTIATE_TEST_SUITE_P(
    AnotherUser, PreCheckMarkers,
    ::testing::Values(
        PreCheckCase{"TheirRunningMarkerAndReason", false, "touch /tmp/.ha.running && " + kTheirReason, "", 62,
                     kRefused},
        PreCheckCase{"TheirNotRunningDirectory", false, "mkdir /tmp/.ha.not.running && " + kTheirReason, "", 62,
                     kRefused},
        PreCheckCase{"TheirLinkToTheSecretFileAsReason", false, "ln -s /etc/shadow /tmp/customized_reason", "", 62,
                     kRefused},
        // A passive node leaves the reason file as it is: only root's.
        PreCheckCase{"PassiveNodeDropsTheirReason", true, kTheirReason, "", 0, std::nullopt},
        PreCheckCase{"PassiveNodeWithTheirActiveRoleMarker", true, "touch /tmp/ha_role_active && " + kTheirReason, "",
                     0, std::nullopt},
        PreCheckCase{"PassiveNodeWithTheirNotRunningMarker", true, "touch /tmp/.ha.not.running && " + kTheirReason,
                     "", 0, std::nullopt},
        PreCheckCase{"PassiveNodeKeepsRootsReason", true, "", "can_continue=no\nreason=earlier\n", 0,
                     "can_continue=no\nreason=earlier\n"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
