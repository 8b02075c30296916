// The service configuration files: paths, validation, writing and merging on
// temporary directories; loading and enumeration at their fixed paths in a
// private root of the test's own.
#include <gtest/gtest.h>

#include <json-c/json.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "child_run.h"
#include "kova_servicecfg.h"
#include "leak_check.h"
#include "private_root.h"
#include "qlibc_err.h"
#include "qlibc_list.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

// Deleter for the Json handle. json_object_put drops the one reference the handle owns, so a
// parsed or returned object is released when its handle leaves scope. It is freed only when no
// container still holds a reference of its own.
struct JsonPut {
    void operator()(json_object *p) const { json_object_put(p); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

// Parses test-written text into an owning handle. Text that is not JSON records a non-fatal
// failure naming the text and yields an empty handle, so a typo in a case shows up as that
// failure.
Json parse(const std::string &text)
{
    Json obj(json_tokener_parse(text.c_str()));
    EXPECT_TRUE(obj) << "test text is no JSON: " << text;
    return obj;
}

// Serializes without whitespace, the form every exact comparison of objects here uses. json-c
// keeps members in insertion order, so the string also checks member order, which the merge tests
// depend on. The buffer belongs to obj and is copied into the std::string.
std::string text(json_object *obj) { return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN); }

struct ListFree {
    void operator()(QLIBCList *p) const { QLIBCListFree(p); }
};
using List = std::unique_ptr<QLIBCList, ListFree>;

// Copies the items in list order, index 0 up to the header's nItem, into strings the test can
// still compare and sort after the list is freed.
std::vector<std::string> itemsOf(const QLIBCList *list)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < list->nItem; ++i) out.push_back(QLIBCListGet(list, i));
    return out;
}

// The smallest object the rule table accepts: the two required top-level members auto_start and
// init_job_map, the latter holding the required, non-empty upstart array.
constexpr char kValidMain[] = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})";

// The message the library's argument checks log: the failed condition, "=[0]" and a trailing
// newline. It is compared exactly, so the condition text must match character for character.
std::string badArg(const std::string &condition) { return "Invaild Argument (" + condition + ")=[0]\n"; }

// Kinds 0, 1 and 2 select the main, override and runtime directories. Any other kind is refused
// with -1 and the bad-parameter code, as are a null name or buffer, a size of zero or less, a name
// holding '/', and a buffer one byte too small.
TEST(ServiceCfgConfigPathGet, PathsAndRefusals)
{
    // The longest name whose main path still fits 4095 bytes.
    const std::string longName(4095 - strlen("/usr/kova/etc/kovaservice.d/.cfg") - 1, 'n');
    // The main path's fixed part is 32 characters, so the name is 4095 - 32 - 1 = 4062 'n's and
    // the path is 4094 characters. With its terminator it fills the 4095 bytes exactly; the name
    // one longer needs 4096 bytes.
    const std::string longPath = "/usr/kova/etc/kovaservice.d/" + longName + ".cfg";
    // kind is a plain int so that values outside the named kinds (-1, 3, 5) can be cast in. An
    // empty message means a refusal must log nothing at all.
    struct Case {
        int kind;
        std::string name;
        bool nullName, nullBuf;
        int cb;
        const char *path;  // null: refused with the bad-parameter code
        std::string message;
    } cases[] = {
        {0, "smb", false, false, 4095, "/usr/kova/etc/kovaservice.d/smb.cfg", ""},
        {1, "smb", false, false, 4095, "/usr/kova/etc/kovaservice.override/smb.cfg", ""},
        {2, "smb", false, false, 4095, "/run/kovaservice/service/smb.cfg", ""},
        {0, "", false, false, 4095, "/usr/kova/etc/kovaservice.d/.cfg", ""},
        {2, "a.b c", false, false, 4095, "/run/kovaservice/service/a.b c.cfg", ""},
        // Exactly the size of the path and its terminator.
        {2, "smb", false, false, 33, "/run/kovaservice/service/smb.cfg", ""},
        {0, longName, false, false, 4095, longPath.c_str(), ""},
        // One byte short: refused, never cut into another file's name.
        {2, "smb", false, false, 32, nullptr, badArg("cbPath > strlen(path)")},
        {0, longName + "x", false, false, 4095, nullptr, badArg("cbPath > strlen(path)")},
        {3, "smb", false, false, 4095, nullptr, ""},
        {-1, "smb", false, false, 4095, nullptr, ""},
        {5, "smb", false, false, 4095, nullptr, ""},
        {0, "", true, false, 4095, nullptr, badArg("((void *)0) != szServ")},
        {0, "smb", false, true, 4095, nullptr, badArg("((void *)0) != szPath")},
        {0, "smb", false, false, 0, nullptr, badArg("0 < cbPath")},
        {0, "smb", false, false, -7, nullptr, badArg("0 < cbPath")},
        {1, "../../../../etc/passwd", false, false, 4095, nullptr, badArg("((void *)0) == strchr(szServ, '/')")},
        {0, "a/b", false, false, 4095, nullptr, badArg("((void *)0) == strchr(szServ, '/')")},
    };
    for (const Case &c : cases) {
        // The trace keeps only the first 40 characters of the name, so the 4062-character case
        // stays readable in a failure report.
        SCOPED_TRACE(std::to_string(c.kind) + " [" + c.name.substr(0, 40) + "] " + std::to_string(c.cb));
        hvxtest::SyslogCapture log;
        // Filled with 'X', so a success proves the terminator was written and a refusal proves the
        // first byte was reset rather than left as it was.
        std::vector<char> buf(4096, 'X');
        // Cleared so that the code read after the call is the one this call set, not one left over
        // from an earlier case.
        QLIBCErrSet(0, "", 0);
        int r = KOVAServiceCfgConfigPathGet(static_cast<SERVICECFG_KIND>(c.kind), c.nullName ? nullptr : c.name.c_str(),
                                            c.nullBuf ? nullptr : buf.data(), c.cb);
        if (c.path) {
            EXPECT_EQ(r, 0);
            EXPECT_STREQ(buf.data(), c.path);
            EXPECT_TRUE(log.messages().empty());
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
            if (c.message.empty())
                EXPECT_TRUE(log.messages().empty());
            else
                EXPECT_TRUE(log.contains(LOG_ERR, c.message)) << testing::PrintToString(log.messages());
            // A path that did not fit leaves no cut one a caller could take.
            if (c.message == badArg("cbPath > strlen(path)")) { EXPECT_EQ(buf[0], '\0'); }
        }
    }
}

// Every row of the rule table, broken in each way it can be: its message,
// then the closing one, code 0x4000. Members outside the table are never
// looked at.
TEST(ServiceCfgValidate, RuleTable)
{
    // Every rule member is present with a valid value, plus two members outside the table, extra
    // and is_package, that must not disturb a pass. Each broken variant below starts from a fresh
    // parse of this text.
    const std::string full = R"({
        "service_name":"s", "user_controllable":"yes", "support_one_click_enable":"no", "auto_start":"yes",
        "required_resource":{"volume":["v"], "share":["s"], "custom":["c"]},
        "init_job_map":{"upstart":["u"], "sysv":["x"]},
        "required_kovaservice":["a"], "conflict_kovaservice":["b"], "firewall_section_map":["f"],
        "status_hook":"h", "start_hook":"h", "stop_hook":"h", "restart_hook":"h", "reload_hook":"h",
        "display_name":"d", "skip_bootup_check":"no", "request_service":["r"],
        "set_start_on_bootup":"yes", "set_stop_on_bootup":"no",
        "extra":{"anything":[]}, "is_package":7})";
    // One row per rule, in the table's order. parent names the object the key sits in. required
    // decides whether an absent or null member is reported as "not exist" or simply accepted.
    struct Row {
        const char *key;
        const char *parent;  // null: top level
        json_type type;
        bool required;
    } rows[] = {
        {"service_name", nullptr, json_type_string, false},
        {"user_controllable", nullptr, json_type_string, false},
        {"support_one_click_enable", nullptr, json_type_string, false},
        {"auto_start", nullptr, json_type_string, true},
        {"volume", "required_resource", json_type_array, false},
        {"share", "required_resource", json_type_array, false},
        {"custom", "required_resource", json_type_array, false},
        {"init_job_map", nullptr, json_type_object, true},
        {"upstart", "init_job_map", json_type_array, true},
        {"sysv", "init_job_map", json_type_array, false},
        {"required_kovaservice", nullptr, json_type_array, false},
        {"conflict_kovaservice", nullptr, json_type_array, false},
        {"firewall_section_map", nullptr, json_type_array, false},
        {"status_hook", nullptr, json_type_string, false},
        {"start_hook", nullptr, json_type_string, false},
        {"stop_hook", nullptr, json_type_string, false},
        {"restart_hook", nullptr, json_type_string, false},
        {"reload_hook", nullptr, json_type_string, false},
        {"display_name", nullptr, json_type_string, false},
        {"skip_bootup_check", nullptr, json_type_string, false},
        {"request_service", nullptr, json_type_array, false},
        {"set_start_on_bootup", nullptr, json_type_string, false},
        {"set_stop_on_bootup", nullptr, json_type_string, false},
    };
    // Pins the row count, so a row added or lost here fails this assertion before the loop runs.
    ASSERT_EQ(std::size(rows), 23u);

    hvxtest::TempDir dir;
    // All checks share this one file, which is overwritten before each validation.
    const std::string path = dir / "svc.cfg";
    // Writes obj, validates it, and expects one of two outcomes. A pass gives code 0 and an empty
    // log. A failure gives -1, the bad-JSON code, and exactly two messages: the broken rule's,
    // then the closing one naming the file.
    auto check = [&](const std::string &what, json_object *obj, const std::string &ruleMessage) {
        SCOPED_TRACE(what);
        hvxtest::writeFile(path, text(obj));
        hvxtest::SyslogCapture log;
        QLIBCErrSet(0, "", 0);
        int r = KOVAServiceCfgValidate(path.c_str());
        if (ruleMessage.empty()) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(QLIBCErrGet(), 0);
            EXPECT_TRUE(log.messages().empty()) << testing::PrintToString(log.messages());
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_JSON);
            std::vector<std::string> expected = {ruleMessage, "[" + path + "] CheckFromat failed"};
            EXPECT_EQ(log.messages(), expected);
            for (const auto &rec : log.records()) {
                EXPECT_EQ(rec.priority, LOG_ERR);
                // rfind at position 0 can only match at the start, so this is a prefix check on
                // each raw record, while messages() above is compared whole.
                EXPECT_EQ(rec.text.rfind("servicecfg_validate.cpp:", 0), 0u) << rec.text;
            }
        }
    };

    Json base = parse(full);
    // The untouched document must pass, so each failure below comes only from the one change made
    // to its copy.
    check("all members", base.get(), "");
    for (const Row &row : rows) {
        const std::string key = row.key;
        // A value of another type: a number for a string, a string otherwise.
        Json wrongType(row.type == json_type_string ? json_object_new_int(1) : json_object_new_string("x"));
        // remove with a null value deletes the member. No remove with a null value stores a JSON
        // null, which a required rule reports just like an absent member.
        struct Change {
            const char *name;
            json_object *value;  // null with remove: the member is taken out
            bool remove;
            std::string message;
        } changes[] = {
            {"absent", nullptr, true, row.required ? "required key [" + key + "] not exist" : ""},
            {"null", nullptr, false, row.required ? "required key [" + key + "] not exist" : ""},
            {"wrong type", wrongType.get(), false, "[" + key + "] json type is not correct"},
        };
        for (const Change &change : changes) {
            // A fresh parse per change keeps the changes from piling up on one object.
            Json obj = parse(full);
            // For nested rows the parent is fetched from the copy. full holds both parents, so
            // container is never null here.
            json_object *container = row.parent ? json_object_object_get(obj.get(), row.parent) : obj.get();
            if (change.remove)
                json_object_object_del(container, row.key);
            else
                json_object_object_add(container, row.key, json_object_get(change.value));
            check(key + " " + change.name, obj.get(), change.message);
        }
        // Array rules also get an empty array, which is reported even for optional arrays such as
        // volume.
        if (row.type == json_type_array) {
            Json obj = parse(full);
            json_object *container = row.parent ? json_object_object_get(obj.get(), row.parent) : obj.get();
            json_object_object_add(container, row.key, json_object_new_array());
            check(key + " empty array", obj.get(), "[" + key + "] json array is empty");
        }
    }

    // Whole documents for what single-rule changes cannot show. A missing, empty or null
    // required_resource passes, while a root or container of the wrong kind fails. In "two
    // broken", user_controllable is row 2, ahead of auto_start (row 4) and upstart (row 9), so
    // only its message appears.
    struct Whole {
        const char *name;
        const char *json;
        std::string message;
    } wholes[] = {
        {"the least", kValidMain, ""},
        {"no required_resource", R"({"auto_start":"no","init_job_map":{"upstart":["u"]}})", ""},
        {"required_resource empty object", R"({"auto_start":"no","required_resource":{},"init_job_map":{"upstart":["u"]}})", ""},
        {"required_resource null", R"({"auto_start":"no","required_resource":null,"init_job_map":{"upstart":["u"]}})", ""},
        // Every rule under it is optional, yet its container must be an object.
        {"required_resource string", R"({"auto_start":"no","required_resource":"x","init_job_map":{"upstart":["u"]}})",
         "[required_resource] is not a json type object"},
        {"init_job_map string", R"({"auto_start":"no","init_job_map":"x"})", "[init_job_map] json type is not correct"},
        {"init_job_map empty", R"({"auto_start":"no","init_job_map":{}})", "required key [upstart] not exist"},
        // The first broken rule in table order is the one reported.
        {"two broken", R"({"init_job_map":{"upstart":[]},"user_controllable":1})", "[user_controllable] json type is not correct"},
        {"top level array", R"([{"auto_start":"yes"}])", "[(root)] is not a json type object"},
        {"top level string", R"("x")", "[(root)] is not a json type object"},
    };
    for (const Whole &w : wholes) {
        Json obj = parse(w.json);
        check(w.name, obj.get(), w.message);
    }
}

TEST(ServiceCfgValidate, FilesThatCannotBeChecked)
{
    // Fixtures for failures that come before any rule is applied: a regular file used as a
    // directory, JSON cut short, an empty file, and a directory carrying the .cfg name.
    hvxtest::TempDir dir;
    hvxtest::writeFile(dir / "plain", "x");
    hvxtest::writeFile(dir / "notjson.cfg", "{\"auto_start\": ");
    hvxtest::writeFile(dir / "empty.cfg", "");
    ASSERT_EQ(mkdir((dir / "dir.cfg").c_str(), 0755), 0);
    // null passes a null path instead of path. messages is the exact log, empty for failures that
    // are told only by their code.
    struct Case {
        std::string path;
        bool null;
        int32_t code;
        std::vector<std::string> messages;
    } cases[] = {
        {"", true, QLIBC_ERR_BAD_PARAMETERS, {"Bad Parameters."}},
        {dir / "missing.cfg", false, QLIBC_ERR_FILE_NOT_FOUND, {}},
        // access refuses a path through a regular file.
        {dir / "plain/x.cfg", false, QLIBC_ERR_EXTERNAL_FAILED, {}},
        {dir / "notjson.cfg", false, QLIBC_ERR_BAD_JSON, {"[" + (dir / "notjson.cfg") + "] is not a json format file."}},
        {dir / "empty.cfg", false, QLIBC_ERR_BAD_JSON, {"[" + (dir / "empty.cfg") + "] is not a json format file."}},
        // Read, but not whole: not judged, so no enumeration moves it.
        {dir / "dir.cfg", false, QLIBC_ERR_READ_FAILED, {}},
    };
    // Every case returns -1; only the code and the log tell the reasons apart.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        hvxtest::SyslogCapture log;
        QLIBCErrSet(0, "", 0);
        EXPECT_EQ(KOVAServiceCfgValidate(c.null ? nullptr : c.path.c_str()), -1);
        EXPECT_EQ(QLIBCErrGet(), c.code);
        EXPECT_EQ(log.messages(), c.messages);
    }
}

TEST(ServiceCfgRootObjectWrite, PrettyTextThroughATemporaryFileWithMode0644)
{
    hvxtest::TempDir dir;
    // The slash in "a/b" shows json-c's escaping in the written text and its undoing when the file
    // is read back.
    Json obj = parse(R"({"path":"a/b","list":["x","y"],"n":{"k":"v"}})");
    const std::string target = dir / "run/kovaservice/service/s.cfg";
    // A regular file sits where the first directory must go; afterwards it is expected to be a
    // directory.
    hvxtest::writeFile(dir / "run", "a file in the way");
    // Under umask 077 a file created with 0666 would get 0600, so finding 0644 shows the write
    // sets the mode itself. The umask is restored right after, so later files in this process are
    // unaffected.
    mode_t saved = umask(077);
    int r = KOVAServiceCfgRootObjectWrite(target.c_str(), obj.get());
    umask(saved);
    ASSERT_EQ(r, 0);

    const std::string written = hvxtest::readFile(target);
    // An exact match with json-c's pretty form: two-space indentation, newlines, and the default
    // "\/" escape.
    EXPECT_EQ(written, json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PRETTY));
    EXPECT_NE(written.find("\n  \"list\":["), std::string::npos) << written;
    EXPECT_NE(written.find("\"a\\/b\""), std::string::npos) << written;
    // Reading back through json-c confirms the pretty text parses, and that the escaped slash
    // returns as a plain one.
    Json back(json_object_from_file(target.c_str()));
    ASSERT_TRUE(back);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(back.get(), "path")), "a/b");

    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Each created directory must be 0755 despite the umask and owned by uid and gid 0, so this
    // test expects to run as root.
    for (const char *d : {"run", "run/kovaservice", "run/kovaservice/service"}) {
        ASSERT_EQ(stat((dir / d).c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    // The temporary file went over the target: nothing else beside it.
    EXPECT_EQ(hvxtest::listDir(dir / "run/kovaservice/service"), std::vector<std::string>{"s.cfg"});

    // Written again over an existing file with another mode.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    Json other = parse(R"({"a":1})");
    ASSERT_EQ(KOVAServiceCfgRootObjectWrite(target.c_str(), other.get()), 0);
    EXPECT_EQ(hvxtest::readFile(target), json_object_to_json_string_ext(other.get(), JSON_C_TO_STRING_PRETTY));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // Back to 0644 after the chmod to 0600, as expected when a new file takes the old one's place.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ServiceCfgRootObjectWrite, Refusals)
{
    hvxtest::TempDir dir;
    Json obj = parse(R"({"a":"b"})");
    hvxtest::writeFile(dir / "file", "x");
    // busy.cfg is a non-empty directory, so renaming the temporary file over it fails and the
    // rename failure can be checked.
    ASSERT_EQ(mkdir((dir / "busy.cfg").c_str(), 0755), 0);
    hvxtest::writeFile(dir / "busy.cfg/inside", "keeps the directory from being replaced");
    // The name has 4088 minus dir's length characters, making a 4089-character path. Adding
    // ".XXXXXX" needs 4096 characters, past the 4095-byte buffer even before the terminator.
    const std::string tooLong = dir / (std::string(4095 - (dir.path().size() + 1) - 7 + 1, 'l'));
    struct Case {
        const char *name;
        std::string path;
        bool nullPath, nullObj;
        int32_t code;
        std::string message;
    } cases[] = {
        {"null path", "", true, false, QLIBC_ERR_BAD_PARAMETERS, badArg("((void *)0) != szPath")},
        {"null object", dir / "x.cfg", false, true, QLIBC_ERR_BAD_PARAMETERS, badArg("NULL != pObj")},
        // The ".XXXXXX" pattern does not fit: refused before any file is made.
        {"path too long", tooLong, false, false, QLIBC_ERR_BAD_PARAMETERS, ""},
        {"rename over a directory", dir / "busy.cfg", false, false, QLIBC_ERR_RENAME_FAILED, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::SyslogCapture log;
        // Seeded with 0x1234 so each expected code proves the call overwrote it.
        QLIBCErrSet(0x1234, "", 0);
        EXPECT_EQ(KOVAServiceCfgRootObjectWrite(c.nullPath ? nullptr : c.path.c_str(), c.nullObj ? nullptr : obj.get()), -1);
        EXPECT_EQ(QLIBCErrGet(), c.code);
        // Either exactly the one expected message or no message at all.
        EXPECT_EQ(log.messages(), c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
    }
    // The failed rename leaves its temporary file, nothing else.
    std::vector<std::string> left = hvxtest::listDir(dir.path());
    std::vector<std::string> temps;
    // Entries beginning with "busy.cfg." are the temporaries made for that target.
    for (const auto &name : left)
        if (name.rfind("busy.cfg.", 0) == 0) temps.push_back(name);
    ASSERT_EQ(temps.size(), 1u) << testing::PrintToString(left);
    // The same length as the pattern: the six X's were replaced, not extended.
    EXPECT_EQ(temps[0].size(), strlen("busy.cfg.XXXXXX"));
    // The temporary holds the full pretty text, so the failure came after writing, at the rename.
    EXPECT_EQ(hvxtest::readFile(dir / temps[0]), json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PRETTY));
    EXPECT_EQ(hvxtest::readFile(dir / "file"), "x");
    EXPECT_EQ(left.size(), 3u) << testing::PrintToString(left);  // file, busy.cfg and its temporary file
}

// A path of n characters below dir, in components a file system takes.
std::string pathOfLength(const std::string &dir, size_t n)
{
    // Needs n to be at least dir's length plus 2. While more than 202 characters remain, the path
    // gains a 200-character component, well under the 255-byte name limit. The remainder then lies
    // between 2 and 202.
    std::string p = dir;
    while (n - p.size() > 202) p += "/" + std::string(200, 'p');
    // The last component takes the remainder less its slash, 1 to 201 characters. For example,
    // with 300 left, one component leaves 99 and the last name gets 98.
    return p + "/" + std::string(n - p.size() - 1, 't');
}

// The temporary name, the target's and ".XXXXXX", is made in 4095 bytes: a
// target of 4087 characters still gets one, a longer one would be cut.
TEST(ServiceCfgRootObjectWrite, LongestTargetPath)
{
    hvxtest::TempDir dir;
    Json obj = parse(R"({"a":"b"})");
    // code is the error code expected after the call. 0x1234 for the success case means the call
    // left the seeded value untouched.
    struct Case {
        size_t length;
        int result;
        int32_t code;
    } cases[] = {
        {4087, 0, 0x1234},
        {4088, -1, QLIBC_ERR_BAD_PARAMETERS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        // Each length gets its own subdirectory, so the two targets share no parents and each
        // listing below sees only its own case.
        const std::string target = pathOfLength(dir / std::to_string(c.length), c.length);
        ASSERT_EQ(target.size(), c.length);
        hvxtest::SyslogCapture log;
        QLIBCErrSet(0x1234, "", 0);
        EXPECT_EQ(KOVAServiceCfgRootObjectWrite(target.c_str(), obj.get()), c.result);
        EXPECT_EQ(QLIBCErrGet(), c.code);
        EXPECT_EQ(log.messages(), std::vector<std::string>{});
        if (c.result == 0)
            EXPECT_EQ(hvxtest::readFile(target), json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PRETTY));
        else
            EXPECT_FALSE(hvxtest::exists(target));
        // Nothing but the target in its directory: no temporary file stays.
        const std::string parent = target.substr(0, target.rfind('/'));
        // One entry, the target, after success; none after refusal. Either way no temporary file
        // outlives the call.
        EXPECT_EQ(hvxtest::listDir(parent).size(), c.result == 0 ? 1u : 0u);
    }
}

// A non-directory in the way that cannot be removed: mkdir -p fails with
// EEXIST, with which writing goes on, and no temporary file can be made there.
TEST(ServiceCfgRootObjectWrite, NonDirectoryInTheWayThatCannotBeRemoved)
{
    hvxtest::TempDir dir;
    // A regular file that will be bind-mounted over itself, making it a mount point where the
    // first directory should go.
    hvxtest::writeFile(dir / "run", "mounted on");
    Json obj = parse(R"({"a":"b"})");
    // Runs in a child with private mounts, so the bind mount never reaches the host. The lambda
    // returns an empty string when every expectation holds, and otherwise a description of the
    // first one that failed.
    auto r = hvxtest::runInChild(
        [&]() -> std::string {
            // A mount point cannot be unlinked (EBUSY).
            if (mount((dir / "run").c_str(), (dir / "run").c_str(), nullptr, MS_BIND, nullptr) != 0) return "no bind";
            hvxtest::SyslogCapture log;
            QLIBCErrSet(0x1234, "", 0);
            const std::string target = dir / "run/service/x.cfg";
            // The temporary file would be made beneath run, which is still a regular file. Opening
            // it is expected to fail with OPEN_FAILED, and nothing is logged.
            if (KOVAServiceCfgRootObjectWrite(target.c_str(), obj.get()) != -1) return "written";
            if (QLIBCErrGet() != QLIBC_ERR_OPEN_FAILED) return "code " + std::to_string(QLIBCErrGet());
            if (!log.messages().empty()) return testing::PrintToString(log.messages());
            // The mounted file kept its content: it was neither removed nor overwritten.
            if (hvxtest::readFile(dir / "run") != "mounted on") return "replaced";
            return "";
        },
        {.privateMounts = true});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "");
}

// mkdir -p fails with an error other than EEXIST: the message carries the
// code recorded there and writing stops.
TEST(ServiceCfgRootObjectWrite, DirectoriesNotMade)
{
    hvxtest::TempDir dir;
    Json obj = parse(R"({"a":"b"})");
    ASSERT_EQ(mkdir((dir / "ro").c_str(), 0755), 0);
    auto r = hvxtest::runInChild(
        [&]() -> std::string {
            // A read-only tmpfs, so making ro/sub fails with EROFS rather than EEXIST.
            if (mount("tmpfs", (dir / "ro").c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) return "no tmpfs";
            hvxtest::SyslogCapture log;
            const std::string target = dir / "ro/sub/x.cfg";
            if (KOVAServiceCfgRootObjectWrite(target.c_str(), obj.get()) != -1) return "written";
            // Built after the call because the message embeds the error file and line the call
            // recorded. These are read back through QLIBCErrGetFile and QLIBCErrGetLine, with the
            // code printed as four hex digits.
            char want[512];
            snprintf(want, sizeof want, "KOVAFSMkdirP(%s) failed. [0x%04X %s:%d] (%s)", (dir / "ro/sub").c_str(),
                     static_cast<unsigned>(QLIBCErrGet()), QLIBCErrGetFile(), QLIBCErrGetLine(), strerror(EROFS));
            if (QLIBCErrGet() != QLIBC_ERR_MKDIR_FAILED) return "code " + std::to_string(QLIBCErrGet());
            if (log.messages() != std::vector<std::string>{want}) return testing::PrintToString(log.messages());
            return "";
        },
        {.privateMounts = true});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "");
}

// A full file system: the object is not written, the temporary file stays.
TEST(ServiceCfgRootObjectWrite, WriteFails)
{
    hvxtest::TempDir dir;
    ASSERT_EQ(mkdir((dir / "small").c_str(), 0755), 0);
    auto r = hvxtest::runInChild(
        [&]() -> std::string {
            // A 4 KiB tmpfs: the 64 KiB string below cannot fit, so writing the temporary file
            // fails.
            if (mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=4k") != 0) return "no tmpfs";
            Json obj(json_object_new_object());
            json_object_object_add(obj.get(), "big", json_object_new_string(std::string(64 * 1024, 'b').c_str()));
            const std::string target = dir / "small/x.cfg";
            if (KOVAServiceCfgRootObjectWrite(target.c_str(), obj.get()) != -1) return "written";
            if (QLIBCErrGet() != QLIBC_ERR_WRITE_FAILED) return "code " + std::to_string(QLIBCErrGet());
            std::vector<std::string> left = hvxtest::listDir(dir / "small");
            // Exactly one entry, a temporary named after x.cfg; the target itself was never made.
            if (left.size() != 1 || left[0].rfind("x.cfg.", 0) != 0) return "left " + testing::PrintToString(left);
            return "";
        },
        {.privateMounts = true});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "");
}

TEST(ServiceCfgObjectMerge, SharesValuesByReference)
{
    // Source members replace target members whole. "b" becomes {"y":2}, not {"x":1,"y":2}, and
    // "keep", absent from the source, stays ahead of every replaced member.
    Json target = parse(R"({"a":"main","b":{"x":1},"c":[1],"keep":"k"})");
    Json source = parse(R"({"b":{"y":2},"a":"over","hide":null,"c":null,"new":["n"]})");
    json_object *sharedB = json_object_object_get(source.get(), "b");
    json_object *sharedNew = json_object_object_get(source.get(), "new");
    // The source comes first and the target second.
    KOVAServiceCfgObjectMerge(source.get(), target.get());
    // Replaced whole, in the source's order after the members kept; null
    // values come over as null.
    EXPECT_EQ(text(target.get()), R"({"keep":"k","b":{"y":2},"a":"over","hide":null,"c":null,"new":["n"]})");
    // Pointer equality: the target holds the source's very objects, not copies of them.
    EXPECT_EQ(json_object_object_get(target.get(), "b"), sharedB);
    EXPECT_EQ(json_object_object_get(target.get(), "new"), sharedNew);
    // The target holds its own reference: the source can go.
    source.reset();
    // The text is unchanged after the source is released, because the target's own references keep
    // the shared values alive.
    EXPECT_EQ(text(target.get()), R"({"keep":"k","b":{"y":2},"a":"over","hide":null,"c":null,"new":["n"]})");
}

// The source is a member of the target that the merge itself replaces.
TEST(ServiceCfgObjectMerge, SourceInsideTheTarget)
{
    // inner is both the source and a member the merge replaces. Its "inner" member, "replaced",
    // overwrites the target's inner while the source's remaining member x is still to be copied.
    // The expected text shows x arrives and keep stays first.
    Json target = parse(R"({"keep":1,"inner":{"inner":"replaced","x":[1]}})");
    KOVAServiceCfgObjectMerge(json_object_object_get(target.get(), "inner"), target.get());
    EXPECT_EQ(text(target.get()), R"({"keep":1,"inner":"replaced","x":[1]})");
}

TEST(ServiceCfgObjectMerge, NothingForAbsentOrNonObjects)
{
    // A null source or target leaves its handle empty, so null is passed in its place.
    struct Case {
        const char *name;
        const char *source;  // null: absent
        const char *target;
    } cases[] = {
        {"absent source", nullptr, R"({"a":1})"},
        {"array source", R"([{"a":2}])", R"({"a":1})"},
        {"string source", R"("a")", R"({"a":1})"},
        {"absent target", R"({"a":2})", nullptr},
        {"array target", R"({"a":2})", R"([1])"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty Json yields a null pointer through get().
        Json source = c.source ? parse(c.source) : Json();
        Json target = c.target ? parse(c.target) : Json();
        // Serialized before the call, so any change to either object, even a reordering, is
        // caught.
        const std::string wasTarget = target ? text(target.get()) : "";
        const std::string wasSource = source ? text(source.get()) : "";
        KOVAServiceCfgObjectMerge(source.get(), target.get());
        if (target) { EXPECT_EQ(text(target.get()), wasTarget); }
        if (source) { EXPECT_EQ(text(source.get()), wasSource); }
    }
    // Into itself: unchanged, and every value still alive.
    Json self = parse(R"({"a":{"deep":[1,2]},"b":"x"})");
    // Merging an object into itself replaces each member with itself. The text must be unchanged,
    // and the nested array must still be alive to be printed.
    KOVAServiceCfgObjectMerge(self.get(), self.get());
    EXPECT_EQ(text(self.get()), R"({"a":{"deep":[1,2]},"b":"x"})");
}

// ---- fixed paths, in a private root ----

const std::string kMainDir = "/usr/kova/etc/kovaservice.d";
const std::string kOverDir = "/usr/kova/etc/kovaservice.override";
const std::string kRunDir = "/run/kovaservice/service";

// "none" stands for a null result, so the expected strings can cover a failed load.
std::string loaded(json_object *obj) { return obj ? text(obj) : "none"; }

// Loads one kind and releases it; "none" for a failed load.
std::string load(const char *name, SERVICECFG_KIND kind)
{
    // The loaded object is released on return; the cases compare only its text.
    Json obj(KOVAServiceCfgRootObjectGet(name, kind));
    return loaded(obj.get());
}

// Binds a file whose reads fail with EIO (a process's memory read at offset
// 0) over the path, so it stands there as a regular file that cannot be read.
bool bindUnreadable(const std::string &path)
{
    // The mount point must exist as a regular file for a file to be bound over it. The descriptor
    // is closed at once, since only the file's existence matters.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    close(fd);
    // /proc/self/mem is bound over the path, so reading it fails with EIO, as the comment above
    // the function says.
    return mount("/proc/self/mem", path.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

TEST(ServiceCfgRootObjectGet, EachKindAndItsMissingFile)
{
    // A private root: files are written under it from the host side and seen at their fixed paths
    // inside run().
    hvxtest::PrivateRoot root;
    root.write(kMainDir + "/ok.cfg", kValidMain);
    root.write(kMainDir + "/array.cfg", "[1,2]");
    root.write(kMainDir + "/notjson.cfg", "not json");
    root.write(kMainDir + "/broken.cfg", R"({"init_job_map":{"upstart":["u"]}})");
    root.mkdir(kMainDir + "/dir.cfg");
    root.write(kMainDir + "/ovarray.cfg", kValidMain);
    root.write(kOverDir + "/ok.cfg", R"({"auto_start":"no"})");
    root.write(kOverDir + "/ovarray.cfg", "[\"x\"]");
    root.write(kOverDir + "/ovnotjson.cfg", "{oops");
    root.write(kRunDir + "/ok.cfg", R"({"custom":["c"]})");
    root.write(kRunDir + "/rtstring.cfg", "\"x\"");
    // A directory at an override path: something is there, but it cannot be read as a file.
    root.mkdir(kOverDir + "/ovdir.cfg");
    // Every library call runs inside the root. The lambda's int becomes the exit code checked
    // after the run.
    auto r = root.run([&]() -> int {
        hvxtest::SyslogCapture log;
        struct Case {
            const char *name;
            SERVICECFG_KIND kind;
            std::string object;
            std::vector<std::string> messages;
            int32_t code;  // -1: not looked at
        } cases[] = {
            {"ok", SERVICECFG_KIND_MAIN, R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})", {}, -1},
            {"ok", SERVICECFG_KIND_OVERRIDE, R"({"auto_start":"no"})", {}, -1},
            {"ok", SERVICECFG_KIND_RUNTIME, R"({"custom":["c"]})", {}, -1},
            {"missing", SERVICECFG_KIND_MAIN, "none", {"service config for service [missing] is not exist"}, -1},
            {"dir", SERVICECFG_KIND_MAIN, "none", {"service config for service [dir] is not exist"}, -1},
            {"missing", SERVICECFG_KIND_OVERRIDE, "{}", {}, -1},
            {"missing", SERVICECFG_KIND_RUNTIME, "{}", {}, -1},
            {"array", SERVICECFG_KIND_MAIN, "none", {"Incorrect object format on service [array]"}, -1},
            {"notjson",
             SERVICECFG_KIND_MAIN,
             "none",
             {"[/usr/kova/etc/kovaservice.d/notjson.cfg] is not a json format file.",
              "Failed to validate service file [/usr/kova/etc/kovaservice.d/notjson.cfg]"},
             QLIBC_ERR_BAD_JSON},
            {"broken",
             SERVICECFG_KIND_MAIN,
             "none",
             {"required key [auto_start] not exist", "[/usr/kova/etc/kovaservice.d/broken.cfg] CheckFromat failed",
              "Failed to validate service file [/usr/kova/etc/kovaservice.d/broken.cfg]"},
             QLIBC_ERR_BAD_JSON},
            {"ovarray",
             SERVICECFG_KIND_OVERRIDE,
             "none",
             {"Incorrect object format on service [ovarray] type [1] config, remove file "
              "[/usr/kova/etc/kovaservice.override/ovarray.cfg]"},
             -1},
            {"rtstring",
             SERVICECFG_KIND_RUNTIME,
             "none",
             {"Incorrect object format on service [rtstring] type [2] config, remove file "
              "[/run/kovaservice/service/rtstring.cfg]"},
             -1},
            {"ovnotjson", SERVICECFG_KIND_OVERRIDE, "{}", {}, -1},
            // Something there that cannot be read is no missing file.
            {"ovdir", SERVICECFG_KIND_OVERRIDE, "none", {}, QLIBC_ERR_READ_FAILED},
            {"unreadable", SERVICECFG_KIND_OVERRIDE, "none", {}, QLIBC_ERR_READ_FAILED},
            // Not judged, but its failure is told.
            {"unreadable",
             SERVICECFG_KIND_MAIN,
             "none",
             {"Failed to validate service file [/usr/kova/etc/kovaservice.d/unreadable.cfg]"},
             QLIBC_ERR_READ_FAILED},
            {"bad/name", SERVICECFG_KIND_OVERRIDE, "none",
             {badArg("((void *)0) == strchr(szServ, '/')"), "Fail to get config for service [bad/name]"},
             QLIBC_ERR_BAD_PARAMETERS},
            {"ok", static_cast<SERVICECFG_KIND>(3), "none", {"Fail to get config for service [ok]"},
             QLIBC_ERR_BAD_PARAMETERS},
        };
        // Mounted inside the run so the binds belong to the private root; they are unmounted again
        // before the run ends.
        EXPECT_TRUE(bindUnreadable(kOverDir + "/unreadable.cfg")) << strerror(errno);
        EXPECT_TRUE(bindUnreadable(kMainDir + "/unreadable.cfg")) << strerror(errno);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " kind " + std::to_string(c.kind));
            // One capture spans all cases and is cleared before each, so every case sees only its
            // own messages.
            log.clear();
            QLIBCErrSet(0, "", 0);
            // A missing main file is reported and yields nothing. A missing override or runtime
            // file yields an empty object. A main file is validated, so the validator's messages
            // come before the loader's own.
            EXPECT_EQ(load(c.name, c.kind), c.object);
            EXPECT_EQ(log.messages(), c.messages);
            if (c.code >= 0) { EXPECT_EQ(QLIBCErrGet(), c.code); }
        }
        log.clear();
        // A null name returns no object. Only the argument message is logged, with no "Fail to get
        // config" line after it as in the bad/name case.
        EXPECT_EQ(KOVAServiceCfgRootObjectGet(nullptr, SERVICECFG_KIND_MAIN), nullptr);
        EXPECT_EQ(log.messages(), std::vector<std::string>{badArg("((void *)0) != szServ")});
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        EXPECT_EQ(umount((kOverDir + "/unreadable.cfg").c_str()), 0);
        EXPECT_EQ(umount((kMainDir + "/unreadable.cfg").c_str()), 0);
        // Nothing allocated inside the run may remain, so every object returned and released above
        // must balance.
        EXPECT_TRUE(hvxtest::noLeaks());
        return 0;
    });
    // The checks below read the host side of the root after the run has ended.
    EXPECT_EQ(r.exitCode, 0);
    // A main file of the wrong shape stays; an override or runtime one goes.
    EXPECT_TRUE(root.exists(kMainDir + "/array.cfg"));
    EXPECT_TRUE(root.exists(kMainDir + "/notjson.cfg"));
    EXPECT_FALSE(root.exists(kOverDir + "/ovarray.cfg"));
    EXPECT_FALSE(root.exists(kRunDir + "/rtstring.cfg"));
    // An override that is not JSON loaded as an empty object, and its file is kept unchanged.
    EXPECT_EQ(root.read(kOverDir + "/ovnotjson.cfg"), "{oops");
}

TEST(ServiceCfgRootObjectGetMerged, MainThenOverrideThenRuntime)
{
    hvxtest::PrivateRoot root;
    // The main file shared by every case, written under each case's name.
    const std::string main =
        R"({"auto_start":"yes","display_name":"Main","required_resource":{"volume":["v1"],"share":["s1"]},)"
        R"("init_job_map":{"upstart":["u"]},"pause":"no"})";
    struct Case {
        const char *name;
        const char *over;     // null: no file
        const char *runtime;  // null: no file
        std::string merged;
    } cases[] = {
        {"alone", nullptr, nullptr,
         R"({"auto_start":"yes","display_name":"Main","required_resource":{"volume":["v1"],"share":["s1"]},"init_job_map":{"upstart":["u"]},"pause":"no"})"},
        // The override's members replace whole members: the main's "share" is gone.
        {"override", R"({"required_resource":{"volume":["v2"]},"auto_start":"no"})", nullptr,
         R"({"display_name":"Main","init_job_map":{"upstart":["u"]},"pause":"no","required_resource":{"volume":["v2"]},"auto_start":"no"})"},
        {"runtime over override", R"({"auto_start":"no"})", R"({"auto_start":"yes","custom":["c"]})",
         R"({"display_name":"Main","required_resource":{"volume":["v1"],"share":["s1"]},"init_job_map":{"upstart":["u"]},"pause":"no","auto_start":"yes","custom":["c"]})"},
        // A null member hides the main's value.
        {"null hides", R"({"display_name":null})", nullptr,
         R"({"auto_start":"yes","required_resource":{"volume":["v1"],"share":["s1"]},"init_job_map":{"upstart":["u"]},"pause":"no","display_name":null})"},
        // Not an object: removed and skipped, the runtime still applies.
        {"override array", R"(["auto_start","no"])", R"({"pause":"yes"})",
         R"({"auto_start":"yes","display_name":"Main","required_resource":{"volume":["v1"],"share":["s1"]},"init_job_map":{"upstart":["u"]},"pause":"yes"})"},
        {"override not json", "{", nullptr,
         R"({"auto_start":"yes","display_name":"Main","required_resource":{"volume":["v1"],"share":["s1"]},"init_job_map":{"upstart":["u"]},"pause":"no"})"},
    };
    // Each case writes its own files. In "runtime over override" the override's "no" is replaced
    // again by the runtime's "yes", and auto_start moves after pause next to custom, as replaced
    // members follow the kept ones.
    for (const Case &c : cases) {
        root.write(kMainDir + "/" + c.name + ".cfg", main);
        if (c.over) root.write(kOverDir + "/" + c.name + ".cfg", c.over);
        if (c.runtime) root.write(kRunDir + "/" + c.name + ".cfg", c.runtime);
    }
    auto r = root.run([&]() -> int {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            // One object merged from up to three files, main first, then override, then runtime.
            Json merged(KOVAServiceCfgRootObjectGetMerged(c.name));
            EXPECT_EQ(loaded(merged.get()), c.merged);
        }
        hvxtest::SyslogCapture log;
        // With no main file there is no object, and the main loader's missing-file message is the
        // only one logged.
        EXPECT_EQ(KOVAServiceCfgRootObjectGetMerged("absent"), nullptr);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"service config for service [absent] is not exist"});
        log.clear();
        EXPECT_EQ(KOVAServiceCfgRootObjectGetMerged(nullptr), nullptr);
        EXPECT_EQ(log.messages(), std::vector<std::string>{badArg("((void *)0) != szServ")});
        EXPECT_TRUE(hvxtest::noLeaks());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
    // The override that was an array is removed during the merge, as it is when that kind is
    // loaded alone.
    EXPECT_FALSE(root.exists(kOverDir + "/override array.cfg"));
}

TEST(ServiceCfgRootObjectSet, WritesTheFileOfTheKind)
{
    hvxtest::PrivateRoot root;
    // A regular file at /run/kovaservice, where the runtime kind's directories must be made.
    root.write("/run/kovaservice", "a file in the way");
    auto r = root.run([&]() -> int {
        Json obj = parse(R"({"custom":["a/b"]})");
        // umask 077 is set inside the run, so the 0644 mode checked below shows the write sets the
        // file's mode itself.
        umask(077);
        EXPECT_EQ(KOVAServiceCfgRootObjectSet("svc", obj.get(), SERVICECFG_KIND_RUNTIME), 0);
        EXPECT_EQ(KOVAServiceCfgRootObjectSet("svc", obj.get(), SERVICECFG_KIND_OVERRIDE), 0);
        // Refused in turn: a null name, a null object, kinds 3, -1 and 5, and a name holding '/'.
        struct Refusal {
            const char *name;
            bool nullObj;
            int kind;
        } refusals[] = {{nullptr, false, 1}, {"svc", true, 1}, {"svc", false, 3}, {"svc", false, -1}, {"svc", false, 5}, {"../svc", false, 1}};
        for (const Refusal &f : refusals) {
            hvxtest::SyslogCapture log;
            QLIBCErrSet(0, "", 0);
            EXPECT_EQ(KOVAServiceCfgRootObjectSet(f.name, f.nullObj ? nullptr : obj.get(), static_cast<SERVICECFG_KIND>(f.kind)), -1);
            EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
            // Only the two null arguments must log nothing; the other refusals are checked by
            // their code alone.
            if (!f.name || f.nullObj) { EXPECT_TRUE(log.messages().empty()); }
        }
        EXPECT_TRUE(hvxtest::noLeaks());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
    // The pretty text of {"custom":["a/b"]}: two-space indentation and the slash escaped as "\/".
    const std::string pretty = "{\n  \"custom\":[\n    \"a\\/b\"\n  ]\n}";
    EXPECT_EQ(root.read(kRunDir + "/svc.cfg"), pretty);
    EXPECT_EQ(root.read(kOverDir + "/svc.cfg"), pretty);
    struct stat st;
    // hostPath maps a path inside the root to its place on the host, where stat can see it.
    ASSERT_EQ(stat(root.hostPath(kRunDir + "/svc.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The blocking file became a 0755 directory despite the umask.
    ASSERT_EQ(stat(root.hostPath("/run/kovaservice").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ServiceCfgEnum, ListsValidFilesAndMovesBrokenOnes)
{
    hvxtest::PrivateRoot root;
    // Only a.cfg and .cfg should be listed. b has an empty upstart and c is not JSON. notes.txt,
    // cfg and x.CFG lack the lowercase ".cfg" ending. sub.cfg is a directory, and unreadable.cfg
    // cannot be read.
    root.write(kMainDir + "/a.cfg", kValidMain);
    root.write(kMainDir + "/b.cfg", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})");
    root.write(kMainDir + "/c.cfg", "not json at all");
    root.write(kMainDir + "/notes.txt", "not a configuration file");
    root.write(kMainDir + "/cfg", "x");
    root.write(kMainDir + "/.cfg", kValidMain);
    root.write(kMainDir + "/x.CFG", "x");
    root.mkdir(kMainDir + "/sub.cfg");
    root.write(kMainDir + "/unreadable.cfg", "");
    auto r = root.run([&]() -> int {
        EXPECT_TRUE(bindUnreadable(kMainDir + "/unreadable.cfg")) << strerror(errno);
        hvxtest::SyslogCapture log;
        // An item the caller put in first must stay at index 0, with the found paths appended
        // after it.
        QLIBCList *list = QLIBCListAlloc(512);
        QLIBCListAppend(&list, "caller's own");
        EXPECT_EQ(KOVAServiceCfgEnum(&list), 0);
        std::vector<std::string> got = itemsOf(list);
        QLIBCListFree(list);
        // Returning 1 avoids indexing an empty vector; the exit code check after the run then
        // fails.
        if (got.empty()) return 1;
        EXPECT_EQ(got[0], "caller's own");
        // Directory order is not fixed, so only the appended entries are sorted, keeping the
        // caller's item first.
        std::sort(got.begin() + 1, got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"caller's own", kMainDir + "/.cfg", kMainDir + "/a.cfg"}));
        // The unreadable file was not judged. The error directory is made
        // for each broken file, so the second one finds it there.
        int mkdirFailures = 0;
        for (const auto &m : log.messages()) {
            EXPECT_EQ(m.find("unreadable"), std::string::npos) << m;
            EXPECT_EQ(m.find("Failed to move"), std::string::npos) << m;
            // errno 17 is EEXIST on Linux: the second broken file met the error directory that the
            // first one had made.
            if (m == "Failed to mkdir [/usr/kova/etc/kovaservice.d/error] errno=17/File exists") ++mkdirFailures;
        }
        EXPECT_EQ(mkdirFailures, 1);

        // Again: b and c are gone, a broken d meets the existing directory.
        hvxtest::writeFile(kMainDir + "/d.cfg", "[]");
        log.clear();
        list = QLIBCListAlloc(512);
        EXPECT_EQ(KOVAServiceCfgEnum(&list), 0);
        got = itemsOf(list);
        QLIBCListFree(list);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::string>{kMainDir + "/.cfg", kMainDir + "/a.cfg"}));
        // error remains from the first pass, so the broken d meets EEXIST again and is still
        // moved; its content is checked after the run.
        EXPECT_TRUE(log.contains(LOG_ERR, "Failed to mkdir [/usr/kova/etc/kovaservice.d/error] errno=17/File exists"))
            << testing::PrintToString(log.messages());
        EXPECT_EQ(umount((kMainDir + "/unreadable.cfg").c_str()), 0);

        // A null list pointer is refused with the bad-parameter code.
        EXPECT_EQ(KOVAServiceCfgEnum(nullptr), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        EXPECT_TRUE(hvxtest::noLeaks());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
    // Moved files keep their content under error, and their originals are gone.
    EXPECT_EQ(root.read(kMainDir + "/error/b.cfg"), R"({"auto_start":"yes","init_job_map":{"upstart":[]}})");
    EXPECT_EQ(root.read(kMainDir + "/error/c.cfg"), "not json at all");
    EXPECT_EQ(root.read(kMainDir + "/error/d.cfg"), "[]");
    EXPECT_FALSE(root.exists(kMainDir + "/b.cfg"));
    // Files that were never candidates, and the unreadable one, stay where they were.
    for (const char *kept : {"/a.cfg", "/notes.txt", "/cfg", "/.cfg", "/x.CFG", "/sub.cfg", "/unreadable.cfg"})
        EXPECT_TRUE(root.exists(kMainDir + kept)) << kept;
    EXPECT_FALSE(root.exists(kMainDir + "/error/unreadable.cfg"));
}

// Names whose paths do not fit their 255-byte buffers are left alone,
// never taken for the file a cut path would name.
TEST(ServiceCfgEnum, LongNamesAreNeverCut)
{
    // kMainDir is 27 characters, so fitMain is 226: a 226-character name gives a 254-character
    // path, 255 bytes with its terminator.
    const size_t fitMain = 254 - kMainDir.size() - 1;  // longest name with a main path
    // 232 'v's plus ".cfg" make a 264-character main path, 10 characters past what fits.
    const std::string longValid(fitMain - 4 + 10, 'v');
    // The first 226 'v's with no suffix, the name a main path cut at 254 characters would reach.
    // It is written as a valid file, so a cut path would find it.
    const std::string cutAt = longValid.substr(0, fitMain);  // what a cut path would name
    // 220 'b's plus ".cfg" give a 252-character main path. The error path adds "error/" and
    // reaches 258, so the broken file cannot be moved.
    const std::string longBroken(fitMain - 4 - 2, 'b');      // fits the main path, not the error one
    hvxtest::PrivateRoot root;
    root.write(kMainDir + "/" + longValid + ".cfg", kValidMain);
    root.write(kMainDir + "/" + cutAt, kValidMain);
    root.write(kMainDir + "/" + longBroken + ".cfg", "[]");
    auto r = root.run([&]() -> int {
        QLIBCList *list = QLIBCListAlloc(512);
        EXPECT_EQ(KOVAServiceCfgEnum(&list), 0);
        // Nothing is listed: the long valid name is skipped rather than cut, cutAt lacks ".cfg",
        // and the broken file fails validation.
        EXPECT_EQ(itemsOf(list), std::vector<std::string>{});
        QLIBCListFree(list);
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(root.exists(kMainDir + "/" + longBroken + ".cfg"));
    // Nothing reached error: the broken file stayed whole where it was.
    EXPECT_EQ(hvxtest::listDir(root.hostPath(kMainDir + "/error")), std::vector<std::string>{});
}

TEST(ServiceCfgEnum, FailuresReturnMinusOne)
{
    hvxtest::PrivateRoot root;
    root.write(kMainDir + "/a.cfg", kValidMain);
    auto r = root.run([&]() -> int {
        // A caller's list that cannot grow: its header claims a block no
        // doubling may exceed, with no byte free.
        QLIBCList *list = QLIBCListAlloc(512);
        // Saved so the real header can be restored before freeing the list.
        const int32_t size = list->cbSize, free = list->cbFree;
        // 2^30: doubling it passes INT32_MAX, and with no free byte no item can be appended.
        list->cbSize = INT32_MAX / 2 + 1;
        list->cbFree = 0;
        EXPECT_EQ(KOVAServiceCfgEnum(&list), -1);
        // The failed enumeration leaves the caller's list with no items.
        EXPECT_EQ(list->nItem, 0);
        list->cbSize = size;
        list->cbFree = free;
        QLIBCListFree(list);

        // Moving the main directory elsewhere inside the root makes opening it fail.
        EXPECT_EQ(rename(kMainDir.c_str(), "/elsewhere"), 0);
        list = QLIBCListAlloc(512);
        QLIBCErrSet(0, "", 0);
        EXPECT_EQ(KOVAServiceCfgEnum(&list), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_OPEN_FAILED);
        EXPECT_EQ(list->nItem, 0);
        QLIBCListFree(list);
        EXPECT_TRUE(hvxtest::noLeaks());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
