#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "kova_internal.h"
#include "qlibc_number.h"
#include "kova_volume.h"

namespace {

// A volume or share number at the start of text: decimal digits only (no
// sign, no blanks). Returns the digits taken (0 when there are none; the
// value is then 0), or -1 when the value does not fit a signed 32-bit int.
int readNumber(std::string_view text, int32_t *pValue)
{
    qlibc::Number n = qlibc::ParseNumber(text, {.wholeField = false, .max = INT32_MAX});
    if (n.end == qlibc::NumberEnd::TooLarge) return -1;
    *pValue = static_cast<int32_t>(n.magnitude);
    return static_cast<int>(n.used);
}

struct Prefix {
    std::string_view text;
    int32_t type;
    bool digitsOnly;
};

// Longer prefixes first: "/volume" would take all of them.
constexpr Prefix kPrefixes[] = {
    {"/volumeX", VOLUME_TYPE_VOLUMEX, true},
    {"/volumeUSB", VOLUME_TYPE_USB, false},
    {"/volumeSATA", VOLUME_TYPE_SATA, false},
    {"/volumeGluster", VOLUME_TYPE_GLUSTER, false},
    {"/volume", VOLUME_TYPE_INTERNAL, true},
};

}  // namespace

extern "C" int KOVAVolumePathParse(const char *szPath, VOLUME_PATH_INFO *pInfo)
{
    if (!szPath || !pInfo) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string_view path(szPath);
    for (const Prefix &prefix : kPrefixes) {
        if (!path.starts_with(prefix.text)) continue;
        std::string_view rest = path.substr(prefix.text.size());
        int32_t number = 0;
        int digits = readNumber(rest, &number);
        if (digits < 0) break;
        size_t end = static_cast<size_t>(digits);
        if (prefix.digitsOnly && end != rest.size() && rest[end] != '/') break;
        pInfo->number = number;
        pInfo->type = prefix.type;
        return 1;
    }
    KOVA_LOG(LOG_DEBUG, "%s:%d NOT supported volume path: %s", szPath);
    return 0;
}

namespace {

constexpr size_t kShareMax = 4096;

// What one pattern read: the numbers in order and the share name.
struct Scanned {
    int32_t num[3] = {0, 0, 0};
    int nNum = 0;
    std::string_view share;
};

// Reads path against a pattern made of literal characters, "%d" (a number as
// readNumber takes it), "%[^/]" (a share name: one or more characters up to
// the next '/') and a final "%*s" (nothing needed). Like sscanf, it returns
// how many conversions succeeded before the first mismatch; the caller
// decides from that count whether the pattern matched.
int scanPattern(std::string_view path, std::string_view pattern, Scanned &out)
{
    int count = 0;
    size_t at = 0;
    while (!pattern.empty()) {
        std::string_view rest = path.substr(at);
        if (pattern.starts_with("%d")) {
            int n = readNumber(rest, &out.num[out.nNum]);
            if (n <= 0) break;
            ++out.nNum;
            at += static_cast<size_t>(n);
            pattern.remove_prefix(2);
        } else if (pattern.starts_with("%[^/]")) {
            size_t n = rest.find('/');
            if (n == std::string_view::npos) n = rest.size();
            if (n == 0) break;
            // The share buffer holds 4095 characters, as the width limit would.
            if (n >= kShareMax) n = kShareMax - 1;
            out.share = rest.substr(0, n);
            at += n;
            pattern.remove_prefix(5);
        } else if (pattern.starts_with("%*s")) {
            break;
        } else {
            if (rest.empty() || rest[0] != pattern[0]) break;
            ++at;
            pattern.remove_prefix(1);
            continue;
        }
        ++count;
    }
    return count;
}

struct RootPattern {
    const char *pattern;
    int count;
    int32_t type;
    bool (*accept)(std::string_view path, const Scanned &s);
    // Writes the root; returns snprintf's count.
    int (*format)(char *buf, size_t cb, const Scanned &s);
};

constexpr RootPattern kRootPatterns[] = {
    {"/volume%d.snap_%d/%*s", 2, VOLUME_TYPE_INTERNAL, nullptr,
     [](char *buf, size_t cb, const Scanned &s) {
         return snprintf(buf, cb, "%s%d.snap_%d", "/volume", s.num[0], s.num[1]);
     }},
    {"/volume%d/%*s", 1, VOLUME_TYPE_INTERNAL, nullptr,
     [](char *buf, size_t cb, const Scanned &s) {
         return snprintf(buf, cb, "%s%d", "/volume", s.num[0]);
     }},
    {"/volumeGluster%d/%*s", 1, VOLUME_TYPE_GLUSTER, nullptr,
     [](char *buf, size_t cb, const Scanned &s) {
         return snprintf(buf, cb, "%s%d", "/volumeGluster", s.num[0]);
     }},
    {"/volumeX%d/%*s", 1, VOLUME_TYPE_VOLUMEX, nullptr,
     [](char *buf, size_t cb, const Scanned &s) {
         return snprintf(buf, cb, "%s%d", "/volumeX", s.num[0]);
     }},
    {"/volumeUSB%d/usbshare%d-%d/%*s", 3, VOLUME_TYPE_USB, nullptr,
     [](char *buf, size_t cb, const Scanned &s) {
         return snprintf(buf, cb, "%s%d/%s%d-%d", "/volumeUSB", s.num[0], "usbshare", s.num[1],
                         s.num[2]);
     }},
    {"/volumeUSB%d/%[^/]*/%*s", 2, VOLUME_TYPE_USB,
     [](std::string_view, const Scanned &s) { return s.share.starts_with("usbshare"); },
     [](char *buf, size_t cb, const Scanned &s) {
         return snprintf(buf, cb, "%s%d/%.*s", "/volumeUSB", s.num[0],
                         static_cast<int>(s.share.size()), s.share.data());
     }},
    {"/volumeSATA%d/satashare%d-%d/%*s", 3, VOLUME_TYPE_SATA, nullptr,
     [](char *buf, size_t cb, const Scanned &s) {
         return snprintf(buf, cb, "%s%d/%s%d-%d", "/volumeSATA", s.num[0], "satashare", s.num[1],
                         s.num[2]);
     }},
    {"/volumeSATA%d/%[^/]*/%*s", 2, VOLUME_TYPE_SATA,
     [](std::string_view, const Scanned &s) { return s.share == "satashare"; },
     [](char *buf, size_t cb, const Scanned &s) {
         return snprintf(buf, cb, "%s%d/%s", "/volumeSATA", s.num[0], "satashare");
     }},
    {"/volumeSATA/satashare%d-%d/%*s", 2, VOLUME_TYPE_SATA,
     [](std::string_view path, const Scanned &) { return path.starts_with("/volumeSATA/satashare"); },
     [](char *buf, size_t cb, const Scanned &s) {
         return snprintf(buf, cb, "%s/%s%d-%d", "/volumeSATA", "satashare", s.num[0], s.num[1]);
     }},
    // No conversion: the prefix test alone decides.
    {"", 0, VOLUME_TYPE_SATA,
     [](std::string_view path, const Scanned &) { return path.starts_with("/volumeSATA/satashare"); },
     [](char *buf, size_t cb, const Scanned &) {
         return snprintf(buf, cb, "%s/%s", "/volumeSATA", "satashare");
     }},
};

}  // namespace

extern "C" int KOVAVolumePathRootGet(const char *szPath, VOLUME_ROOT_INFO *pInfo)
{
    if (!szPath || !pInfo) {
        KOVA_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return -1;
    }
    std::string_view path(szPath);
    for (const RootPattern &p : kRootPatterns) {
        Scanned s;
        if (scanPattern(path, p.pattern, s) != p.count) continue;
        if (p.accept && !p.accept(path, s)) continue;
        char root[VOLUME_ROOT_MAX];
        int n = p.format(root, sizeof root, s);
        // A cut root would name another directory.
        if (n < 0 || static_cast<size_t>(n) >= sizeof root) {
            KOVA_ERR_RECORD(QLIBC_ERR_BUFFER_TOO_SMALL);
            return -1;
        }
        memcpy(pInfo->szRoot, root, static_cast<size_t>(n) + 1);
        pInfo->type = p.type;
        return 0;
    }
    return -1;
}
