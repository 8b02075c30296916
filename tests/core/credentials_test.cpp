/*
 * Tests the credential switches that take a user from a file's owner, a user name or a user
 * record, and the process layer's option to run a program as its file's owner. Each case forks a
 * child in which a small user database of the test's own is bound over the host's /etc files. The
 * child runs its steps in order and reports each step's result with the real, effective and saved
 * ids and the sorted supplementary groups after it, then every syslog line. SetUp makes files with
 * chosen owners in the parent before any child starts. The temporary directory's path is replaced
 * by DIR so the expected text does not depend on where it lies.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child_run.h"
#include "qlibc_credentials.h"
#include "qlibc_proc.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

using hvxtest::TempDir;
using hvxtest::writeFile;

// The users of the tests, in a user database of their own: hvxone's primary
// group is 1, hvxtwo's is its own; both are in hvxshare.
const char *kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "hvxone:x:4001:1::/:/bin/sh\n"
    "hvxtwo:x:4002:4002::/:/bin/sh\n";
// No user or group has id 4999, the id the orphan file gets, and group 1 lists no members. So
// after a switch, hvxone's groups are its primary group 1 plus hvxshare, "[1,4100]".
const char *kGroup =
    "root:x:0:\n"
    "daemon:x:1:\n"
    "hvxtwo:x:4002:\n"
    "hvxshare:x:4100:hvxone,hvxtwo\n";

// Runs fn in a forked child whose /etc/passwd, /etc/group and
// /etc/nsswitch.conf are the test's own, bound over the host's in a private
// mount namespace that ends with the child. Identity changes stay there too.
std::string InUserNamespace(const TempDir &dir, const std::function<std::string()> &fn)
{
    writeFile(dir / "passwd", kPasswd);
    writeFile(dir / "group", kGroup);
    // Limiting lookups to files makes user and group queries see only the bound copies.
    writeFile(dir / "nsswitch.conf", "passwd: files\ngroup: files\n");
    auto setup = [&]() -> std::string {
        for (const char *name : {"passwd", "group", "nsswitch.conf"}) {
            std::string target = std::string("/etc/") + name;
            // A bind mount needs the host's /etc files to exist as targets; any failure makes the
            // child report set-up failed.
            if (mount((dir / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return "set-up failed";
        }
        // Root starts without supplementary groups, whatever the harness gave.
        return setgroups(0, nullptr) == 0 ? "" : "set-up failed";
    };
    return hvxtest::runInChild(fn, {.privateMounts = true, .setup = setup}).out;
}

// "ruid,euid,suid/rgid,egid,sgid groups"
std::string Identity()
{
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    // The saved ids tell an effective-only switch, "0,4001,0", apart from a full one,
    // "4001,4001,4001".
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    std::vector<gid_t> groups(64);
    // With more than 64 groups getgroups returns -1; that prints as "[]", like an empty list.
    int n = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // Sorting gives the expected text a fixed order whatever order the kernel keeps.
    std::sort(groups.begin(), groups.end());
    std::ostringstream out;
    out << ru << "," << eu << "," << su << "/" << rg << "," << eg << "," << sg << " [";
    for (size_t i = 0; i < groups.size(); ++i) out << (i ? "," : "") << groups[i];
    out << "]";
    return out.str();
}

std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    // Every occurrence is replaced; for example, the temporary path inside a stat error message
    // becomes DIR.
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
    return text;
}

struct Step {
    // Labels the step in the report; run's bool prints as 1 or 0 because the stream has no
    // boolalpha set.
    const char *call;
    std::function<bool()> run;
};

// Each step: its result and the identity after it; then every syslog line
// with its priority.
std::string RunSteps(const std::vector<Step> &steps)
{
    // The capture is made before the first step, so it holds the lines of every step. They are
    // printed after all steps, not beside the step that logged them.
    hvxtest::SyslogCapture log;
    std::ostringstream out;
    for (const auto &step : steps) out << step.call << " -> " << step.run() << " " << Identity() << "\n";
    for (const auto &r : log.records())
        out << (r.priority == (LOG_AUTH | LOG_ERR) ? "auth.err: " : "other priority: ") << r.text << "\n";
    return out.str();
}

class Credentials : public testing::Test {
protected:
    void SetUp() override
    {
        // Files whose owners the switches are taken from.
        for (const auto &[name, uid, gid] : {std::tuple{"own1", 4001, 1}, {"own2", 4002, 4002},
                                             {"own1g2", 4001, 4002}, {"orphan", 4999, 4999}}) {
            writeFile(dir / name, "x");
            ASSERT_EQ(chown((dir / name).c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)), 0);
        }
        // The link's relative target lies beside it. lchown gives the link itself owner 4001 and
        // group 1 while the target keeps 4002, so following the link or not picks a different
        // user.
        ASSERT_EQ(symlink("own2", (dir / "link").c_str()), 0);
        ASSERT_EQ(lchown((dir / "link").c_str(), 4001, 1), 0);
    }

    std::string Run(const std::vector<Step> &steps)
    {
        // Each call forks a new child, so every case starts as root with no supplementary groups.
        return Replace(InUserNamespace(dir, [&] { return RunSteps(steps); }), dir.path(), "DIR");
    }

    std::string Path(const char *name) const { return dir / name; }

    TempDir dir;
};

TEST_F(Credentials, OwnerOfAFile)
{
    // As the results show, a file in group 1 switches only the effective ids and leaves root in
    // the real and saved ones, so a later reset works. Any other group switches all three, and a
    // reset after that returns 0 with an auth.err line.
    std::string own1 = Path("own1"), own2 = Path("own2"), own1g2 = Path("own1g2"), link = Path("link");
    std::string orphan = Path("orphan"), missing = Path("missing");
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::string expect;
    } cases[] = {
        {"group 1: effective ids only, so a reset comes back",
         {{"set own1", [&] { return CredentialsSetByExecutable(own1.c_str(), false); }},
          {"reset own2", [&] { return ResetCredentialsByExecutable(own2.c_str(), false); }}},
         "set own1 -> 1 0,4001,0/0,1,0 [1,4100]\n"
         "reset own2 -> 1 4002,4002,4002/4002,4002,4002 [4002,4100]\n"},
        {"other group: all ids, so a reset is refused",
         {{"set own2", [&] { return CredentialsSetByExecutable(own2.c_str(), false); }},
          {"reset own1", [&] { return ResetCredentialsByExecutable(own1.c_str(), false); }}},
         "set own2 -> 1 4002,4002,4002/4002,4002,4002 [4002,4100]\n"
         "reset own1 -> 0 4002,4002,4002/4002,4002,4002 [4002,4100]\n"
         "auth.err: ERROR: You shall not pass by ResetCredentialsByExecutable!\n"},
        // The file's group decides, not the owner's primary group.
        {"owner with group 1, file of another group",
         {{"set own1g2", [&] { return CredentialsSetByExecutable(own1g2.c_str(), false); }}},
         "set own1g2 -> 1 4001,4001,4001/1,1,1 [1,4100]\n"},
        {"link judged by itself",
         {{"set link", [&] { return CredentialsSetByExecutable(link.c_str(), false); }}},
         "set link -> 1 0,4001,0/0,1,0 [1,4100]\n"},
        {"link followed",
         {{"set link", [&] { return CredentialsSetByExecutable(link.c_str(), true); }}},
         "set link -> 1 4002,4002,4002/4002,4002,4002 [4002,4100]\n"},
        {"missing file",
         {{"set missing", [&] { return CredentialsSetByExecutable(missing.c_str(), true); }}},
         "set missing -> 0 0,0,0/0,0,0 []\n"
         "auth.err: ERROR: stat(DIR/missing) [No such file or directory]\n"},
        {"null path",
         {{"set null", [&] { return CredentialsSetByExecutable(nullptr, true); }}},
         "set null -> 0 0,0,0/0,0,0 []\n"
         "auth.err: ERROR: path shall NOT be NULL\n"},
        {"owner without a user",
         {{"set orphan", [&] { return CredentialsSetByExecutable(orphan.c_str(), false); }}},
         "set orphan -> 0 0,0,0/0,0,0 []\n"
         "auth.err: ERROR: getpwuid(4999) [UID not found]\n"},
        {"string forms",
         {{"set own1", [&] { return CredentialsSetByExecutableStr(own1, false); }},
          {"reset own1g2", [&] { return ResetCredentialsByExecutableStr(own1g2, false); }}},
         "set own1 -> 1 0,4001,0/0,1,0 [1,4100]\n"
         "reset own1g2 -> 1 4001,4001,4001/1,1,1 [1,4100]\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.steps), c.expect);
    }
}

TEST_F(Credentials, UserByNameOrRecord)
{
    // The bool argument picks the kind of switch: true changes the effective ids only, as
    // "0,4001,0" shows, and false changes all of them. A full return to root leaves root's own
    // group list "[0]". The null name and null record return 0 without any syslog line.
    struct Case {
        const char *name;
        std::vector<Step> steps;
        std::string expect;
    } cases[] = {
        {"effective switch and back",
         {{"set hvxone eff", [] { return CredentialsSetByName("hvxone", true); }},
          {"reset hvxtwo eff", [] { return ResetCredentialsByName("hvxtwo", true); }},
          {"reset root full", [] { return ResetCredentialsByName("root", false); }}},
         "set hvxone eff -> 1 0,4001,0/0,1,0 [1,4100]\n"
         "reset hvxtwo eff -> 1 0,4002,0/0,4002,0 [4002,4100]\n"
         "reset root full -> 1 0,0,0/0,0,0 [0]\n"},
        // Without root's effective ids the supplementary groups cannot move.
        {"switch without going back to root first",
         {{"set hvxone eff", [] { return CredentialsSetByName("hvxone", true); }},
          {"set hvxtwo eff", [] { return CredentialsSetByName("hvxtwo", true); }}},
         "set hvxone eff -> 1 0,4001,0/0,1,0 [1,4100]\n"
         "set hvxtwo eff -> 0 0,4001,0/0,1,0 [1,4100]\n"
         "auth.err: ERROR: initgroups(hvxtwo, 4002) [Operation not permitted]\n"},
        {"full switch cannot be undone",
         {{"set hvxtwo full", [] { return CredentialsSetByNameStr(std::string("hvxtwo"), false); }},
          {"reset by name", [] { return ResetCredentialsByNameStr(std::string("root"), false); }},
          {"reset by record", [] {
               // A record that holds only a name meets the same refusal, logged under
               // ResetCredentials.
               struct passwd pw = {};
               pw.pw_name = const_cast<char *>("root");
               return ResetCredentials(false, &pw);
           }}},
         "set hvxtwo full -> 1 4002,4002,4002/4002,4002,4002 [4002,4100]\n"
         "reset by name -> 0 4002,4002,4002/4002,4002,4002 [4002,4100]\n"
         "reset by record -> 0 4002,4002,4002/4002,4002,4002 [4002,4100]\n"
         "auth.err: ERROR: You shall not pass by ResetCredentialsByName!\n"
         "auth.err: ERROR: You shall not pass by ResetCredentials!\n"},
        {"from a user record",
         {{"set record eff", [] {
               // The lookup reads the bound user file; a null result makes the step report 0
               // without calling the switch.
               struct passwd *pw = getpwnam("hvxtwo");
               return pw && CredentialsSetFromPasswd(true, pw);
           }},
          {"reset record full", [] {
               struct passwd *pw = getpwnam("hvxone");
               return pw && ResetCredentials(false, pw);
           }}},
         "set record eff -> 1 0,4002,0/0,4002,0 [4002,4100]\n"
         "reset record full -> 1 4001,4001,4001/1,1,1 [1,4100]\n"},
        {"unknown name",
         {{"set nosuch", [] { return CredentialsSetByName("nosuch", false); }}},
         "set nosuch -> 0 0,0,0/0,0,0 []\n"
         "auth.err: ERROR: getpwnam(nosuch) [Name not found]\n"},
        {"null name and record",
         {{"set null", [] { return CredentialsSetByName(nullptr, false); }},
          {"record null", [] { return CredentialsSetFromPasswd(false, nullptr); }}},
         "set null -> 0 0,0,0/0,0,0 []\n"
         "record null -> 0 0,0,0/0,0,0 []\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.steps), c.expect);
    }
}

// The process layer switches to the program file's owner just before the
// exec, when asked to.
TEST_F(Credentials, ProgramsRunAsTheirOwner)
{
    std::string out = InUserNamespace(dir, [&] {
        // The programs run as other users, who may not pass the directories
        // above the checkout: they live in a /tmp of the child's own.
        if (mount("hvx-tmp", "/tmp", "tmpfs", 0, "mode=0755") != 0) return std::string("no /tmp of its own");
        const std::string work = "/tmp";
        std::string sh = work + "/sh";
        std::string orphanSh = work + "/orphan-sh";
        std::string report = work + "/out/id";
        mkdir((work + "/out").c_str(), 0777);
        // chmod after mkdir sets the full mode whatever the umask removed, so the program running
        // as 4002 can write its report there.
        chmod((work + "/out").c_str(), 0777);
        for (const std::string &copy : {sh, orphanSh}) {
            // Copies give program files whose owners can be set without touching /bin/sh itself.
            if (QLIBCProcExecl("/bin/cp", 0, "/bin/sh", copy.c_str(), static_cast<char *>(nullptr)) != 0)
                return std::string("copy failed");
        }
        // 4999 has no user entry, so the owner switch for orphan-sh has no user to take.
        if (chown(sh.c_str(), 4002, 4002) != 0 || chown(orphanSh.c_str(), 4999, 4999) != 0)
            return std::string("chown failed");
        std::ostringstream o;
        // With sh -c, the first argument after the script becomes $0, so the report path passed
        // next is where the uid and group list go.
        const char *script = "echo $(id -u) $(id -G) > \"$0\"";
        o << "execl=" << QLIBCProcExecl(sh.c_str(), QLIBC_PROC_AS_OWNER, "-c", script, report.c_str(),
                                        static_cast<char *>(nullptr));
        // The report ends with echo's newline, which also ends this line of the output.
        o << " " << hvxtest::readFile(report);
        // An owner without a user entry is expected to give 255 instead of running the program.
        o << "execl orphan=" << QLIBCProcExecl(orphanSh.c_str(), QLIBC_PROC_AS_OWNER, "-c", "exit 0",
                                               static_cast<char *>(nullptr))
          << "\n";
        // The expected 4002 line shows that the "rp" mode reads the program's output and runs it
        // as the file's owner.
        FILE *fp = QLIBCProcPopen(sh.c_str(), "rp", "-c", "echo $(id -u) $(id -G)", static_cast<char *>(nullptr));
        char line[64] = "";
        // line stays empty both when popen gave no stream and when nothing could be read.
        if (fp && !fgets(line, sizeof line, fp)) line[0] = '\0';
        o << "popen=" << line;
        // -2 marks a missing stream, so it cannot be mistaken for a status that pclose returned.
        o << "pclose=" << (fp ? QLIBCProcPclose(fp) : -2) << "\n";
        fp = QLIBCProcPopen(orphanSh.c_str(), "rp", "-c", "exit 0", static_cast<char *>(nullptr));
        o << "pclose orphan=" << (fp ? QLIBCProcPclose(fp) : -2) << "\n";
        // The caller is still root with no groups, so every switch happened in the children that
        // the process layer started.
        o << "caller=" << Identity() << "\n";
        return o.str();
    });
    EXPECT_EQ(out,
              "execl=0 4002 4002 4100\n"
              "execl orphan=255\n"
              "popen=4002 4002 4100\n"
              "pclose=0\n"
              "pclose orphan=32512\n"
              "caller=0,0,0/0,0,0 []\n");
}

}  // namespace
