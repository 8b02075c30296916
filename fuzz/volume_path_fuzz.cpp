// Volume path parsing and the root of a path's volume, share or snapshot.
// Input: the path.
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "kova_volume.h"

namespace {

bool OneKnownType(int32_t type)
{
    return type == VOLUME_TYPE_INTERNAL || type == VOLUME_TYPE_VOLUMEX || type == VOLUME_TYPE_USB ||
           type == VOLUME_TYPE_SATA || type == VOLUME_TYPE_GLUSTER;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hvxfuzz::Input in(data, size);
    std::string path = hvxfuzz::CString(in.rest());

    VOLUME_PATH_INFO info = {-7, -7};
    int parsed = KOVAVolumePathParse(path.c_str(), &info);
    FUZZ_CHECK(parsed == 0 || parsed == 1, "parse gave %d", parsed);
    if (parsed == 1) {
        FUZZ_CHECK(path.starts_with("/volume"), "[%s] parsed as a volume", path.c_str());
        FUZZ_CHECK(OneKnownType(info.type) && info.number >= 0, "[%s] gave type %d number %d", path.c_str(), info.type,
                   info.number);
    } else {
        FUZZ_CHECK(info.number == -7 && info.type == -7, "a refused path changed the record");
    }

    VOLUME_ROOT_INFO root;
    memset(&root, 0x5a, sizeof root);
    root.type = -7;
    int got = KOVAVolumePathRootGet(path.c_str(), &root);
    FUZZ_CHECK(got == 0 || got == -1, "root gave %d", got);
    if (got == 0) {
        size_t len = strnlen(root.szRoot, sizeof root.szRoot);
        FUZZ_CHECK(len < sizeof root.szRoot, "root not terminated");
        std::string r(root.szRoot, len);
        FUZZ_CHECK(r.starts_with("/volume") && OneKnownType(root.type), "[%s] gave root [%s] type %d", path.c_str(),
                   r.c_str(), root.type);
        // The root names the path or a directory above it.
        FUZZ_CHECK(path.size() >= r.size(), "[%s] has root [%s] longer than itself", path.c_str(), r.c_str());
        // A path inside an internal volume ("/volume", digits, then "/" or
        // the end) is a volume path of that number. After the digits the
        // patterns look at nothing, so "/volume1.x" has a root but is none.
        size_t digitsEnd = path.find_first_not_of("0123456789", 7);
        bool inVolume = digitsEnd == std::string::npos || path[digitsEnd] == '/';
        if (root.type == VOLUME_TYPE_INTERNAL && r.find(".snap_") == std::string::npos && inVolume) {
            VOLUME_PATH_INFO v = {-1, -1};
            FUZZ_CHECK(KOVAVolumePathParse(path.c_str(), &v) == 1 && v.type == VOLUME_TYPE_INTERNAL &&
                           r == "/volume" + std::to_string(v.number),
                       "[%s] lies in [%s] but parses as type %d number %d", path.c_str(), r.c_str(), v.type,
                       v.number);
        }
    } else {
        FUZZ_CHECK(root.type == -7, "a refused path changed the record");
    }
    return 0;
}
