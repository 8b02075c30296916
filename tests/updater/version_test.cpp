/*
 * Tests the version checks made before an update. These are a reader that fills a record from the
 * running system's VERSION and information files, a reader for a patch's VERSION, the gate that
 * judges the two records, and a dotted-version comparison. keyFile builds key="value" files from
 * base tables, so each case states only its change. Reader tests enter a temporary directory so
 * their root can be a short "."; tests on "/" and the gate run in a PrivateRoot, so the fixed /tmp
 * and /var/log files they write are the test's own. Records prefilled with a byte pattern show
 * whether a failed read touched them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "private_root.h"
#include "qlibc_err.h"
#include "syslog_capture.h"
#include "temp_dir.h"
#include "checks/version.h"

namespace {

using Lines = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A key=value file from a base set of keys: a change replaces a key's value,
// nullopt drops the line; `raw` lines are appended as they stand.
std::string keyFile(Lines base, const Lines &changes, const std::string &raw = "")
{
    // Every line with the changed key takes the new value, and a key not yet present is appended.
    // A nullopt keeps the line's place but leaves it out of the text.
    for (const auto &[key, value] : changes) {
        bool found = false;
        for (auto &line : base)
            if (line.first == key) {
                line.second = value;
                found = true;
            }
        if (!found) base.push_back({key, value});
    }
    std::string text;
    // Each kept line is written as key="value" followed by a newline.
    for (const auto &[key, value] : base)
        if (value) text += key + "=\"" + *value + "\"\n";
    // raw comes last, so it can hold lines the table cannot express, such as a key with no value
    // at all.
    return text + raw;
}

// System base: major 6 and minor 2 give code 602, and build 7321 is accepted by the gate against
// the patch base in the chained table below.
const Lines kSysVersion = {{"majorversion", "6"},    {"minorversion", "2"},   {"buildphase", "1"},
                           {"productversion", "6.2"}, {"buildnumber", "7321"}};
const Lines kSysInfo = {{"unique", "kova_x86_64_hvx"}, {"os_name", "NAS"}};
// Patch base: build 7400 is newer than the system's build, and an extractsize above 32 bits checks
// the width of that field.
const Lines kPatchVersion = {{"unique", "kova_x86_64_hvx"},
                             {"majorversion", "6"},
                             {"minorversion", "2"},
                             {"buildphase", "2"},
                             {"productversion", "6.2"},
                             {"buildnumber", "7400"},
                             {"extractsize", "5000000000"},
                             {"packageextractsize", "2048"},
                             {"indexdbextractsize", "512"},
                             {"kovahdpackimgextractsize", "256"}};

// Each helper starts from its base table, so a case names only what it changes.
std::string sysVersion(const Lines &changes = {}, const std::string &raw = "")
{
    return keyFile(kSysVersion, changes, raw);
}
std::string sysInfo(const Lines &changes = {}, const std::string &raw = "") { return keyFile(kSysInfo, changes, raw); }
std::string patchVersion(const Lines &changes = {}, const std::string &raw = "")
{
    return keyFile(kPatchVersion, changes, raw);
}

// Every captured record must be at LOG_ERR; the source prefix is stripped so messages compare by
// text alone.
std::vector<std::string> errorMessages(const hvxtest::SyslogCapture &capture)
{
    std::vector<std::string> out;
    for (const auto &r : capture.records()) {
        EXPECT_EQ(r.priority, LOG_ERR) << r.text;
        out.push_back(hvxtest::stripSourcePrefix(r.text));
    }
    return out;
}

// 128 characters is the longest unique the tables accept; one more is refused.
const std::string kLong128(128, 'u');

// A record's text field up to its NUL, never past the field: a record that a
// failed read left unterminated must fail the comparison, not overrun it.
template <size_t N>
std::string fieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// Makes dir the working directory for a scope, so that a record path can be
// short and fixed (".") wherever the checkout lies: the reader's path
// buffers are only 128 bytes long.
class InDirectory {
public:
    // O_PATH is enough for fchdir, and O_CLOEXEC keeps the descriptor out of any program a forked
    // child runs.
    explicit InDirectory(const std::string &dir) : saved_(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC))
    {
        // ok_ stays false if the current directory cannot be opened or the change fails; the
        // destructor goes back only with a valid saved_.
        ok_ = saved_ >= 0 && chdir(dir.c_str()) == 0;
    }
    ~InDirectory()
    {
        if (saved_ >= 0 && fchdir(saved_) != 0) ADD_FAILURE() << "cannot go back to the working directory";
        if (saved_ >= 0) close(saved_);
    }
    InDirectory(const InDirectory &) = delete;
    InDirectory &operator=(const InDirectory &) = delete;
    bool ok() const { return ok_; }

private:
    int saved_;
    bool ok_ = false;
};

// dir grown with extra components to exactly `total` characters, none of
// them shorter than two characters.
std::string padTo(std::string dir, size_t total)
{
    while (total - dir.size() > 102) dir += "/" + std::string(100, 'd');
    // At most 102 characters remain here, because whole 100-character components, each 101 with
    // its slash, were added while more remained. The last component takes what is left less its
    // slash. If fewer than 3 remain it would be under two characters, so ten are cut from the
    // previous component and given to the last. Example: going from 40 to 504, four components
    // reach 444, 60 remain, and the last is 59 e's. Going from empty to 102, no loop runs and the
    // result is a slash and 101 e's.
    size_t left = total - dir.size();
    if (left < 3) {
        dir.resize(dir.size() - 10);
        left += 10;
    }
    return dir + "/" + std::string(left - 1, 'e');
}

// ---------------------------------------------------------------- system

TEST(SysVersionInfo, ReaderThroughATableOfFiles)
{
    // The stored code is major times 100 plus minor modulo 100, with C's signed remainder: 6 and 2
    // give 602, 6 and 150 give 650, 6 and -5 give 595, and 1000 and 2 give 100002. Errors are 6
    // for the VERSION file and 8 for the information file. A build of 0 or a code under 100 fails
    // validity with 6 after the record is filled, so those cases list its fields too.
    struct Case {
        const char *name;
        std::optional<std::string> version, info;  // nullopt: file absent
        // err on failure; on success the reader must leave the caller's -1 in place.
        int result, err;
        std::vector<std::string> messages = {};  // "%v" and "%i" stand for the two paths, "%r" for the root
        // Expected record on success or after a failed validity test.
        int32_t major = 0, minor = 0, code = 0, build = 0, buildphase = 0;
        // The table refuses unique at 129 characters, major at 5, buildphase at 17, buildnumber at
        // 9, productversion at 33 and os_name at 9. Only productversion fails without failing the
        // read: it is logged and left empty. An os_name that is absent, empty or too long takes a
        // default. Numbers are read up to the first non-digit after blanks and sign, so " 7321ab"
        // is 7321, "+3x" is 3 and "abc" is 0.
        std::string product = {}, unique = {}, osName = {};
    } cases[] = {
        {"all present", sysVersion(), sysInfo(), 0, 0, {}, 6, 2, 602, 7321, 1, "6.2", "kova_x86_64_hvx", "NAS"},
        {"information file missing", sysVersion(), std::nullopt, -1, 8, {"fail to read company in %i"}},
        {"unique absent", sysVersion(), sysInfo({{"unique", std::nullopt}}), -1, 8, {"fail to read company in %i"}},
        {"unique without value", sysVersion(), sysInfo({{"unique", std::nullopt}}, "unique=\n"), -1, 8,
         {"fail to read company in %i"}},
        {"unique of 129 characters", sysVersion(), sysInfo({{"unique", kLong128 + "u"}}), -1, 8,
         {"fail to read company in %i"}},
        {"unique of 128 characters", sysVersion(), sysInfo({{"unique", kLong128}}), 0, 0, {}, 6, 2, 602, 7321, 1,
         "6.2", kLong128, "NAS"},
        {"os_name absent", sysVersion(), sysInfo({{"os_name", std::nullopt}}), 0, 0, {}, 6, 2, 602, 7321, 1, "6.2",
         "kova_x86_64_hvx", "HVX"},
        {"os_name empty", sysVersion(), sysInfo({{"os_name", ""}}), 0, 0, {}, 6, 2, 602, 7321, 1, "6.2",
         "kova_x86_64_hvx", "HVX"},
        {"os_name of 9 characters", sysVersion(), sysInfo({{"os_name", "ABCDEFGHI"}}), 0, 0, {}, 6, 2, 602, 7321, 1,
         "6.2", "kova_x86_64_hvx", "HVX"},
        {"os_name of 8 characters", sysVersion(), sysInfo({{"os_name", "ABCDEFGH"}}), 0, 0, {}, 6, 2, 602, 7321, 1,
         "6.2", "kova_x86_64_hvx", "ABCDEFGH"},
        {"VERSION missing", std::nullopt, sysInfo(), -1, 6, {"fail to read major version in %v"}},
        {"major of five characters", sysVersion({{"majorversion", "10000"}}), sysInfo(), -1, 6,
         {"fail to read major version in %v"}},
        {"major of four characters", sysVersion({{"majorversion", "1000"}}), sysInfo(), 0, 0, {}, 1000, 2, 100002,
         7321, 1, "6.2", "kova_x86_64_hvx", "NAS"},
        {"minor absent", sysVersion({{"minorversion", std::nullopt}}), sysInfo(), -1, 6,
         {"fail to read minor version in %v"}},
        {"buildphase absent", sysVersion({{"buildphase", std::nullopt}}), sysInfo(), -1, 6,
         {"fail to read buildphase in %v"}},
        {"buildphase of 17 characters", sysVersion({{"buildphase", std::string(17, '1')}}), sysInfo(), -1, 6,
         {"fail to read buildphase in %v"}},
        {"productversion absent", sysVersion({{"productversion", std::nullopt}}), sysInfo(), 0, 0, {}, 6, 2, 602,
         7321, 1, "", "kova_x86_64_hvx", "NAS"},
        {"productversion of 33 characters", sysVersion({{"productversion", std::string(33, 'p')}}), sysInfo(), 0, 0,
         {"fail to read porduct version in %v"}, 6, 2, 602, 7321, 1, "", "kova_x86_64_hvx", "NAS"},
        {"productversion of 32 characters", sysVersion({{"productversion", std::string(32, 'p')}}), sysInfo(), 0, 0,
         {}, 6, 2, 602, 7321, 1, std::string(32, 'p'), "kova_x86_64_hvx", "NAS"},
        {"buildnumber absent", sysVersion({{"buildnumber", std::nullopt}}), sysInfo(), -1, 6,
         {"fail to read buildnumber in %v"}},
        {"buildnumber of 9 characters", sysVersion({{"buildnumber", "123456789"}}), sysInfo(), -1, 6,
         {"fail to read buildnumber in %v"}},
        {"buildnumber 0", sysVersion({{"buildnumber", "0"}}), sysInfo(), -1, 6,
         {"bad buildnumber or version of system in [%r]: 0, 6, 2"}, 6, 2, 602, 0, 1, "6.2", "kova_x86_64_hvx",
         "NAS"},
        {"code 99", sysVersion({{"majorversion", "0"}, {"minorversion", "99"}}), sysInfo(), -1, 6,
         {"bad buildnumber or version of system in [%r]: 7321, 0, 99"}, 0, 99, 99, 7321, 1, "6.2",
         "kova_x86_64_hvx", "NAS"},
        {"code 100 is enough", sysVersion({{"majorversion", "1"}, {"minorversion", "0"}}), sysInfo(), 0, 0, {}, 1, 0,
         100, 7321, 1, "6.2", "kova_x86_64_hvx", "NAS"},
        {"minor above 99 counts its remainder", sysVersion({{"minorversion", "150"}}), sysInfo(), 0, 0, {}, 6, 150,
         650, 7321, 1, "6.2", "kova_x86_64_hvx", "NAS"},
        {"negative minor keeps its sign", sysVersion({{"minorversion", "-5"}}), sysInfo(), 0, 0, {}, 6, -5, 595,
         7321, 1, "6.2", "kova_x86_64_hvx", "NAS"},
        {"numbers stop at the first non-digit", sysVersion({{"buildnumber", " 7321ab"}, {"buildphase", "+3x"}}),
         sysInfo(), 0, 0, {}, 6, 2, 602, 7321, 3, "6.2", "kova_x86_64_hvx", "NAS"},
        {"buildnumber without digits", sysVersion({{"buildnumber", "abc"}}), sysInfo(), -1, 6,
         {"bad buildnumber or version of system in [%r]: abc, 6, 2"}, 6, 2, 602, 0, 1, "6.2", "kova_x86_64_hvx",
         "NAS"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        // With root ".", the reader's paths read ".//etc.defaults/...", doubled slash and all, and
        // the messages show them that way.
        InDirectory inRoot(dir.path());
        ASSERT_TRUE(inRoot.ok());
        const std::string root = ".";
        mkdir("etc.defaults", 0755);
        const std::string versionPath = root + "//etc.defaults/VERSION";
        const std::string infoPath = root + "//etc.defaults/kovainfo.conf";
        if (c.version) hvxtest::writeFile(versionPath, *c.version);
        if (c.info) hvxtest::writeFile(infoPath, *c.info);

        SysVersionInfo info, before;
        // 0x5a in every byte makes any write by the reader visible, including padding and bytes
        // past a field's NUL.
        memset(&info, 0x5a, sizeof info);
        before = info;
        int err = -1;
        hvxtest::SyslogCapture capture;
        EXPECT_EQ(UPDTGetSysVersionInfo(root.c_str(), &info, &err), c.result);
        // The reader sets err only on failure; the -1 stored before the call must survive success.
        EXPECT_EQ(err, c.result == 0 ? -1 : c.err);

        std::vector<std::string> expected;
        for (std::string m : c.messages) {
            m = std::regex_replace(m, std::regex("%v"), versionPath);
            m = std::regex_replace(m, std::regex("%i"), infoPath);
            m = std::regex_replace(m, std::regex("%r"), root);
            expected.push_back(m);
        }
        EXPECT_EQ(errorMessages(capture), expected);

        // Validity failures (build 0, or a code under 100) still fill the record before refusing.
        // Every other failure must leave all bytes as they were.
        bool filled = c.result == 0 || c.messages.at(0).starts_with("bad buildnumber");
        if (!filled) {
            EXPECT_EQ(memcmp(&info, &before, sizeof info), 0) << "record touched by a failed read";
            continue;
        }
        EXPECT_EQ(info.major, c.major);
        EXPECT_EQ(info.minor, c.minor);
        EXPECT_EQ(info.code, c.code);
        EXPECT_EQ(info.build, c.build);
        EXPECT_EQ(info.buildphase, c.buildphase);
        EXPECT_EQ(fieldText(info.productversion), c.product);
        EXPECT_EQ(fieldText(info.unique), c.unique);
        EXPECT_EQ(fieldText(info.os_name), c.osName);
    }
}

// ---------------------------------------------------------------- patch

TEST(PatchVersionInfo, ReaderThroughATableOfFiles)
{
    // Every patch read failure gives 7, except a unique that is absent or 129 characters long,
    // which gives 9 and logs nothing. VERSION must exist, be nonempty and have the owner's read
    // bit: 0244 is refused by name, while 0400 is enough. The four extract sizes are required, and
    // an extractsize of 128 digits is refused. A productversion of 33 characters only logs and
    // stays empty. Build 0 or a code under 100 fail validity after the record is filled, with the
    // path in the message.
    struct Case {
        const char *name;
        std::optional<std::string> version;  // nullopt: no VERSION
        mode_t mode;
        int result, err;
        std::vector<std::string> messages = {};  // "%p" stands for the VERSION path
        int32_t build = 0, code = 0;
        std::string product = {};
    } cases[] = {
        {"all present", patchVersion(), 0644, 0, 0, {}, 7400, 602, "6.2"},
        {"VERSION missing", std::nullopt, 0, -1, 7, {"the file [%p]"}},
        {"VERSION empty", "", 0644, -1, 7, {"the file [%p]"}},
        {"VERSION not owner-readable", patchVersion(), 0244, -1, 7, {"the file [%p]"}},
        {"VERSION only owner-readable", patchVersion(), 0400, 0, 0, {}, 7400, 602, "6.2"},
        {"unique absent", patchVersion({{"unique", std::nullopt}}), 0644, -1, 9, {}},
        {"unique of 129 characters", patchVersion({{"unique", kLong128 + "u"}}), 0644, -1, 9, {}},
        {"major absent", patchVersion({{"majorversion", std::nullopt}}), 0644, -1, 7,
         {"Fail to read new major version"}},
        {"major of five characters", patchVersion({{"majorversion", "10000"}}), 0644, -1, 7,
         {"Fail to read new major version"}},
        {"minor absent", patchVersion({{"minorversion", std::nullopt}}), 0644, -1, 7,
         {"Fail to read new minor version"}},
        {"buildphase absent", patchVersion({{"buildphase", std::nullopt}}), 0644, -1, 7,
         {"Fail to read new build phase"}},
        {"productversion absent", patchVersion({{"productversion", std::nullopt}}), 0644, 0, 0, {}, 7400, 602, ""},
        {"productversion of 33 characters", patchVersion({{"productversion", std::string(33, 'p')}}), 0644, 0, 0,
         {"Fail to read new product version"}, 7400, 602, ""},
        {"buildnumber absent", patchVersion({{"buildnumber", std::nullopt}}), 0644, -1, 7,
         {"Fail to read new build number"}},
        {"extractsize absent", patchVersion({{"extractsize", std::nullopt}}), 0644, -1, 7,
         {"Fail to get patch size"}},
        {"packageextractsize absent", patchVersion({{"packageextractsize", std::nullopt}}), 0644, -1, 7,
         {"Fail to get package size"}},
        {"indexdbextractsize absent", patchVersion({{"indexdbextractsize", std::nullopt}}), 0644, -1, 7,
         {"Fail to get indexdb size"}},
        {"kovahdpackimgextractsize absent", patchVersion({{"kovahdpackimgextractsize", std::nullopt}}), 0644, -1, 7,
         {"Fail to get kovahdpack size"}},
        {"extractsize of 128 characters", patchVersion({{"extractsize", std::string(128, '1')}}), 0644, -1, 7,
         {"Fail to get patch size"}},
        {"buildnumber 0", patchVersion({{"buildnumber", "0"}}), 0644, -1, 7,
         {"bad buildnumber or version of patch in [%p]: 0, 6, 2"}, 0, 602, "6.2"},
        {"code 99", patchVersion({{"majorversion", "0"}, {"minorversion", "99"}}), 0644, -1, 7,
         {"bad buildnumber or version of patch in [%p]: 7400, 0, 99"}, 7400, 99, "6.2"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        const std::string path = dir / "VERSION";
        if (c.version) {
            hvxtest::writeFile(path, *c.version);
            // The mode applies only to a written file; the 0 in the missing case is unused.
            chmod(path.c_str(), c.mode);
        }
        PatchVersionInfo info, before;
        memset(&info, 0x5a, sizeof info);
        before = info;
        int err = -1;
        hvxtest::SyslogCapture capture;
        EXPECT_EQ(UPDTGetPatchVersionInfo(dir.path().c_str(), &info, &err), c.result);
        EXPECT_EQ(err, c.result == 0 ? -1 : c.err);
        std::vector<std::string> expected;
        for (const std::string &m : c.messages) expected.push_back(std::regex_replace(m, std::regex("%p"), path));
        EXPECT_EQ(errorMessages(capture), expected);

        // Some patch failures log nothing, so the first message is looked at only when there is
        // one.
        bool filled = c.result == 0 || (!c.messages.empty() && c.messages[0].starts_with("bad buildnumber"));
        if (!filled) {
            EXPECT_EQ(memcmp(&info, &before, sizeof info), 0) << "record touched by a failed read";
            continue;
        }
        EXPECT_EQ(fieldText(info.unique), "kova_x86_64_hvx");
        EXPECT_EQ(fieldText(info.productversion), c.product);
        // Major and minor are derived from code, which holds for each filled case: 602 gives 6 and
        // 2, and 99 gives 0 and 99.
        EXPECT_EQ(info.major, c.code / 100);
        EXPECT_EQ(info.minor, c.code % 100);
        EXPECT_EQ(info.buildphase, 2);
        EXPECT_EQ(info.build, c.build);
        EXPECT_EQ(info.code, c.code);
        EXPECT_EQ(info.extractsize, 5000000000LL);  // beyond 32 bits
        EXPECT_EQ(info.packageextractsize, 2048);
        EXPECT_EQ(info.indexdbextractsize, 512);
        EXPECT_EQ(info.kovahdpackimgextractsize, 256);
    }
}

TEST(PatchVersionInfo, VersionThatIsADirectoryOrLink)
{
    hvxtest::TempDir dir, target;
    hvxtest::SyslogCapture capture;
    PatchVersionInfo info;
    int err = -1;

    // A directory at VERSION is refused like a missing file, with error 7 and one line naming the
    // path.
    mkdir((dir / "VERSION").c_str(), 0755);
    EXPECT_EQ(UPDTGetPatchVersionInfo(dir.path().c_str(), &info, &err), -1);
    EXPECT_EQ(err, 7);
    EXPECT_EQ(errorMessages(capture), std::vector<std::string>{"the file [" + (dir / "VERSION") + "]"});

    // A link to a readable VERSION is judged by the file it names.
    hvxtest::TempDir linked;
    hvxtest::writeFile(target / "VERSION", patchVersion());
    // target holds the file and linked only the link, so success can come only by following it.
    ASSERT_EQ(symlink((target / "VERSION").c_str(), (linked / "VERSION").c_str()), 0);
    err = -1;
    EXPECT_EQ(UPDTGetPatchVersionInfo(linked.path().c_str(), &info, &err), 0);
    EXPECT_EQ(info.build, 7400);
}

// A directory whose VERSION path would be cut in its 512-byte buffer must not
// have the cut path read: that names a different file.
TEST(PatchVersionInfo, PathThatWouldBeCutIsRefused)
{
    hvxtest::TempDir base;
    // Short enough that padTo can add components to reach 504.
    ASSERT_LT(base.path().size(), 400u);
    // 504 characters plus "/VERSION" make 512, one more than a 512-byte buffer holds with its NUL,
    // so a cut path would end in "/VERSIO".
    std::string dir = padTo(base.path(), 504);
    ASSERT_EQ(dir.size(), 504u);
    std::filesystem::create_directories(dir);
    // What a cut "<dir>/VERSION" would read.
    hvxtest::writeFile(dir + "/VERSIO", patchVersion());

    PatchVersionInfo info;
    int err = -1;
    hvxtest::SyslogCapture capture;
    EXPECT_EQ(UPDTGetPatchVersionInfo(dir.c_str(), &info, &err), -1);
    EXPECT_EQ(err, 7);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_TRUE(capture.messages()[0].starts_with("the file [")) << capture.messages()[0];

    // One character less and the whole path fits.
    std::string shorter = dir.substr(0, 503);
    // Renaming keeps the same directory; 503 characters plus "/VERSION" make 511, which fits with
    // the NUL.
    std::filesystem::rename(dir, shorter);
    hvxtest::writeFile(shorter + "/VERSION", patchVersion());
    EXPECT_EQ(UPDTGetPatchVersionInfo(shorter.c_str(), &info, &err), 0);
}

// ---------------------------------------------------------------- root "/"

// The readers on the root "/" of a machine of the test's own: the paths keep
// their three leading slashes, also in the messages.
TEST(SysVersionInfo, RootSlashGivesThreeSlashPaths)
{
    struct Case {
        const char *name;
        std::string version, info;
        int result, err;
        std::vector<std::string> messages;
    } cases[] = {
        {"readable", sysVersion(), sysInfo(), 0, 0, {}},
        {"unique absent", sysVersion(), sysInfo({{"unique", std::nullopt}}), -1, 8,
         {"fail to read company in ///etc.defaults/kovainfo.conf"}},
        {"major absent", sysVersion({{"majorversion", std::nullopt}}), sysInfo(), -1, 6,
         {"fail to read major version in ///etc.defaults/VERSION"}},
        {"productversion too long", sysVersion({{"productversion", std::string(40, 'p')}}), sysInfo(), 0, 0,
         {"fail to read porduct version in ///etc.defaults/VERSION"}},
        {"buildnumber 0", sysVersion({{"buildnumber", "0"}}), sysInfo(), -1, 6,
         {"bad buildnumber or version of system in [/]: 0, 6, 2"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::PrivateRoot root;
        root.write("/etc.defaults/VERSION", c.version);
        root.write("/etc.defaults/kovainfo.conf", c.info);
        // The exit code carries err, or 0 on success, and the report carries build and unique only
        // on success.
        auto r = root.run([] {
            SysVersionInfo info;
            int err = 0;
            int result = UPDTGetSysVersionInfo("/", &info, &err);
            if (result == 0) hvxtest::privateReport(std::to_string(info.build) + " " + info.unique);
            return result == 0 ? 0 : err;
        });
        EXPECT_EQ(r.exitCode, c.result == 0 ? 0 : c.err);
        EXPECT_EQ(r.report, c.result == 0 ? "7321 kova_x86_64_hvx" : "");
        EXPECT_EQ(r.messages(), c.messages);
    }
}

// A root so long that its information-file path would be cut in the 128-byte
// buffer: the cut path names another file, which must not be read.
TEST(SysVersionInfo, RootWhosePathWouldBeCutIsRefused)
{
    // "<root>//etc.defaults/kovainfo.conf" is the root and 28 characters; at
    // 102 the path needs 131 bytes and would be cut to ".../kovainfo.c".
    const std::string longRoot = padTo("", 102);
    const std::string fitting = longRoot.substr(0, 99);  // 127 characters: fits exactly
    hvxtest::PrivateRoot root;
    root.write(longRoot + "/etc.defaults/VERSION", sysVersion());
    // A file also stands at the path a cut would give, so reading the cut path would have
    // succeeded; the failure shows that path was refused instead.
    root.write(longRoot + "/etc.defaults/kovainfo.c", sysInfo());
    root.write(fitting + "/etc.defaults/VERSION", sysVersion());
    root.write(fitting + "/etc.defaults/kovainfo.conf", sysInfo());
    auto r = root.run([&] {
        SysVersionInfo info;
        int errLong = 0, errFitting = 0;
        // The long root's VERSION path is 124 characters and fits, so only its information file
        // fails, with 8.
        int resultLong = UPDTGetSysVersionInfo(longRoot.c_str(), &info, &errLong);
        int resultFitting = UPDTGetSysVersionInfo(fitting.c_str(), &info, &errFitting);
        hvxtest::privateReport(std::to_string(resultLong) + " " + std::to_string(errLong) + " " +
                               std::to_string(resultFitting) + " " + std::to_string(errFitting));
        return 0;
    });
    EXPECT_EQ(r.report, "-1 8 0 0");
    ASSERT_EQ(r.messages().size(), 1u);
    EXPECT_TRUE(r.messages()[0].starts_with("fail to read company in " + longRoot)) << r.messages()[0];
}

// ---------------------------------------------------------------- gate

SysVersionInfo makeSys(int32_t major, int32_t minor, int32_t build, const char *product = "")
{
    // Builds a valid system record without files, with code as major times 100 plus minor modulo
    // 100.
    SysVersionInfo s{};
    s.major = major;
    s.minor = minor;
    s.code = major * 100 + minor % 100;
    s.build = build;
    s.buildphase = 1;
    snprintf(s.productversion, sizeof s.productversion, "%s", product);
    snprintf(s.unique, sizeof s.unique, "kova_x86_64_hvx");
    snprintf(s.os_name, sizeof s.os_name, "HVX");
    return s;
}

PatchVersionInfo makePatch(int32_t major, int32_t build, const char *product = "6.2")
{
    // The patch minor is fixed at 2, so code is major times 100 plus 2.
    PatchVersionInfo p{};
    snprintf(p.unique, sizeof p.unique, "kova_x86_64_hvx");
    snprintf(p.productversion, sizeof p.productversion, "%s", product);
    p.major = major;
    p.minor = 2;
    p.buildphase = 2;
    p.build = build;
    p.code = major * 100 + 2;
    return p;
}

// The machine the gate runs on: /tmp and /var/log of its own.
struct GateRun {
    hvxtest::PrivateRoot root;
    hvxtest::PrivateRunResult result;
    int ret = 0, err = -1;

    GateRun()
    {
        // The gate writes its message under /tmp and its log under /var/log, so both must exist in
        // the private root; /tmp gets the usual sticky, world-writable mode.
        root.mkdir("/tmp", 01777);
        root.mkdir("/var/log");
    }
    void run(const SysVersionInfo &sys, const PatchVersionInfo &patch, int noInitrd, int force)
    {
        result = root.run([&] {
            int e = -1;
            int r = UPDTCheckVersion(&sys, &patch, noInitrd, force, &e);
            hvxtest::privateReport(std::to_string(r) + " " + std::to_string(e));
            return 0;
        });
        // ret and err come back as text in the report; if the report is empty, sscanf leaves both
        // as they were.
        sscanf(result.report.c_str(), "%d %d", &ret, &err);
    }
    std::optional<std::string> file(const char *path) const
    {
        // nullopt tells a file that was never written apart from an empty one.
        if (!root.exists(path)) return std::nullopt;
        return root.read(path);
    }
};

std::string message(const char *text) { return std::string("extramsg=\"") + text + "\"\n"; }

// Read from the cases, the gate runs three steps in order. First, a system or patch major of 1, or
// a system major of 0, gives 13 whatever the flags. Next, unless noInitrd is set, an installed
// system below the version floors gives 20 and writes a message, even with force. Last, the builds
// are compared: an older patch always gives 10, while an equal build gives 10 only when neither
// flag is set. Only a pass writes the update log.
TEST(CheckVersion, GatesInOrder)
{
    // Each floor's message names the next version to install. Code 200 has its own step; 201 and
    // 402 share one, as do 403 and 499. Code 502 is sent to the 5565 step below build 5565 and to
    // the 7321 step at it. Code 600 is sent to the 5565 step at build 5000 and to the 7321 step at
    // build 7320, and build 7321 passes.
    struct Case {
        const char *name;
        SysVersionInfo sys;
        PatchVersionInfo patch;
        int noInitrd, force;
        int result, err;
        // Logged lines in order. Each case that reaches the build comparison logs both builds,
        // whether it passes or is refused.
        std::vector<std::string> messages;
        std::optional<std::string> extramsg = std::nullopt;  // the message file's whole text
        // A pass logs the system as its productversion and build, or as major, minor, buildphase
        // and build when productversion is empty. The patch is logged as productversion and build
        // even when productversion is empty, as in .9100.
        std::string logText = {};  // the update log line after its time stamp, "" for none
    } cases[] = {
        {"system major 1", makeSys(1, 9, 9000), makePatch(6, 9100), 1, 1, -1, 13,
         {"orgMajorVersion=1, patch version: 6"}},
        {"patch major 1", makeSys(6, 2, 9000), makePatch(1, 9100), 1, 1, -1, 13,
         {"orgMajorVersion=6, patch version: 1"}},
        {"major before the installed build", makeSys(0, 0, 100), makePatch(6, 9100), 0, 0, -1, 13,
         {"orgMajorVersion=0, patch version: 6"}},
        {"code 200", makeSys(2, 0, 7000), makePatch(6, 9100), 0, 0, -1, 20, {"orgHVXVersion=200"},
         message("Please upgrade to HVX 2.1 first.")},
        {"code 201", makeSys(2, 1, 7000), makePatch(6, 9100), 0, 0, -1, 20, {"orgHVXVersion=201"},
         message("Please upgrade to HVX 4.3 first.")},
        {"code 402", makeSys(4, 2, 7320), makePatch(6, 9100), 0, 0, -1, 20, {"orgHVXVersion=402"},
         message("Please upgrade to HVX 4.3 first.")},
        {"code 403", makeSys(4, 3, 3000), makePatch(6, 9100), 0, 0, -1, 20, {"orgHVXVersion=403"},
         message("Please upgrade to HVX 5.0 first.")},
        {"code 499", makeSys(4, 99, 7000), makePatch(6, 9100), 0, 0, -1, 20, {"orgHVXVersion=499"},
         message("Please upgrade to HVX 5.0 first.")},
        {"code 502 build 5564", makeSys(5, 2, 5564), makePatch(6, 9100), 0, 0, -1, 20, {"orgHVXVersion=502"},
         message("Please upgrade to HVX 5.2-5565 first.")},
        {"code 502 build 5565", makeSys(5, 2, 5565), makePatch(6, 9100), 0, 0, -1, 20, {"orgHVXVersion=502"},
         message("Please upgrade to HVX 6.0-7321 first.")},
        {"code 600 build 5000", makeSys(6, 0, 5000), makePatch(6, 9100), 0, 0, -1, 20, {"orgHVXVersion=600"},
         message("Please upgrade to HVX 5.2-5565 first.")},
        {"code 600 build 7320", makeSys(6, 0, 7320), makePatch(6, 9100), 0, 0, -1, 20, {"orgHVXVersion=600"},
         message("Please upgrade to HVX 6.0-7321 first.")},
        {"build 7320 with force", makeSys(6, 0, 7320), makePatch(6, 9100), 0, 1, -1, 20, {"orgHVXVersion=600"},
         message("Please upgrade to HVX 6.0-7321 first.")},
        {"build 7321 passes", makeSys(6, 0, 7321, "6.0"), makePatch(6, 9100), 0, 0, 0, 0,
         {"orgBuildNumber = 7321, newBuildNumber=9100"}, std::nullopt,
         "Upgrade from version 6.0.7321 to version 6.2.9100"},
        {"old system without initrd", makeSys(4, 2, 3000, "4.2"), makePatch(6, 9100), 1, 0, 0, 0,
         {"orgBuildNumber = 3000, newBuildNumber=9100"}, std::nullopt,
         "Upgrade from version 4.2.3000 to version 6.2.9100"},
        {"equal builds, no flag", makeSys(6, 2, 9100, "6.2"), makePatch(6, 9100), 0, 0, -1, 10,
         {"orgBuildNumber = 9100, newBuildNumber=9100"}},
        {"equal builds without initrd", makeSys(6, 2, 9100, "6.2"), makePatch(6, 9100), 1, 0, 0, 0,
         {"orgBuildNumber = 9100, newBuildNumber=9100"}, std::nullopt,
         "Upgrade from version 6.2.9100 to version 6.2.9100"},
        {"equal builds with force", makeSys(6, 2, 9100, "6.2"), makePatch(6, 9100), 0, 1, 0, 0,
         {"orgBuildNumber = 9100, newBuildNumber=9100"}, std::nullopt,
         "Upgrade from version 6.2.9100 to version 6.2.9100"},
        {"older patch with both flags", makeSys(6, 2, 9100), makePatch(6, 9099), 1, 1, -1, 10,
         {"orgBuildNumber = 9100, newBuildNumber=9099"}},
        {"numeric form without system productversion", makeSys(6, 2, 7321), makePatch(6, 9100), 0, 0, 0, 0,
         {"orgBuildNumber = 7321, newBuildNumber=9100"}, std::nullopt,
         "Upgrade from version 6.2.1.7321 to version 6.2.9100"},
        {"patch without productversion", makeSys(6, 2, 7321, "6.2"), makePatch(6, 9100, ""), 0, 0, 0, 0,
         {"orgBuildNumber = 7321, newBuildNumber=9100"}, std::nullopt,
         "Upgrade from version 6.2.7321 to version .9100"},
    };
    // The log must open with a stamp and a tab; the rest is compared whole, newline included.
    const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t)");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GateRun gate;
        gate.run(c.sys, c.patch, c.noInitrd, c.force);
        EXPECT_EQ(gate.ret, c.result);
        EXPECT_EQ(gate.err, c.result == 0 ? -1 : c.err);
        EXPECT_EQ(gate.result.messages(), c.messages);
        for (const auto &rec : gate.result.syslog) EXPECT_EQ(rec.priority, LOG_ERR);
        // Only refusal 20 writes the message file; in every other case it must not exist.
        EXPECT_EQ(gate.file("/tmp/update.message"), c.extramsg);
        auto log = gate.file("/var/log/kovaupdate.log");
        if (c.logText.empty()) {
            // No expected line means the log must not exist at all.
            EXPECT_FALSE(log) << *log;
            continue;
        }
        ASSERT_TRUE(log);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(*log, m, stamp)) << *log;
        EXPECT_EQ(m.suffix().str(), c.logText + "\n");
    }
}

TEST(CheckVersion, MessageFileHoldsTheLastMessage)
{
    GateRun gate;
    // A message from an earlier refusal is replaced whole, not added to.
    gate.root.write("/tmp/update.message", "extramsg=\"Please upgrade to HVX 2.1 first.\"\n");
    gate.run(makeSys(5, 2, 5000), makePatch(6, 9100), 0, 0);
    EXPECT_EQ(gate.err, 20);
    EXPECT_EQ(gate.file("/tmp/update.message"), message("Please upgrade to HVX 5.2-5565 first."));
}

// A failed write of the message is logged with the error state and changes
// nothing else: the refusal is still 20.
TEST(CheckVersion, FailedMessageWriteKeepsTheRefusal)
{
    hvxtest::PrivateRoot root;
    root.mkdir("/var/log");
    // /tmp is mounted read-only so that the message write fails while /var/log stays writable.
    root.tmpfs("/tmp", "ro");
    auto r = root.run([] {
        SysVersionInfo sys = makeSys(6, 0, 7000);
        PatchVersionInfo patch = makePatch(6, 9100);
        // The error state is cleared first, so whatever is read after the gate was set during it.
        QLIBCErrSet(0, nullptr, 0);
        int err = -1;
        int ret = UPDTCheckVersion(&sys, &patch, 0, 0, &err);
        char state[128];
        snprintf(state, sizeof state, "[0x%04X %s:%d]", static_cast<unsigned>(QLIBCErrGet()),
                 QLIBCErrGetFile() ? QLIBCErrGetFile() : "(null)", QLIBCErrGetLine());
        EXPECT_NE(QLIBCErrGet(), 0) << "the writer recorded nothing";
        hvxtest::privateReport(std::to_string(ret) + " " + std::to_string(err) + " " + state);
        return 0;
    });
    // The state names a source file and line that the test cannot know in advance. It is therefore
    // taken from the report and then required both there and in the logged line.
    std::string state = r.report.substr(r.report.find('['));
    EXPECT_EQ(r.report, "-1 20 " + state);
    EXPECT_EQ(r.messages(),
              (std::vector<std::string>{"orgHVXVersion=600", "Failed to QLIBCFileSetKeyValue" + state}));
}

// The message file lies in /tmp: a link that another user planted there
// must not carry the write to the file it names.
TEST(CheckVersion, MessageFileLinkIsNotFollowed)
{
    struct Case {
        const char *name;
        bool targetExists;
    } cases[] = {{"dangling link", false}, {"link to a file", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GateRun gate;
        if (c.targetExists) gate.root.write("/etc/victim", "keep\n");
        gate.root.mkdir("/etc");
        gate.root.symlink("/etc/victim", "/tmp/update.message");
        // lchown gives the link itself another owner, as a link planted by another user would
        // have.
        ASSERT_EQ(lchown(gate.root.hostPath("/tmp/update.message").c_str(), 1234, 1234), 0);
        gate.run(makeSys(6, 0, 7000), makePatch(6, 9100), 0, 0);
        EXPECT_EQ(gate.err, 20);
        EXPECT_EQ(gate.file("/etc/victim"), c.targetExists ? std::optional<std::string>("keep\n") : std::nullopt);
        struct stat st;
        ASSERT_EQ(lstat(gate.root.hostPath("/tmp/update.message").c_str(), &st), 0);
        // The link is replaced by a regular file holding the message. A dangling link's target is
        // not created, and an existing target keeps its text.
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(gate.file("/tmp/update.message"), message("Please upgrade to HVX 6.0-7321 first."));
    }
}

// A missing argument is refused with a line and nothing stored.
TEST(VersionGate, MissingArgumentStoresNothing)
{
    hvxtest::TempDir dir;
    const char *path = dir.path().c_str();
    SysVersionInfo sys = makeSys(6, 2, 7321);
    PatchVersionInfo patch = makePatch(6, 9100);
    int err = -1;
    hvxtest::SyslogCapture capture;
    // All nine calls run before any check. Each has one null argument and must give -1 and one
    // "bad parameters" line.
    const int results[] = {
        UPDTGetSysVersionInfo(nullptr, &sys, &err),         UPDTGetSysVersionInfo(path, nullptr, &err),
        UPDTGetSysVersionInfo(path, &sys, nullptr),         UPDTGetPatchVersionInfo(nullptr, &patch, &err),
        UPDTGetPatchVersionInfo(path, nullptr, &err),       UPDTGetPatchVersionInfo(path, &patch, nullptr),
        UPDTCheckVersion(nullptr, &patch, 0, 0, &err),      UPDTCheckVersion(&sys, nullptr, 0, 0, &err),
        UPDTCheckVersion(&sys, &patch, 0, 0, nullptr),
    };
    for (int r : results) EXPECT_EQ(r, -1);
    // No call wrote err, including the calls that were handed it.
    EXPECT_EQ(err, -1);
    EXPECT_EQ(errorMessages(capture), std::vector<std::string>(std::size(results), "bad parameters"));
}

// ---------------------------------------------------------------- readers and gate

// The analysis as its callers run it: the running system "/" and a patch
// directory, read and gated. Each refusal code from the files alone.
TEST(VersionGate, ThroughATableOfVersionAndInformationFiles)
{
    // Each step stops the chain at its first failure, so the exit code is the err of the step that
    // refused. These are 6 and 8 from the system reader, 7 and 9 from the patch reader, and 10, 13
    // and 20 from the gate.
    struct Case {
        const char *name;
        std::optional<std::string> sysVersion, sysInfo, patchVersion;
        int noInitrd, force;
        int code;
        std::optional<std::string> extramsg = std::nullopt;
    } cases[] = {
        {"patch accepted", sysVersion(), sysInfo(), patchVersion(), 0, 0, 0},
        {"system VERSION missing", std::nullopt, sysInfo(), patchVersion(), 0, 0, 6},
        {"system build 0", sysVersion({{"buildnumber", "0"}}), sysInfo(), patchVersion(), 0, 0, 6},
        {"patch VERSION missing", sysVersion(), sysInfo(), std::nullopt, 0, 0, 7},
        {"patch VERSION empty", sysVersion(), sysInfo(), "", 0, 0, 7},
        {"patch size missing", sysVersion(), sysInfo(), patchVersion({{"extractsize", std::nullopt}}), 0, 0, 7},
        {"system unique missing", sysVersion(), sysInfo({{"unique", std::nullopt}}), patchVersion(), 0, 0, 8},
        {"patch unique missing", sysVersion(), sysInfo(), patchVersion({{"unique", std::nullopt}}), 0, 0, 9},
        {"patch of the same build", sysVersion(), sysInfo(), patchVersion({{"buildnumber", "7321"}}), 0, 0, 10},
        {"same build without initrd", sysVersion(), sysInfo(), patchVersion({{"buildnumber", "7321"}}), 1, 0, 0},
        {"system major 1", sysVersion({{"majorversion", "1"}, {"minorversion", "0"}}), sysInfo(), patchVersion(),
         1, 1, 13},
        {"installed system too old", sysVersion({{"buildnumber", "7320"}, {"minorversion", "0"}}), sysInfo(),
         patchVersion(), 0, 0, 20, message("Please upgrade to HVX 6.0-7321 first.")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::PrivateRoot root;
        root.mkdir("/tmp", 01777);
        root.mkdir("/var/log");
        root.mkdir("/etc.defaults");
        root.mkdir("/patch");
        if (c.sysVersion) root.write("/etc.defaults/VERSION", *c.sysVersion);
        if (c.sysInfo) root.write("/etc.defaults/kovainfo.conf", *c.sysInfo);
        if (c.patchVersion) root.write("/patch/VERSION", *c.patchVersion);
        int noInitrd = c.noInitrd, force = c.force;
        auto r = root.run([=] {
            SysVersionInfo sys;
            PatchVersionInfo patch;
            int err = 0;
            if (UPDTGetSysVersionInfo("/", &sys, &err) != 0) return err;
            if (UPDTGetPatchVersionInfo("/patch", &patch, &err) != 0) return err;
            if (UPDTCheckVersion(&sys, &patch, noInitrd, force, &err) != 0) return err;
            return 0;
        });
        EXPECT_EQ(r.exitCode, c.code);
        // Only the version-floor refusal leaves a message file.
        EXPECT_EQ(root.exists("/tmp/update.message") ? std::optional(root.read("/tmp/update.message")) : std::nullopt,
                  c.extramsg);
        // The update log exists exactly when the whole chain passed.
        EXPECT_EQ(root.exists("/var/log/kovaupdate.log"), c.code == 0);
    }
}

// ---------------------------------------------------------------- compare

TEST(VersionStrCompare, Table)
{
    const std::string long31 = "1.2.3.4.5.6.7.8.9.10.11.12.13.1";  // 31 characters
    // Only the first 31 characters count. past31a and past31b differ only at the 32nd character
    // and compare equal, as do past31c and long31, while past31a and the last case's text differ
    // within the first 31.
    const std::string past31a = long31 + "9", past31b = long31 + "0", past31c = long31 + ".5";
    // A null on either side gives 0. Components between dots compare as numbers, so 2 is below 10,
    // and anything after a component's digits is ignored, so 3beta equals 3. The words alpha, beta
    // and rc rank in that order below any number, ignoring case. Other words such as final count
    // as 0, as does an empty component. A text that ends is below one with a further component,
    // even a 0.
    struct Case {
        const char *a, *b;
        int result;
    } cases[] = {
        {nullptr, "1", 0},
        {"1", nullptr, 0},
        {"", "", 0},
        {"", "1", -1},
        {"1", "", 1},
        {"1.0", "1", 1},
        {"1", "1.0", -1},
        {"1.", "1.0", 0},
        {"1.0", "1.", 0},
        {"1.", "1", 0},
        {"1.", "1.1", -1},
        {"1.beta", "1.rc", -1},
        {"1.rc", "1.0", -1},
        {"1.alpha", "1.beta", -1},
        {"1.RC", "1.rc", 0},
        {"1.Beta", "1.alpha", 1},
        {"1.final", "1.0", 0},
        {"2", "10", -1},
        {"10", "9", 1},
        {"6.2.1", "6.2.1", 0},
        {"6.2.1", "6.2.10", -1},
        {"6.10", "6.9.9", 1},
        {"3beta", "3", 0},
        {"1..2", "1", 1},
        {"1", "1..2", -1},
        // Every further component empty: the texts end together.
        {"1..", "1", 0},
        {"1", "1..", 0},
        {"1...", "1.0", 0},
        {"1.0", "1...", 0},
        {past31a.c_str(), past31b.c_str(), 0},
        {past31c.c_str(), long31.c_str(), 0},
        {past31a.c_str(), "1.2.3.4.5.6.7.8.9.10.11.12.13.2", -1},
    };
    // Nulls are printed as (null), since streaming a null char pointer is undefined.
    for (const auto &c : cases) {
        EXPECT_EQ(UPDTVersionStrCompare(c.a, c.b), c.result)
            << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
    }
}

}  // namespace
