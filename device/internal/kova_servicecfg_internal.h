// Helpers shared by the service configuration sources; not part of the
// library's public surface.
#pragma once

#include <json-c/json.h>

#include <memory>

namespace kova {

struct JsonPut {
    void operator()(json_object *p) const { json_object_put(p); }
};
// Holds one reference and gives it back at scope end.
using JsonRef = std::unique_ptr<json_object, JsonPut>;

// Paths are built in buffers of this size.
constexpr int kServiceCfgPathMax = 4095;

enum class JsonFileRead {
    kParsed,    // read whole; *ppObj holds the value, or null when it is not JSON
    kMissing,     // nothing at the path
    kNotRegular,  // a directory, device or fifo stands there
    kFailed,      // a regular file that could not be read whole
};

// Reads and parses a whole file with json-c's tokener. A read error is told
// apart from text that is not JSON, which the file reader of json-c cannot.
JsonFileRead servicecfgReadJsonFile(const char *szPath, JsonRef *pObj);

// The value of a member, or null when it is absent or the JSON null (or
// pObj is no object).
json_object *servicecfgMember(json_object *pObj, const char *szKey);

}  // namespace kova

#include "kova_service.h"

namespace kova {

// The info table's row of that type, or null for a type of no row (a
// combination of bits among them).
const SERVICECFG_INFO_ENTRY *servicecfgInfoRow(SERVICECFG_INFO_TYPE type);

}  // namespace kova
