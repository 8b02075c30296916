/*
 * A fixed table giving, for each info type, its JSON key, the object the key sits under (null: top
 * level) and the config kind it is kept in.
 */
#include "kova_service.h"

namespace {

// The last entry, with a null name, only marks the end; callers must stop there.
constexpr SERVICECFG_INFO_ENTRY kInfoTable[] = {
    {SERVICECFG_INFO_VOLUME, "volume", "required_resource", SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_SHARE, "share", "required_resource", SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_CUSTOM, "custom", nullptr, SERVICECFG_KIND_RUNTIME},
    {SERVICECFG_INFO_UPSTART, "upstart", "init_job_map", SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_SYSV, "sysv", "init_job_map", SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_REQUIRED_SERVICE, "required_kovaservice", nullptr, SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_CONFLICT_SERVICE, "conflict_kovaservice", nullptr, SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICECFG_KIND_OVERRIDE},
    {SERVICECFG_INFO_REQUEST_SERVICE, "request_service", nullptr, SERVICECFG_KIND_OVERRIDE},
    {static_cast<SERVICECFG_INFO_TYPE>(0), nullptr, nullptr, SERVICECFG_KIND_MAIN},
};

}  // namespace

// The table has static storage, so callers must not free or change it.
extern "C" const SERVICECFG_INFO_ENTRY *KOVAServiceCfgInfoTableGet(void) { return kInfoTable; }
