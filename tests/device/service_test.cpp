// Service queries and the member lists, on configuration files at their
// fixed paths in a private root of the test's own.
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
#include <type_traits>
#include <vector>

#include "kova_service.h"
#include "kova_servicecfg.h"
#include "leak_check.h"
#include "private_root.h"
#include "qlibc_err.h"
#include "qlibc_list.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

// The three layers a service's settings come from, each holding "<service>.cfg": the main file, an
// override over it, and a runtime file over both. The "runyes" case shows runtime beating
// override, and override beats main.
const std::string kMainDir = "/usr/kova/etc/kovaservice.d";
const std::string kOverDir = "/usr/kova/etc/kovaservice.override";
const std::string kRunDir = "/run/kovaservice/service";

// Stored as the error code before each call. A case that expects kSentinel afterwards therefore
// proves the call failed or succeeded without recording any code of its own.
constexpr int32_t kSentinel = 0x1234;  // a code no operation here records

// Deleter for Json. It drops the one reference json_tokener_parse hands back. unique_ptr skips the
// deleter when the pointer is null, so a failed parse needs no special case.
struct JsonPut {
    void operator()(json_object *p) const { json_object_put(p); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

// Turns JSON text into json-c's plain form, so two texts compare by content rather than by
// whitespace. Text that does not parse comes back prefixed with "not json: ". That result can
// never equal a parsed form, and a failing EXPECT shows the raw text.
std::string plain(const std::string &json)
{
    Json obj(json_tokener_parse(json.c_str()));
    // The ternary converts to std::string, so the buffer owned by obj is copied before obj is
    // destroyed at return.
    return obj ? json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PLAIN) : "not json: " + json;
}

// Builds a QLIBCList from strings, keeping their order. Append takes the list's address, so the
// block returned may not be the one allocated. The caller frees it with QLIBCListFree.
QLIBCList *listOf(const std::vector<std::string> &items)
{
    QLIBCList *list = QLIBCListAlloc(512);
    for (const auto &item : items) QLIBCListAppend(&list, item.c_str());
    return list;
}

// Copies items 0 to nItem-1 into strings, in order, so lists can be compared with EXPECT_EQ.
std::vector<std::string> itemsOf(const QLIBCList *list)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < list->nItem; ++i) out.push_back(QLIBCListGet(list, i));
    return out;
}

// Makes the caller's list unable to grow: its header claims a block no
// doubling may exceed, with no byte free. undo() puts the header back.
struct FullList {
    // The list and its original header values, restored by undo().
    QLIBCList *list;
    int32_t size, free;
    explicit FullList(QLIBCList *l) : list(l), size(l->cbSize), free(l->cbFree)
    {
        // 0x40000000. Doubling it gives 2^31, which is past INT32_MAX, so no growth can fit.
        list->cbSize = INT32_MAX / 2 + 1;
        // With no free bytes, even the first append has to grow the list.
        list->cbFree = 0;
    }
    // Must run before the list is read or freed, so the header matches the real block again.
    void undo()
    {
        list->cbSize = size;
        list->cbFree = free;
    }
};

// A main file that passes validation, with extra top-level members.
std::string mainWith(const std::string &members)
{
    // mainWith("") gives {"auto_start":"yes","init_job_map":{"upstart":["job"]}}.
    // mainWith(R"("a":1)") adds ,"a":1 before the closing brace. Members are given as text,
    // without a leading comma.
    return R"({"auto_start":"yes","init_job_map":{"upstart":["job"]})" + (members.empty() ? "" : "," + members) + "}";
}

// A regular file whose reads fail with EIO (a process's memory read at
// offset 0) bound over the path.
bool bindUnreadable(const std::string &path)
{
    // The bind mount needs an existing file as its target, so an empty one is created first.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    close(fd);
    // Returns false with errno set on failure; the caller prints that errno.
    return mount("/proc/self/mem", path.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// The exact syslog line an argument check logs: the condition as text, then "=[0]" and a newline.
// Messages are compared byte for byte, so the text must stay exactly as it is.
std::string badArg(const std::string &condition) { return "Invaild Argument (" + condition + ")=[0]\n"; }

// Signed 32-bit numbers: a caller may hold any such value in each of these
// types, a negative one included.
static_assert(std::is_same_v<std::underlying_type_t<SERVICE_RUNKEY>, int32_t>);
// Cases pass raw ints such as 3, 512 or -128 through static_cast. With a fixed int32_t underlying
// type, every such value is a valid value of the enum.
static_assert(std::is_same_v<std::underlying_type_t<SERVICECFG_INFO_TYPE>, int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<SERVICECFG_KIND>, int32_t>);

// Every case's files are written first, then checked in one run. On failure, key stays 0 and the
// error code is compared. On success, the run key is compared. IsEnabled is checked on the same
// files: 1 for START and PAUSE, 0 for STOP or a failed read.
TEST(ServiceCfgRunKeyGet, RunKeysAndEnabledStates)
{
    struct Case {
        const char *name;
        std::string main;          // main file's text
        const char *over;          // null: no file
        const char *runtime;       // null: no file
        // From the table: auto_start ignores case and is cut to five characters, so "paused" is
        // "pause" and "yess" fails. pause must be exactly "yes" in some case; "yesno" counts as
        // no.
        int result;                // run key, or -1
        int32_t code;              // after a failure; kSentinel: none of its own
        int enabled;
    } cases[] = {
        {"yes", mainWith(""), nullptr, nullptr, SERVICE_RUNKEY_START, 0, 1},
        {"Yes", R"({"auto_start":"Yes","init_job_map":{"upstart":["j"]}})", nullptr, nullptr, SERVICE_RUNKEY_START, 0, 1},
        {"pausedyes", R"({"auto_start":"yes","pause":"YES","init_job_map":{"upstart":["j"]}})", nullptr, nullptr,
         SERVICE_RUNKEY_PAUSE, 0, 1},
        {"pauseno", R"({"auto_start":"yes","pause":"no","init_job_map":{"upstart":["j"]}})", nullptr, nullptr,
         SERVICE_RUNKEY_START, 0, 1},
        {"no", R"({"auto_start":"no","init_job_map":{"upstart":["j"]}})", nullptr, nullptr, SERVICE_RUNKEY_STOP, 0, 0},
        {"nopause", R"({"auto_start":"NO","pause":"yes","init_job_map":{"upstart":["j"]}})", nullptr, nullptr,
         SERVICE_RUNKEY_STOP, 0, 0},
        {"pause", R"({"auto_start":"pause","init_job_map":{"upstart":["j"]}})", nullptr, nullptr, SERVICE_RUNKEY_PAUSE, 0, 1},
        // Cut to five characters before the comparison.
        {"paused", R"({"auto_start":"paused","init_job_map":{"upstart":["j"]}})", nullptr, nullptr, SERVICE_RUNKEY_PAUSE, 0, 1},
        {"pauseyesno", R"({"auto_start":"yes","pause":"yesno","init_job_map":{"upstart":["j"]}})", nullptr, nullptr,
         SERVICE_RUNKEY_START, 0, 1},
        {"pauseyesxx", R"({"auto_start":"yes","pause":"yes  x","init_job_map":{"upstart":["j"]}})", nullptr, nullptr,
         SERVICE_RUNKEY_START, 0, 1},
        {"on", R"({"auto_start":"on","init_job_map":{"upstart":["j"]}})", nullptr, nullptr, -1, QLIBC_ERR_BAD_JSON, 0},
        {"yess", R"({"auto_start":"yess","init_job_map":{"upstart":["j"]}})", nullptr, nullptr, -1, QLIBC_ERR_BAD_JSON, 0},
        {"empty", R"({"auto_start":"","init_job_map":{"upstart":["j"]}})", nullptr, nullptr, -1, QLIBC_ERR_BAD_JSON, 0},
        {"pausenumber", R"({"auto_start":"yes","pause":1,"init_job_map":{"upstart":["j"]}})", nullptr, nullptr, -1,
         QLIBC_ERR_BAD_JSON, 0},
        // Layering: the override turns it off, the runtime on again.
        {"overno", mainWith(""), R"({"auto_start":"no"})", nullptr, SERVICE_RUNKEY_STOP, 0, 0},
        {"runyes", mainWith(""), R"({"auto_start":"no"})", R"({"auto_start":"yes"})", SERVICE_RUNKEY_START, 0, 1},
        {"runpause", mainWith(""), nullptr, R"({"pause":"yes"})", SERVICE_RUNKEY_PAUSE, 0, 1},
        // A null in the override hides the main's value.
        {"overnull", mainWith(""), R"({"auto_start":null})", nullptr, -1, kSentinel, 0},
        {"overnumber", mainWith(""), R"({"auto_start":5})", nullptr, -1, QLIBC_ERR_BAD_JSON, 0},
        {"overarray", mainWith(""), R"(["auto_start","no"])", nullptr, SERVICE_RUNKEY_START, 0, 1},
        {"invalid", R"({"auto_start":"yes"})", nullptr, nullptr, -1, QLIBC_ERR_BAD_JSON, 0},
        {"missing", "", nullptr, nullptr, -1, kSentinel, 0},
    };
    // Files are written before run(), at the absolute paths the service code reads inside the
    // private root.
    hvxtest::PrivateRoot root;
    for (const Case &c : cases) {
        // An empty main text writes no file, which gives the "missing" case.
        if (!c.main.empty()) root.write(kMainDir + "/" + c.name + ".cfg", c.main);
        if (c.over) root.write(kOverDir + "/" + c.name + ".cfg", c.over);
        if (c.runtime) root.write(kRunDir + "/" + c.name + ".cfg", c.runtime);
    }
    auto r = root.run([&]() -> int {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            SERVICE_RUNKEY key = static_cast<SERVICE_RUNKEY>(0);  // no run key
            // Preset so the failures that record nothing ("missing", "overnull") can be told apart
            // from BAD_JSON.
            QLIBCErrSet(kSentinel, "", 0);
            int result = KOVAServiceCfgRunKeyGet(c.name, &key);
            if (c.result < 0) {
                EXPECT_EQ(result, -1);
                EXPECT_EQ(key, 0);  // untouched
                EXPECT_EQ(QLIBCErrGet(), c.code);
            } else {
                EXPECT_EQ(result, 0);
                EXPECT_EQ(key, c.result);
            }
            EXPECT_EQ(KOVAServiceIsEnabled(c.name), c.enabled);
        }
        // Started after the loop, so only the argument checks below are counted.
        hvxtest::SyslogCapture log;
        SERVICE_RUNKEY key;
        QLIBCErrSet(0, "", 0);
        // Null arguments to RunKeyGet fail with BAD_PARAMETERS but log nothing. Only
        // IsEnabled(nullptr) logs, which gives the single badArg line checked below.
        EXPECT_EQ(KOVAServiceCfgRunKeyGet(nullptr, &key), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        QLIBCErrSet(0, "", 0);
        EXPECT_EQ(KOVAServiceCfgRunKeyGet("yes", nullptr), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        EXPECT_TRUE(log.messages().empty());
        QLIBCErrSet(0, "", 0);
        EXPECT_EQ(KOVAServiceIsEnabled(nullptr), 0);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        EXPECT_EQ(log.messages(), std::vector<std::string>{badArg("((void *)0) != szService")});
        // Checked at the end of the run, after every call above has finished.
        EXPECT_TRUE(hvxtest::noLeaks());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
}

// Only the exact lowercase "yes" counts. "Yes", a trailing blank, a number or an absent member all
// give 0. An override can set the value, and an override null hides the main's.
TEST(ServiceIsPackage, OnlyTheExactYes)
{
    struct Case {
        const char *name;
        std::string main;
        const char *over;
        int package;
    } cases[] = {
        {"yes", mainWith(R"("is_package":"yes")"), nullptr, 1},
        {"Yes", mainWith(R"("is_package":"Yes")"), nullptr, 0},
        {"blank", mainWith(R"("is_package":"yes ")"), nullptr, 0},
        {"absent", mainWith(""), nullptr, 0},
        {"number", mainWith(R"("is_package":1)"), nullptr, 0},
        {"over", mainWith(""), R"({"is_package":"yes"})", 1},
        {"overnull", mainWith(R"("is_package":"yes")"), R"({"is_package":null})", 0},
        // Read into 32 bytes: "yes" and 28 blanks cut to 31 characters is not "yes".
        {"long", mainWith(R"("is_package":"yes                             ")"), nullptr, 0},
        {"missing", "", nullptr, 0},
    };
    hvxtest::PrivateRoot root;
    for (const Case &c : cases) {
        if (!c.main.empty()) root.write(kMainDir + "/" + c.name + ".cfg", c.main);
        if (c.over) root.write(kOverDir + "/" + c.name + ".cfg", c.over);
    }
    auto r = root.run([&]() -> int {
        // The case name is streamed into the failure message in place of SCOPED_TRACE.
        for (const Case &c : cases) EXPECT_EQ(KOVAServiceIsPackage(c.name), c.package) << c.name;
        hvxtest::SyslogCapture log;
        QLIBCErrSet(0, "", 0);
        EXPECT_EQ(KOVAServiceIsPackage(nullptr), 0);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        EXPECT_EQ(log.messages(), std::vector<std::string>{badArg("((void *)0) != szService")});
        EXPECT_TRUE(hvxtest::noLeaks());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
}

// The return value is 1 when a string was copied, 0 when the key is absent or hidden by a null,
// and -1 on error. A copy is cut to cb-1 characters plus the terminator, so cb 5 gives "Over" and
// cb 1 gives "".
TEST(ServiceCfgStringValueGet, CopiesCutsAndRefuses)
{
    hvxtest::PrivateRoot root;
    // "hidden" and "display_name" are the members the override below hides or replaces.
    root.write(kMainDir + "/svc.cfg", mainWith(R"("display_name":"Service","hidden":"h","list":["x"])"));
    root.write(kOverDir + "/svc.cfg", R"({"hidden":null,"display_name":"Over a/b"})");
    auto r = root.run([&]() -> int {
        struct Case {
            const char *service, *key;
            bool nullBuf;
            // The buffer size passed in. Zero and negative values are refused.
            int cb;
            int result;
            // When no string was copied, the preset text "untouched" must still be there.
            const char *text;  // what the buffer holds afterwards
            int32_t code;
        } cases[] = {
            {"svc", "display_name", false, 64, 1, "Over a/b", kSentinel},
            {"svc", "display_name", false, 5, 1, "Over", kSentinel},
            {"svc", "display_name", false, 1, 1, "", kSentinel},
            {"svc", "auto_start", false, 64, 1, "yes", kSentinel},
            {"svc", "absent", false, 64, 0, "untouched", kSentinel},
            {"svc", "hidden", false, 64, 0, "untouched", kSentinel},
            {"svc", "list", false, 64, -1, "untouched", QLIBC_ERR_BAD_JSON},
            {"svc", "init_job_map", false, 64, -1, "untouched", QLIBC_ERR_BAD_JSON},
            {"missing", "auto_start", false, 64, -1, "untouched", kSentinel},
            {nullptr, "auto_start", false, 64, -1, "untouched", QLIBC_ERR_BAD_PARAMETERS},
            {"svc", nullptr, false, 64, -1, "untouched", QLIBC_ERR_BAD_PARAMETERS},
            {"svc", "auto_start", true, 64, -1, "untouched", QLIBC_ERR_BAD_PARAMETERS},
            {"svc", "auto_start", false, 0, -1, "untouched", QLIBC_ERR_BAD_PARAMETERS},
            {"svc", "auto_start", false, -1, -1, "untouched", QLIBC_ERR_BAD_PARAMETERS},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.service ? c.service : "(null)") + " " + (c.key ? c.key : "(null)") + " " +
                         std::to_string(c.cb));
            // 64 bytes, the largest cb any case passes.
            char buf[64] = "untouched";
            hvxtest::SyslogCapture log;
            QLIBCErrSet(kSentinel, "", 0);
            // A non-string value such as an array or an object fails with BAD_JSON. A missing file
            // fails with -1 and records no code.
            EXPECT_EQ(KOVAServiceCfgStringValueGet(c.service, c.key, c.nullBuf ? nullptr : buf, c.cb), c.result);
            EXPECT_STREQ(buf, c.text);
            EXPECT_EQ(QLIBCErrGet(), c.code);
            // Argument failures here must log nothing; the other cases' messages are not checked.
            if (c.code == QLIBC_ERR_BAD_PARAMETERS) { EXPECT_TRUE(log.messages().empty()); }
        }
        EXPECT_TRUE(hvxtest::noLeaks());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
}

// The table lists one row per type in a fixed order and ends at a row of type 0. A null parent
// means the key is a top-level member. The kind names the layer a set writes: runtime for custom,
// override for every other row.
TEST(ServiceCfgInfoTableGet, OneRowPerTypeEndedByTypeZero)
{
    struct Want {
        SERVICECFG_INFO_TYPE type;
        const char *key, *parent;
        SERVICECFG_KIND kind;
    } want[] = {
        {SERVICECFG_INFO_VOLUME, "volume", "required_resource", SERVICECFG_KIND_OVERRIDE},
        {SERVICECFG_INFO_SHARE, "share", "required_resource", SERVICECFG_KIND_OVERRIDE},
        {SERVICECFG_INFO_CUSTOM, "custom", nullptr, SERVICECFG_KIND_RUNTIME},
        {SERVICECFG_INFO_UPSTART, "upstart", "init_job_map", SERVICECFG_KIND_OVERRIDE},
        {SERVICECFG_INFO_SYSV, "sysv", "init_job_map", SERVICECFG_KIND_OVERRIDE},
        {SERVICECFG_INFO_REQUIRED_SERVICE, "required_kovaservice", nullptr, SERVICECFG_KIND_OVERRIDE},
        {SERVICECFG_INFO_CONFLICT_SERVICE, "conflict_kovaservice", nullptr, SERVICECFG_KIND_OVERRIDE},
        {SERVICECFG_INFO_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICECFG_KIND_OVERRIDE},
        {SERVICECFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_KIND_OVERRIDE},
    };
    // Read in place; the test frees nothing.
    const SERVICECFG_INFO_ENTRY *row = KOVAServiceCfgInfoTableGet();
    ASSERT_NE(row, nullptr);
    for (const Want &w : want) {
        SCOPED_TRACE(w.key);
        EXPECT_EQ(row->type, w.type);
        EXPECT_STREQ(row->szKey, w.key);
        // A null parent is shown as "(top)" on both sides, so the comparison and any failure
        // message both read plainly.
        EXPECT_STREQ(row->szParent ? row->szParent : "(top)", w.parent ? w.parent : "(top)");
        EXPECT_EQ(row->kind, w.kind);
        ++row;
    }
    // The terminator: type 0 with a null key.
    EXPECT_EQ(row->type, 0);
    EXPECT_EQ(row->szKey, nullptr);
}

// Every type read from the merged view: the override's and runtime's members
// replace the main's whole, duplicates and non-strings are dropped, the
// caller's items stay and are not added twice.
TEST(ServiceCfgConfigInfoGet, EveryTypeThroughTheLayers)
{
    hvxtest::PrivateRoot root;
    root.write(kMainDir + "/svc.cfg",
               R"({"auto_start":"yes","required_resource":{"volume":["v1","v2"],"share":["s1"]},)"
               R"("init_job_map":{"upstart":["u1","u1","u2"],"sysv":["x1"]},"required_kovaservice":["r1",2,"r2"],)"
               R"("conflict_kovaservice":["c1"],"firewall_section_map":["f1"],"request_service":["q1"],"custom":["main"]})");
    // The override's conflict list replaces main's ["c1"]. Its request_service string hides the
    // main's list, yet reading it succeeds and adds nothing.
    root.write(kOverDir + "/svc.cfg", R"({"conflict_kovaservice":["c2","keep"],"request_service":"not an array"})");
    // Runtime's custom list carries a duplicate. Its empty firewall list hides main's ["f1"]
    // entirely.
    root.write(kRunDir + "/svc.cfg", R"({"custom":["a","b","a"],"firewall_section_map":[]})");
    root.write(kMainDir + "/bare.cfg", mainWith(""));
    root.write(kMainDir + "/rrstring.cfg", mainWith(""));
    // Parents that are not objects make reads below them fail with BAD_JSON. "custom" is
    // top-level, so it still reads fine.
    root.write(kOverDir + "/rrstring.cfg", R"({"required_resource":"x","init_job_map":[1]})");
    auto r = root.run([&]() -> int {
        struct Case {
            const char *service;
            // A plain int, so values outside the enum (0, 3, 384, 512, -128) can be tried.
            int type;
            // The caller's items before the call, and all items after it. Items already present
            // are never appended again, as the SYSV and second CUSTOM cases show.
            std::vector<std::string> before, after;
            int result;
            int32_t code;
        } cases[] = {
            {"svc", SERVICECFG_INFO_VOLUME, {}, {"v1", "v2"}, 0, kSentinel},
            {"svc", SERVICECFG_INFO_SHARE, {"keep"}, {"keep", "s1"}, 0, kSentinel},
            {"svc", SERVICECFG_INFO_UPSTART, {}, {"u1", "u2"}, 0, kSentinel},
            {"svc", SERVICECFG_INFO_SYSV, {"x1"}, {"x1"}, 0, kSentinel},
            {"svc", SERVICECFG_INFO_REQUIRED_SERVICE, {}, {"r1", "r2"}, 0, kSentinel},
            {"svc", SERVICECFG_INFO_CONFLICT_SERVICE, {"keep"}, {"keep", "c2"}, 0, kSentinel},
            {"svc", SERVICECFG_INFO_FIREWALL_SECTION, {}, {}, 0, kSentinel},
            {"svc", SERVICECFG_INFO_CUSTOM, {}, {"a", "b"}, 0, kSentinel},
            {"svc", SERVICECFG_INFO_CUSTOM, {"a", "b"}, {"a", "b"}, 0, kSentinel},
            {"svc", SERVICECFG_INFO_REQUEST_SERVICE, {"z"}, {"z"}, 0, kSentinel},
            {"bare", SERVICECFG_INFO_VOLUME, {}, {}, 0, kSentinel},
            {"bare", SERVICECFG_INFO_SYSV, {}, {}, 0, kSentinel},
            {"rrstring", SERVICECFG_INFO_SHARE, {}, {}, -1, QLIBC_ERR_BAD_JSON},
            {"rrstring", SERVICECFG_INFO_UPSTART, {}, {}, -1, QLIBC_ERR_BAD_JSON},
            {"rrstring", SERVICECFG_INFO_CUSTOM, {}, {}, 0, kSentinel},
            {"missing", SERVICECFG_INFO_CUSTOM, {}, {}, -1, kSentinel},
            {"svc", 0, {}, {}, -1, QLIBC_ERR_BAD_PARAMETERS},
            {"svc", 3, {}, {}, -1, QLIBC_ERR_BAD_PARAMETERS},
            {"svc", 384, {}, {}, -1, QLIBC_ERR_BAD_PARAMETERS},
            {"svc", 512, {}, {}, -1, QLIBC_ERR_BAD_PARAMETERS},
            {"svc", -128, {}, {}, -1, QLIBC_ERR_BAD_PARAMETERS},
            {"a/svc", SERVICECFG_INFO_CUSTOM, {}, {}, -1, QLIBC_ERR_BAD_PARAMETERS},
            {nullptr, SERVICECFG_INFO_CUSTOM, {}, {}, -1, QLIBC_ERR_BAD_PARAMETERS},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.service ? c.service : "(null)") + " type " + std::to_string(c.type));
            QLIBCList *list = listOf(c.before);
            QLIBCErrSet(kSentinel, "", 0);
            // The table shows a "/" in the name or an unknown type is refused with BAD_PARAMETERS.
            // A missing service fails with no code.
            EXPECT_EQ(KOVAServiceCfgConfigInfoGet(c.service, static_cast<SERVICECFG_INFO_TYPE>(c.type), &list), c.result);
            EXPECT_EQ(itemsOf(list), c.after);
            EXPECT_EQ(QLIBCErrGet(), c.code);
            // Each case starts from a fresh list, so no items leak into the next.
            QLIBCListFree(list);
        }
        QLIBCErrSet(0, "", 0);
        // A null list pointer, or a pointer to a null list, is refused in the same way.
        EXPECT_EQ(KOVAServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, nullptr), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        QLIBCList *none = nullptr;
        QLIBCErrSet(0, "", 0);
        EXPECT_EQ(KOVAServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_CUSTOM, &none), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);

        // A list that cannot take the strings: a failure, not a short list.
        QLIBCList *list = QLIBCListAlloc(512);
        // The failed append must leave an error and no partial list: nItem 0 after undo shows "v1"
        // was not kept.
        FullList full(list);
        EXPECT_EQ(KOVAServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_VOLUME, &list), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_OUT_OF_MEMORY);
        full.undo();
        EXPECT_EQ(list->nItem, 0);
        QLIBCListFree(list);
        EXPECT_TRUE(hvxtest::noLeaks());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
}

TEST(ServiceCfgListGetFromArray, AppendsNewStringsOnly)
{
    // No files are involved, so this test runs in the test process itself without a private root.
    // "l" mixes duplicates, a number, a null and a nested array; only new strings are taken.
    Json obj(json_tokener_parse(R"({"l":["a",1,"b","a",null,"c",["d"]],"s":"a","o":{"l":["x"]},"n":null,"e":[]})"));
    ASSERT_TRUE(obj);
    struct Case {
        const char *key;
        std::vector<std::string> before, after;
        // The list's total item count after the call when the key holds an array. Example:
        // {"b","z"} plus new "a" and "c" gives 4. It is 0 when the key is missing or holds no
        // array, whatever the list has.
        int result;
    } cases[] = {
        {"l", {}, {"a", "b", "c"}, 3},
        {"l", {"b", "z"}, {"b", "z", "a", "c"}, 4},
        {"s", {"q"}, {"q"}, 0},
        {"o", {"q"}, {"q"}, 0},
        {"n", {"q"}, {"q"}, 0},
        {"absent", {"q"}, {"q"}, 0},
        {"e", {"q"}, {"q"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        QLIBCList *list = listOf(c.before);
        EXPECT_EQ(KOVAServiceCfgListGetFromArray(obj.get(), c.key, &list), c.result);
        EXPECT_EQ(itemsOf(list), c.after);
        QLIBCListFree(list);
    }
    QLIBCList *list = listOf({});
    QLIBCList *none = nullptr;
    struct Refusal {
        json_object *obj;
        const char *key;
        QLIBCList **pp;
    } refusals[] = {{nullptr, "l", &list}, {obj.get(), nullptr, &list}, {obj.get(), "l", nullptr}, {obj.get(), "l", &none}};
    for (const Refusal &f : refusals) {
        QLIBCErrSet(0, "", 0);
        EXPECT_EQ(KOVAServiceCfgListGetFromArray(f.obj, f.key, f.pp), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
    }
    // A list that cannot grow makes the call fail; after undo it still holds nothing.
    FullList full(list);
    EXPECT_EQ(KOVAServiceCfgListGetFromArray(obj.get(), "l", &list), -1);
    full.undo();
    EXPECT_EQ(list->nItem, 0);
    QLIBCListFree(list);
}

// Every type set: the file of the row's kind alone is rewritten, its other
// members kept, and the merged view then shows the new list.
TEST(ServiceCfgConfigInfoSet, EveryTypeWritesItsOwnFile)
{
    // init_job_map is a string here, so UPSTART and SYSV must replace it with an object.
    // auto_start stays, as every other member must.
    const std::string over = R"({"auto_start":"no","required_resource":{"share":["keep"]},"init_job_map":"a string"})";
    // "state" must survive the CUSTOM write.
    const std::string runtime = R"({"custom":["old"],"state":"x"})";
    struct Case {
        int type;
        const char *file;  // the file written
        // The written file's whole content. Duplicates are kept as given, and member order follows
        // these texts.
        std::string expected;
    } cases[] = {
        {SERVICECFG_INFO_VOLUME, "override",
         R"({"auto_start":"no","required_resource":{"share":["keep"],"volume":["x","y","x"]},"init_job_map":"a string"})"},
        {SERVICECFG_INFO_SHARE, "override",
         R"({"auto_start":"no","required_resource":{"share":["x","y","x"]},"init_job_map":"a string"})"},
        // A parent that is no object is replaced by one holding the list.
        {SERVICECFG_INFO_UPSTART, "override",
         R"({"auto_start":"no","required_resource":{"share":["keep"]},"init_job_map":{"upstart":["x","y","x"]}})"},
        {SERVICECFG_INFO_SYSV, "override",
         R"({"auto_start":"no","required_resource":{"share":["keep"]},"init_job_map":{"sysv":["x","y","x"]}})"},
        {SERVICECFG_INFO_REQUIRED_SERVICE, "override",
         R"({"auto_start":"no","required_resource":{"share":["keep"]},"init_job_map":"a string","required_kovaservice":["x","y","x"]})"},
        {SERVICECFG_INFO_CONFLICT_SERVICE, "override",
         R"({"auto_start":"no","required_resource":{"share":["keep"]},"init_job_map":"a string","conflict_kovaservice":["x","y","x"]})"},
        {SERVICECFG_INFO_FIREWALL_SECTION, "override",
         R"({"auto_start":"no","required_resource":{"share":["keep"]},"init_job_map":"a string","firewall_section_map":["x","y","x"]})"},
        {SERVICECFG_INFO_REQUEST_SERVICE, "override",
         R"({"auto_start":"no","required_resource":{"share":["keep"]},"init_job_map":"a string","request_service":["x","y","x"]})"},
        {SERVICECFG_INFO_CUSTOM, "runtime", R"({"state":"x","custom":["x","y","x"]})"},
    };
    // Gives main lists under required_resource, which the override's required_resource object
    // hides when read.
    const std::string mainText = mainWith(R"("required_resource":{"volume":["mv"],"share":["ms"]})");
    hvxtest::PrivateRoot root;
    for (const Case &c : cases) {
        // One service per type, so each case's files stay apart.
        const std::string name = "t" + std::to_string(c.type);
        root.write(kMainDir + "/" + name + ".cfg", mainText);
        root.write(kOverDir + "/" + name + ".cfg", over);
        root.write(kRunDir + "/" + name + ".cfg", runtime);
    }
    auto r = root.run([&]() -> int {
        // With umask 077, a mode taken from the umask would give 0644 & ~077 = 0600. The 0644
        // checked below therefore shows the mode is set outright.
        umask(077);
        for (const Case &c : cases) {
            const std::string name = "t" + std::to_string(c.type);
            SCOPED_TRACE(name);
            QLIBCList *list = listOf({"x", "y", "x"});
            // The list is not consumed: it is freed here by the caller.
            EXPECT_EQ(KOVAServiceCfgConfigInfoSet(name.c_str(), static_cast<SERVICECFG_INFO_TYPE>(c.type), list), 0);
            QLIBCListFree(list);
            // Read back through the merged view: duplicates dropped on read.
            list = listOf({});
            EXPECT_EQ(KOVAServiceCfgConfigInfoGet(name.c_str(), static_cast<SERVICECFG_INFO_TYPE>(c.type), &list), 0);
            // Read back through the merged view: "x","y","x" comes back as "x","y".
            EXPECT_EQ(itemsOf(list), (std::vector<std::string>{"x", "y"}));
            QLIBCListFree(list);
        }
        EXPECT_TRUE(hvxtest::noLeaks());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
    // Checked on the host, after the run has finished.
    for (const Case &c : cases) {
        const std::string name = "t" + std::to_string(c.type);
        SCOPED_TRACE(name);
        const bool runtimeFile = std::string(c.file) == "runtime";
        const std::string written = (runtimeFile ? kRunDir : kOverDir) + "/" + name + ".cfg";
        const std::string text = root.read(written);
        EXPECT_EQ(plain(text), plain(c.expected));
        Json obj(json_tokener_parse(text.c_str()));
        ASSERT_TRUE(obj);
        // The file's bytes equal json-c's pretty form of its own content, so the file is written
        // in exactly that format.
        EXPECT_EQ(text, json_object_to_json_string_ext(obj.get(), JSON_C_TO_STRING_PRETTY));
        struct stat st;
        ASSERT_EQ(stat(root.hostPath(written).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // The other files as they were.
        EXPECT_EQ(root.read(kMainDir + "/" + name + ".cfg"), mainText);
        // The layer not written keeps its text byte for byte.
        EXPECT_EQ(root.read((runtimeFile ? kOverDir : kRunDir) + "/" + name + ".cfg"), runtimeFile ? over : runtime);
    }
}

TEST(ServiceCfgConfigInfoSet, EmptyListsMissingFilesAndShallowMerge)
{
    hvxtest::PrivateRoot root;
    root.write(kMainDir + "/svc.cfg", mainWith(R"("required_resource":{"volume":["mv"],"share":["ms"]})"));
    root.write(kRunDir + "/svc.cfg", R"({"custom":["a"],"state":"x"})");
    // Not JSON, so it is treated as empty and replaced by the VOLUME write.
    root.write(kOverDir + "/svc.cfg", "this is not json");
    auto r = root.run([&]() -> int {
        // An empty list and no list both remove the member; the file is written.
        QLIBCList *empty = listOf({});
        // The runtime's other member "state" stays after the member is removed.
        EXPECT_EQ(KOVAServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, empty), 0);
        EXPECT_EQ(plain(hvxtest::readFile(kRunDir + "/svc.cfg")), plain(R"({"state":"x"})"));
        // readFile and writeFile work inside the private root, at the same paths the service code
        // uses.
        hvxtest::writeFile(kRunDir + "/svc.cfg", R"({"custom":["a"]})");
        EXPECT_EQ(KOVAServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_CUSTOM, nullptr), 0);
        // With no list the member goes too, and "{}" is still written rather than the file being
        // removed.
        EXPECT_EQ(plain(hvxtest::readFile(kRunDir + "/svc.cfg")), "{}");
        QLIBCListFree(empty);

        // An override that is not JSON counts as empty and is replaced.
        QLIBCList *list = listOf({"v/2"});
        // A "/" is allowed in items, unlike in service names.
        EXPECT_EQ(KOVAServiceCfgConfigInfoSet("svc", SERVICECFG_INFO_VOLUME, list), 0);
        QLIBCListFree(list);
        EXPECT_EQ(plain(hvxtest::readFile(kOverDir + "/svc.cfg")), plain(R"({"required_resource":{"volume":["v/2"]}})"));
        // The override's "required_resource" hides the main's whole: no share.
        list = listOf({});
        EXPECT_EQ(KOVAServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_SHARE, &list), 0);
        EXPECT_EQ(list->nItem, 0);
        // The same list is reused. SHARE added nothing, so only "v/2" appears.
        EXPECT_EQ(KOVAServiceCfgConfigInfoGet("svc", SERVICECFG_INFO_VOLUME, &list), 0);
        EXPECT_EQ(itemsOf(list), std::vector<std::string>{"v/2"});
        QLIBCListFree(list);

        // No override and no runtime directory yet: both are made.
        list = listOf({"c"});
        // "fresh" has no main file, yet both sets succeed. The list is reused for SYSV because Set
        // leaves it intact.
        EXPECT_EQ(KOVAServiceCfgConfigInfoSet("fresh", SERVICECFG_INFO_CUSTOM, list), 0);
        EXPECT_EQ(KOVAServiceCfgConfigInfoSet("fresh", SERVICECFG_INFO_SYSV, list), 0);
        QLIBCListFree(list);
        EXPECT_EQ(plain(hvxtest::readFile(kRunDir + "/fresh.cfg")), plain(R"({"custom":["c"]})"));
        EXPECT_EQ(plain(hvxtest::readFile(kOverDir + "/fresh.cfg")), plain(R"({"init_job_map":{"sysv":["c"]}})"));
        EXPECT_TRUE(hvxtest::noLeaks());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
}

// A file of the kind that cannot be read is never overwritten: the set
// fails and the file stays as it was, byte for byte.
TEST(ServiceCfgConfigInfoSet, FailuresLeaveTheFile)
{
    hvxtest::PrivateRoot root;
    root.write(kMainDir + "/svc.cfg", mainWith(""));
    // A directory at the file's path makes the read fail with READ_FAILED.
    root.mkdir(kOverDir + "/dir.cfg");
    root.write(kOverDir + "/dir.cfg/inside", "kept");
    const std::string memText = R"({"init_job_map":{"sysv":["old"]}})";
    root.write(kOverDir + "/mem.cfg", memText);
    // A top-level array: the load removes the file and logs it, as the "array" case's messages
    // show.
    root.write(kOverDir + "/array.cfg", "[1]");
    // The runtime directory is mounted read-only, so the CUSTOM write cannot create its temporary
    // file.
    root.tmpfs("/run/kovaservice/service", "ro");
    auto r = root.run([&]() -> int {
        // The bind is made inside run(), within the private root; errno is printed if it fails.
        EXPECT_TRUE(bindUnreadable(kOverDir + "/mem.cfg")) << strerror(errno);
        QLIBCList *list = listOf({"x"});
        struct Case {
            const char *service;
            int type;
            int32_t code;
            std::vector<std::string> messages;
        } cases[] = {
            {"dir", SERVICECFG_INFO_VOLUME, QLIBC_ERR_READ_FAILED, {"Failed to get json object for set service config info"}},
            {"mem", SERVICECFG_INFO_SYSV, QLIBC_ERR_READ_FAILED, {"Failed to get json object for set service config info"}},
            // Not an object: the load removes it, and nothing is written.
            {"array", SERVICECFG_INFO_SHARE, kSentinel,
             {"Incorrect object format on service [array] type [1] config, remove file "
              "[/usr/kova/etc/kovaservice.override/array.cfg]",
              "Failed to get json object for set service config info"}},
            // The runtime directory is read-only: no temporary file.
            {"ro", SERVICECFG_INFO_CUSTOM, QLIBC_ERR_OPEN_FAILED, {}},
            {"svc", 3, QLIBC_ERR_BAD_PARAMETERS, {}},
            {"svc", 0, QLIBC_ERR_BAD_PARAMETERS, {}},
            {"svc", 512, QLIBC_ERR_BAD_PARAMETERS, {}},
            {"svc", -1, QLIBC_ERR_BAD_PARAMETERS, {}},
            {nullptr, SERVICECFG_INFO_CUSTOM, QLIBC_ERR_BAD_PARAMETERS, {}},
            {"x/svc", SERVICECFG_INFO_VOLUME, QLIBC_ERR_BAD_PARAMETERS,
             {badArg("((void *)0) == strchr(szServ, '/')"), "Fail to get config for service [x/svc]",
              "Failed to get json object for set service config info"}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.service ? c.service : "(null)");
            // A fresh capture per case, so each case's messages are compared alone.
            hvxtest::SyslogCapture log;
            QLIBCErrSet(kSentinel, "", 0);
            // One list serves every case; none of them writes it anywhere.
            EXPECT_EQ(KOVAServiceCfgConfigInfoSet(c.service, static_cast<SERVICECFG_INFO_TYPE>(c.type), list), -1);
            EXPECT_EQ(QLIBCErrGet(), c.code);
            EXPECT_EQ(log.messages(), c.messages);
        }
        QLIBCListFree(list);
        // Unmounted so the listing and the host-side read below see the real file.
        EXPECT_EQ(umount((kOverDir + "/mem.cfg").c_str()), 0);
        // Nothing was made beside them.
        EXPECT_EQ(hvxtest::listDir(kOverDir), (std::vector<std::string>{"dir.cfg", "mem.cfg"}));
        EXPECT_EQ(hvxtest::listDir(kOverDir + "/dir.cfg"), std::vector<std::string>{"inside"});
        // Nothing was created in the read-only runtime directory.
        EXPECT_EQ(hvxtest::listDir(kRunDir), std::vector<std::string>{});
        EXPECT_TRUE(hvxtest::noLeaks());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(root.read(kOverDir + "/dir.cfg/inside"), "kept");
    // The bound file's content, checked on the host, is unchanged.
    EXPECT_EQ(root.read(kOverDir + "/mem.cfg"), memText);
}

TEST(ServiceEnum, NamesOfTheValidServices)
{
    hvxtest::PrivateRoot root;
    root.write(kMainDir + "/abc.cfg", mainWith(""));
    // ".cfg" lists as the empty name, and "a.b.cfg" as "a.b": only the ending ".cfg" is cut. Names
    // such as "abc.cfg.bak" are not listed.
    root.write(kMainDir + "/.cfg", mainWith(""));
    root.write(kMainDir + "/a.b.cfg", mainWith(""));
    // Fails validation. It is moved to the "error" directory and not listed.
    root.write(kMainDir + "/bad.cfg", R"({"auto_start":"yes"})");
    root.write(kMainDir + "/abc.cfg.bak", mainWith(""));
    auto r = root.run([&]() -> int {
        // Names are appended after the caller's "earlier", which stays first.
        QLIBCList *list = listOf({"earlier"});
        EXPECT_EQ(KOVAServiceEnum(&list), 0);
        std::vector<std::string> got = itemsOf(list);
        QLIBCListFree(list);
        // Without this guard, got[0] on an empty vector would be out of range; returning 1 fails
        // the run instead.
        if (got.empty()) return 1;
        EXPECT_EQ(got[0], "earlier");
        // Directory order is not fixed, so everything but the first item is sorted before
        // comparing.
        std::sort(got.begin() + 1, got.end());
        EXPECT_EQ(got, (std::vector<std::string>{"earlier", "", "a.b", "abc"}));
        EXPECT_TRUE(hvxtest::exists(kMainDir + "/error/bad.cfg"));

        QLIBCErrSet(0, "", 0);
        EXPECT_EQ(KOVAServiceEnum(nullptr), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);

        // Both failures below, a list that cannot grow and a missing directory, must leave the
        // list empty.
        list = listOf({});
        FullList full(list);
        EXPECT_EQ(KOVAServiceEnum(&list), -1);
        full.undo();
        EXPECT_EQ(list->nItem, 0);

        // Moving the main directory away makes the enumeration fail with -1.
        EXPECT_EQ(rename(kMainDir.c_str(), "/moved"), 0);
        EXPECT_EQ(KOVAServiceEnum(&list), -1);
        EXPECT_EQ(list->nItem, 0);
        QLIBCListFree(list);
        EXPECT_TRUE(hvxtest::noLeaks());
        return 0;
    });
    EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
