/*
 * Checks a service config file against a fixed table of rules. The file must be readable, a
 * regular file, and parse as JSON. Each rule then checks one key, in table order, for presence,
 * JSON type, and, for arrays, at least one element. A file that cannot be read records a read
 * error, while one read but broken records QLIBC_ERR_BAD_JSON, so callers can tell the two apart.
 */
#include <errno.h>
#include <unistd.h>

#include "kova_internal.h"
#include "kova_servicecfg.h"
#include "kova_servicecfg_internal.h"
#include "qlibc_err.h"

namespace {

// One rule: a key, the object it must sit in, the type it must have, and whether it may be absent.
struct Rule {
    const char *szKey;
    const char *szParent;  // null: a top-level member
    json_type type;
    // Nonzero lets the key, or its parent, be absent; when present, its type is still checked.
    int32_t optional;
};

// Checked in this order; the first broken rule ends the check.
constexpr Rule kRules[] = {
    {"service_name", nullptr, json_type_string, 1},
    {"user_controllable", nullptr, json_type_string, 1},
    {"support_one_click_enable", nullptr, json_type_string, 1},
    {"auto_start", nullptr, json_type_string, 0},
    {"volume", "required_resource", json_type_array, 1},
    {"share", "required_resource", json_type_array, 1},
    {"custom", "required_resource", json_type_array, 1},
    {"init_job_map", nullptr, json_type_object, 0},
    {"upstart", "init_job_map", json_type_array, 0},
    {"sysv", "init_job_map", json_type_array, 1},
    {"required_kovaservice", nullptr, json_type_array, 1},
    {"conflict_kovaservice", nullptr, json_type_array, 1},
    {"firewall_section_map", nullptr, json_type_array, 1},
    {"status_hook", nullptr, json_type_string, 1},
    {"start_hook", nullptr, json_type_string, 1},
    {"stop_hook", nullptr, json_type_string, 1},
    {"restart_hook", nullptr, json_type_string, 1},
    {"reload_hook", nullptr, json_type_string, 1},
    {"display_name", nullptr, json_type_string, 1},
    {"skip_bootup_check", nullptr, json_type_string, 1},
    {"request_service", nullptr, json_type_array, 1},
    {"set_start_on_bootup", nullptr, json_type_string, 1},
    {"set_stop_on_bootup", nullptr, json_type_string, 1},
    {nullptr, nullptr, json_type_null, 0},
};

// Logs why the value breaks a rule; true when all hold.
bool followsRules(json_object *pRoot)
{
    // The table ends at the entry with a null key.
    for (const Rule *rule = kRules; rule->szKey; ++rule) {
        // The parent is looked up in the root afresh for each rule.
        json_object *container = rule->szParent ? kova::servicecfgMember(pRoot, rule->szParent) : pRoot;
        // Top-level rules use the root itself, which is never null here, so only a missing parent
        // lands in this branch.
        if (!container) {
            // With no "required_resource", the volume, share and custom rules are all skipped.
            if (rule->optional) continue;
            KOVA_LOG(LOG_ERR, "%s:%d required object [%s] is not exist", rule->szParent);
            return false;
        }
        // A root that is an array fails on the first rule, logged as "(root)".
        if (!json_object_is_type(container, json_type_object)) {
            // A top level that is no object has no key to name.
            KOVA_LOG(LOG_ERR, "%s:%d [%s] is not a json type object", rule->szParent ? rule->szParent : "(root)");
            return false;
        }
        json_object *value = kova::servicecfgMember(container, rule->szKey);
        if (!value) {
            if (rule->optional) continue;
            KOVA_LOG(LOG_ERR, "%s:%d required key [%s] not exist", rule->szKey);
            return false;
        }
        if (!json_object_is_type(value, rule->type)) {
            KOVA_LOG(LOG_ERR, "%s:%d [%s] json type is not correct", rule->szKey);
            return false;
        }
        // An empty array fails even for an optional key: "volume": [] is refused, while leaving
        // "volume" out passes.
        if (rule->type == json_type_array && json_object_array_length(value) == 0) {
            KOVA_LOG(LOG_ERR, "%s:%d [%s] json array is empty", rule->szKey);
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns 0 only when every rule holds.
extern "C" int KOVAServiceCfgValidate(const char *szPath)
{
    if (!szPath) {
        KOVA_LOG(LOG_ERR, "%s:%d Bad Parameters.");
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    // access checks read permission against the real user and group IDs.
    if (access(szPath, R_OK) != 0) {
        // A missing file is told apart from other access failures.
        KOVA_ERR_RECORD(errno == ENOENT ? QLIBC_ERR_FILE_NOT_FOUND : QLIBC_ERR_EXTERNAL_FAILED);
        return -1;
    }
    kova::JsonRef root;
    switch (kova::servicecfgReadJsonFile(szPath, &root)) {
    case kova::JsonFileRead::kParsed: break;
    case kova::JsonFileRead::kMissing: KOVA_ERR_RECORD(QLIBC_ERR_FILE_NOT_FOUND); return -1;
    // Not read whole: nothing is known of its text, so it is not judged.
    case kova::JsonFileRead::kNotRegular:
    case kova::JsonFileRead::kFailed: KOVA_ERR_RECORD(QLIBC_ERR_READ_FAILED); return -1;
    }
    // A file that was read whole but is empty or not JSON ends up here.
    if (!root) {
        KOVA_LOG(LOG_ERR, "%s:%d [%s] is not a json format file.", szPath);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_JSON);
        return -1;
    }
    // The rule check logs which rule failed; this adds the file path.
    if (!followsRules(root.get())) {
        KOVA_LOG(LOG_ERR, "%s:%d [%s] CheckFromat failed", szPath);
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_JSON);
        return -1;
    }
    return 0;
}
