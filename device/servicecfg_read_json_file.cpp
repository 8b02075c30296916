/*
 * Reads a whole regular file and parses it as JSON, reporting whether it was missing, not a
 * regular file, unreadable, or parsed. The second function fetches one member of a JSON object, or
 * null.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kova_servicecfg_internal.h"
#include "qlibc_raii.h"

namespace kova {

// The object is emptied first, so on any outcome but kParsed it stays null.
JsonFileRead servicecfgReadJsonFile(const char *szPath, JsonRef *pObj)
{
    pObj->reset();
    struct stat st;
    if (stat(szPath, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? JsonFileRead::kMissing : JsonFileRead::kFailed;
    // A directory or a device in its place is no file to read, and a fifo
    // would block.
    if (!S_ISREG(st.st_mode)) return JsonFileRead::kNotRegular;
    // If the file was swapped for a fifo after stat, O_NONBLOCK keeps open from waiting for a
    // writer.
    qlibc::UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return errno == ENOENT ? JsonFileRead::kMissing : JsonFileRead::kFailed;
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return JsonFileRead::kFailed;
        if (n == 0) break;
        // json-c's tokener takes an int length.
        if (text.size() + static_cast<size_t>(n) > INT32_MAX) return JsonFileRead::kFailed;
        text.append(chunk, static_cast<size_t>(n));
    }
    json_tokener *tok = json_tokener_new();
    if (!tok) return JsonFileRead::kFailed;
    // kParsed can come with a null object, for example when the text is empty or is not JSON, so
    // callers must check the object too.
    pObj->reset(json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size())));
    json_tokener_free(tok);
    return JsonFileRead::kParsed;
}

json_object *servicecfgMember(json_object *pObj, const char *szKey)
{
    json_object *value = nullptr;
    // Null when pObj is no object or lacks the key.
    if (!json_object_is_type(pObj, json_type_object) || !json_object_object_get_ex(pObj, szKey, &value)) return nullptr;
    return value;
}

}  // namespace kova
