// The service configuration files: validation, the three layers and their
// merged view, string members, member lists and the rewrite of one list.
// Input: options byte, then the main, override and runtime files of one
// service and the lines of a list, separated by lines of "%%".
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "kova_service.h"
#include "kova_servicecfg.h"
#include "qlibc_err.h"
#include "qlibc_list.h"

namespace {

// The input's first part goes here on every run; the validation and enumeration checks both look
// at this path.
const char *const kMain = "/usr/kova/etc/kovaservice.d/svc.cfg";
// The override and runtime files are written only when option bit 0 or 1 is set, and unlinked
// otherwise so that an earlier input's layer does not carry over.
const char *const kOverride = "/usr/kova/etc/kovaservice.override/svc.cfg";
const char *const kRuntime = "/run/kovaservice/service/svc.cfg";

// Ref holds one json-c reference and drops it with json_object_put when it goes out of scope.
struct Put {
    void operator()(json_object *p) const { json_object_put(p); }
};
using Ref = std::unique_ptr<json_object, Put>;

std::string_view Part(std::string_view &rest)
{
    size_t end = rest.find("\n%%\n");
    std::string_view part = rest.substr(0, end);
    // The four bytes of the separator are dropped. Without a separator the whole rest is the part
    // and rest is emptied, so later parts are empty: "a\n%%\nb" gives "a", then "b", then "".
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 4);
    return part;
}

json_object *Member(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    // A missing obj or one that is not an object gives nullptr, as does a member whose value is
    // JSON null, so a null member counts as absent.
    if (!json_object_is_type(obj, json_type_object) || !json_object_object_get_ex(obj, key, &v)) return nullptr;
    return json_object_is_type(v, json_type_null) ? nullptr : v;
}

// The distinct strings of an array member, in order: what a list read gives.
std::vector<std::string> StringsOf(json_object *container, const char *key)
{
    std::vector<std::string> out;
    json_object *array = Member(container, key);
    // A missing or non-array member gives an empty list.
    if (!json_object_is_type(array, json_type_array)) return out;
    for (size_t i = 0; i < json_object_array_length(array); ++i) {
        json_object *e = json_object_array_get_idx(array, i);
        if (!json_object_is_type(e, json_type_string)) continue;
        std::string s = json_object_get_string(e);
        bool seen = false;
        // Later duplicates and non-strings are dropped: ["a",1,"b","a"] gives a, b.
        for (const std::string &o : out) seen = seen || o == s;
        if (!seen) out.push_back(s);
    }
    return out;
}

std::vector<std::string> ListItems(const QLIBCList *l)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < l->nItem; ++i) out.push_back(QLIBCListGet(l, i));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hvxfuzz::EnterPrivateMounts();
    hvxfuzz::OverlayUsr();
    hvxfuzz::MountTmpfs("/run");
    for (const char *d : {"/usr/kova", "/usr/kova/etc", "/usr/kova/etc/kovaservice.d",
                          "/usr/kova/etc/kovaservice.override", "/run/kovaservice", "/run/kovaservice/service"})
        hvxfuzz::MakeDir(d);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hvxfuzz::Input in(data, size);
    uint8_t options = in.byte();
    std::string_view rest = in.rest();
    std::string_view mainText = Part(rest), overText = Part(rest), runText = Part(rest), listText = Part(rest);

    // The error directory is cleared so that a file moved aside by an earlier run's enumeration
    // does not remain.
    hvxfuzz::RemoveTree("/usr/kova/etc/kovaservice.d/error");
    hvxfuzz::WriteFile(kMain, mainText);
    if (options & 1) hvxfuzz::WriteFile(kOverride, overText); else unlink(kOverride);
    if (options & 2) hvxfuzz::WriteFile(kRuntime, runText); else unlink(kRuntime);
    // Counted after the writes, so only descriptors opened by the library calls below are compared
    // at the end.
    int fds = hvxfuzz::OpenFdCount();

    int valid = KOVAServiceCfgValidate(kMain);
    FUZZ_CHECK(valid == 0 || (valid == -1 && QLIBCErrGet() == QLIBC_ERR_BAD_JSON), "validation gave %d, 0x%04X", valid,
               static_cast<unsigned>(QLIBCErrGet()));

    Ref mainObj(KOVAServiceCfgRootObjectGet("svc", SERVICECFG_KIND_MAIN));
    // The main object must be read exactly when validation passed.
    FUZZ_CHECK((mainObj != nullptr) == (valid == 0), "main object %s for a file that %s validation",
               mainObj ? "read" : "refused", valid == 0 ? "passes" : "fails");
    Ref overObj(KOVAServiceCfgRootObjectGet("svc", SERVICECFG_KIND_OVERRIDE));
    Ref runObj(KOVAServiceCfgRootObjectGet("svc", SERVICECFG_KIND_RUNTIME));
    for (json_object *layer : {overObj.get(), runObj.get()})
        FUZZ_CHECK(!layer || json_object_is_type(layer, json_type_object), "a layer that is no object");

    // The merged view: main, then each layer's members put over it.
    Ref merged(KOVAServiceCfgRootObjectGetMerged("svc"));
    // The merged view exists exactly when the main object does.
    FUZZ_CHECK((merged != nullptr) == (mainObj != nullptr), "merged view %s", merged ? "without main" : "missing");
    if (merged) {
        Ref expect(json_object_new_object());
        for (json_object *layer : {mainObj.get(), overObj.get(), runObj.get()}) {
            if (!layer) continue;
            // Later layers replace members whole. Main {"a":1,"b":2} with runtime {"b":3} gives
            // {"a":1,"b":3}. json_object_get adds the reference that expect now holds.
            json_object_object_foreach(layer, key, value) json_object_object_add(expect.get(), key, json_object_get(value));
        }
        FUZZ_CHECK(json_object_equal(expect.get(), merged.get()), "merged view [%s], layers give [%s]",
                   json_object_to_json_string(merged.get()), json_object_to_json_string(expect.get()));

        // This ranges from 1 to 64, and the buffer gets eight guard bytes of 0x7f beyond it.
        int cb = 1 + options / 4;
        json_object_object_foreach(merged.get(), key, value)
        {
            std::vector<char> buf(static_cast<size_t>(cb) + 8, '\x7f');
            int r = KOVAServiceCfgStringValueGet("svc", key, buf.data(), cb);
            if (json_object_is_type(value, json_type_null)) {
                FUZZ_CHECK(r == 0, "a null member [%s] gave %d", key, r);
            } else if (json_object_is_type(value, json_type_string)) {
                // A string is cut to cb - 1 characters: with cb 3, "hello" reads as "he".
                std::string s = std::string(json_object_get_string(value)).substr(0, static_cast<size_t>(cb - 1));
                FUZZ_CHECK(r == 1 && s == buf.data(), "string [%s] read as %d [%s]", key, r, buf.data());
            } else {
                FUZZ_CHECK(r == -1, "member [%s] of type %d read as a string", key, json_object_get_type(value));
            }
            // The guard byte just past cb must stay untouched.
            FUZZ_CHECK(buf[static_cast<size_t>(cb)] == '\x7f', "string read wrote past %d bytes", cb);
        }
        // The table ends at a row whose type is 0.
        for (const SERVICECFG_INFO_ENTRY *row = KOVAServiceCfgInfoTableGet(); row->type; ++row) {
            QLIBCList *list = QLIBCListAlloc(512);
            FUZZ_CHECK(list, "no list");
            int r = KOVAServiceCfgConfigInfoGet("svc", row->type, &list);
            // A missing parent gives a null container, and StringsOf then expects an empty list
            // with a return of 0.
            json_object *container = row->szParent ? Member(merged.get(), row->szParent) : merged.get();
            if (container && !json_object_is_type(container, json_type_object)) {
                FUZZ_CHECK(r == -1, "list [%s] read from a parent that is no object", row->szKey);
            } else {
                FUZZ_CHECK(r == 0 && ListItems(list) == StringsOf(container, row->szKey), "list [%s] read wrong",
                           row->szKey);
            }
            QLIBCListFree(list);
        }
        // The results of these calls are not checked; they only run on the merged configuration.
        SERVICE_RUNKEY runKey = static_cast<SERVICE_RUNKEY>(0);
        KOVAServiceCfgRunKeyGet("svc", &runKey);
        KOVAServiceIsEnabled("svc");
        KOVAServiceIsPackage("svc");
    }

    // A list rewrite leaves that list, as given, in the row's own file.
    const SERVICECFG_INFO_ENTRY *rows = KOVAServiceCfgInfoTableGet();
    size_t nRows = 0;
    while (rows[nRows].type) ++nRows;
    // Option bits from 2 upward choose the row that is rewritten.
    const SERVICECFG_INFO_ENTRY &row = rows[(options >> 2) % nRows];
    QLIBCList *list = QLIBCListAlloc(512);
    std::vector<std::string> items;
    // At most 16 lines are taken. A final line without a line feed still counts, and a trailing
    // line feed ends the loop without an empty item, so "a\nb\n" gives a, b.
    while (!listText.empty() && items.size() < 16) {
        size_t end = listText.find('\n');
        items.push_back(hvxfuzz::CString(listText.substr(0, end)));
        listText.remove_prefix(end == std::string_view::npos ? listText.size() : end + 1);
    }
    for (const std::string &item : items) QLIBCListAppend(&list, item.c_str());
    // The file is read before the rewrite from the row's own layer, since a successful set
    // requires that file to have been readable.
    Ref before(KOVAServiceCfgRootObjectGet("svc", row.kind));
    int set = KOVAServiceCfgConfigInfoSet("svc", row.type, list);
    FUZZ_CHECK(set == -1 || before, "a list written into a file that cannot be read");
    if (set == 0) {
        Ref after(KOVAServiceCfgRootObjectGet("svc", row.kind));
        FUZZ_CHECK(after != nullptr, "the rewritten file cannot be read back");
        json_object *container = row.szParent ? Member(after.get(), row.szParent) : after.get();
        json_object *array = Member(container, row.szKey);
        // An empty list must remove the member. Otherwise the array holds the items exactly and in
        // order, duplicates included, unlike the deduplicated read.
        if (items.empty()) {
            FUZZ_CHECK(array == nullptr, "an empty list left [%s] in place", row.szKey);
        } else {
            FUZZ_CHECK(json_object_is_type(array, json_type_array) && json_object_array_length(array) == items.size(),
                       "list [%s] written with another length", row.szKey);
            for (size_t i = 0; i < items.size(); ++i)
                FUZZ_CHECK(items[i] == json_object_get_string(json_object_array_get_idx(array, i)), "item %zu differs",
                           i);
        }
    }
    QLIBCListFree(list);

    // Enumeration keeps the valid main file and moves a broken one aside.
    struct stat st;
    bool mainThere = stat(kMain, &st) == 0;
    // Validity is judged after the rewrite, which may have changed the main file.
    bool validNow = mainThere && KOVAServiceCfgValidate(kMain) == 0;
    QLIBCList *found = QLIBCListAlloc(512);
    int e = KOVAServiceCfgEnum(&found);
    if (e == 0) {
        bool listed = false;
        for (const std::string &p : ListItems(found)) listed = listed || p == kMain;
        // Enumeration lists the main file exactly when it is valid. If the file was present, it
        // stays in place exactly when it is valid.
        FUZZ_CHECK(listed == validNow, "main file %s", listed ? "listed though invalid" : "valid but not listed");
        if (mainThere)
            FUZZ_CHECK((stat(kMain, &st) == 0) == validNow, "main file %s", validNow ? "moved though valid" : "left though invalid");
    }
    QLIBCListFree(found);
    FUZZ_CHECK(hvxfuzz::OpenFdCount() == fds, "%d descriptors left open", hvxfuzz::OpenFdCount() - fds);
    return 0;
}
