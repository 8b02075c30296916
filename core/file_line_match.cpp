/*
 * Tests a line against a pattern as a prefix, a suffix or a substring, chosen by flags. The test
 * can be made case-insensitive through upper-cased UTF-8 copies of both texts. Lines starting with
 * '#' or ';' never match.
 */
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "qlibc_file.h"
#include "qlibc_internal.h"
#include "qlibc_raii.h"
#include "qlibc_unicode.h"

namespace {

// Upper-cased copy sized from the length query, so a text that grows when
// upper-cased keeps all of itself.
bool upperCopy(const char *szSrc, qlibc::UniqueMalloc<char> &out)
{
    // The first call, with no buffer, returns the needed length; the second fills a buffer one
    // byte larger and must report the same length.
    int32_t len = QLIBCUnicodeUtf8StrUpper(szSrc, nullptr, 0);
    if (len < 0) return false;
    out.reset(static_cast<char *>(malloc(static_cast<size_t>(len) + 1)));
    if (!out) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return false;
    }
    return QLIBCUnicodeUtf8StrUpper(szSrc, out.get(), len + 1) == len;
}

}  // namespace

extern "C" int QLIBCFileLineMatch(const char *szLine, const char *szPattern, int32_t flags)
{
    if (!szLine || !szPattern || flags < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_PARAMETERS);
        return 0;
    }
    if (szLine[0] == '#' || szLine[0] == ';') return 0;
    qlibc::UniqueMalloc<char> upperLine, upperPattern;
    if (flags & QLIBC_FILE_MATCH_NOCASE) {
        if (!upperCopy(szLine, upperLine) || !upperCopy(szPattern, upperPattern)) return 0;
        szLine = upperLine.get();
        szPattern = upperPattern.get();
    }
    std::string_view line(szLine), pattern(szPattern);
    // PREFIX wins when both PREFIX and SUFFIX are set.
    if (flags & QLIBC_FILE_MATCH_PREFIX) return line.starts_with(pattern) ? 1 : 0;
    if (flags & QLIBC_FILE_MATCH_SUFFIX) {
        // The suffix is tested before the last newline; for "abc.conf\n" and ".conf", end is 8 and
        // the text from 3 of length 5 matches.
        size_t end = line.rfind('\n');
        if (end == std::string_view::npos) end = line.size();
        // The check on end guards the unsigned subtraction.
        return end >= pattern.size() && line.substr(end - pattern.size(), pattern.size()) == pattern ? 1 : 0;
    }
    // An empty pattern is found in every non-comment line.
    return line.find(pattern) != std::string_view::npos ? 1 : 0;
}
