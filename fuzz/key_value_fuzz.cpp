// The key=value reader, writer and line matchers on a file shaped by the
// input: options byte, key line, value line, then the file itself.
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "qlibc_err.h"
#include "qlibc_file.h"
#include "qlibc_list.h"
#include "qlibc_str.h"

namespace {

const char *const kFile = "/tmp/kv/file.conf";

std::string Trimmed(const std::string &text)
{
    std::string copy = text;
    if (QLIBCStrTrimSpace(copy.data(), nullptr) < 0) return std::string();
    return std::string(copy.c_str());
}

// Each line's key as the readers see it, for the keys a rewrite must leave alone.
std::vector<std::string> KeysOf(std::string_view file)
{
    std::set<std::string> seen;
    std::vector<std::string> keys;
    while (!file.empty() && keys.size() < 8) {
        size_t end = file.find('\n');
        std::string line = hvxfuzz::CString(file.substr(0, end));
        file.remove_prefix(end == std::string_view::npos ? file.size() : end + 1);
        size_t eq = line.find('=');
        std::string key = Trimmed(line.substr(0, eq));
        if (!key.empty() && key.find('=') == std::string::npos && seen.insert(key).second) keys.push_back(key);
    }
    return keys;
}

// Larger than any input the fuzzer makes, so a value never fails for size.
constexpr int32_t kBuf = 1 << 16;

struct Read {
    int32_t result;
    std::string value;
};

Read Get(const std::string &key, int32_t flags)
{
    std::vector<char> buf(kBuf, '\x7f');
    int32_t r = QLIBCFileGetKeyValue(kFile, key.c_str(), buf.data(), static_cast<int32_t>(buf.size()), flags);
    return {r, r > 0 ? std::string(buf.data()) : std::string()};
}

void CheckRead(const std::string &key, int32_t flags, size_t fileSize)
{
    int32_t length = QLIBCFileGetKeyValue(kFile, key.c_str(), nullptr, 0, flags);
    FUZZ_CHECK(length >= -1, "length query gave %d", length);
    if (length < 0) {
        // Only a value too long for the buffer below may fail here.
        FUZZ_CHECK(QLIBCErrGet() == QLIBC_ERR_BUFFER_TOO_SMALL, "length query failed with 0x%04X",
                   static_cast<unsigned>(QLIBCErrGet()));
        return;
    }
    Read r = Get(key, flags);
    if (length > kBuf) {
        FUZZ_CHECK(r.result == -1, "a %d-byte value fit %d bytes", length, kBuf);
        return;
    }
    FUZZ_CHECK(r.result == length, "length query %d, read %d", length, r.result);
    if (length == 0) return;
    FUZZ_CHECK(r.value.size() + 1 == static_cast<size_t>(length), "value of %zu bytes for result %d", r.value.size(),
               length);
    FUZZ_CHECK(r.value.find('\n') == std::string::npos, "value holds a line feed");
    FUZZ_CHECK(r.value.size() < fileSize, "value longer than the file");
    // One byte short must refuse and leave no cut value behind.
    std::vector<char> tight(static_cast<size_t>(length - 1) + 1, 'x');
    int32_t cut = QLIBCFileGetKeyValue(kFile, key.c_str(), tight.data(), length - 1, flags);
    FUZZ_CHECK(cut == -1 && QLIBCErrGet() == QLIBC_ERR_BUFFER_TOO_SMALL, "a buffer one byte short gave %d", cut);
    if (!(flags & QLIBC_FILE_KEY_LAST_MATCH) && length <= 512) {
        FUZZ_CHECK(QLIBCFileCheckKeyValue(kFile, key.c_str(), r.value.c_str()) == 1,
                   "the check disagrees with the value read");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hvxfuzz::EnterPrivateMounts();
    hvxfuzz::MakeDir("/tmp/kv");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hvxfuzz::Input in(data, size);
    uint8_t options = in.byte();
    std::string key = hvxfuzz::CString(in.line());
    std::string value = hvxfuzz::CString(in.line());
    std::string_view file = in.rest();
    hvxfuzz::WriteFile(kFile, file);

    int32_t lastMatch = (options & 1) ? QLIBC_FILE_KEY_LAST_MATCH : 0;
    CheckRead(key, lastMatch, file.size() + 1);

    // The line matchers on every line of the file, with the key as pattern.
    static const int32_t kMatchFlags[] = {0, QLIBC_FILE_MATCH_PREFIX, QLIBC_FILE_MATCH_SUFFIX,
                                          QLIBC_FILE_MATCH_NOCASE,
                                          QLIBC_FILE_MATCH_PREFIX | QLIBC_FILE_MATCH_NOCASE};
    int32_t matchFlags = kMatchFlags[(options >> 1) % 5];
    std::string_view lines = file;
    while (!lines.empty()) {
        size_t end = lines.find('\n');
        std::string line(lines.substr(0, end == std::string_view::npos ? lines.size() : end + 1));
        lines.remove_prefix(line.size());
        std::string c = hvxfuzz::CString(line);
        int m = QLIBCFileLineMatch(c.c_str(), key.c_str(), matchFlags);
        FUZZ_CHECK(m == 0 || m == 1, "line match gave %d", m);
        if ((matchFlags & QLIBC_FILE_MATCH_PREFIX) && m == 1 && !(matchFlags & QLIBC_FILE_MATCH_NOCASE))
            FUZZ_CHECK(QLIBCFileLineMatch(c.c_str(), key.c_str(), 0) == 1, "a prefix that is no substring");
        QLIBCFileLineIsSection(line.data(), static_cast<int32_t>(line.size()));
        std::string scratch = c;
        QLIBCFileLineKeyMatch(scratch.data(), key.c_str());
    }
    QLIBCList *list = QLIBCListAlloc(512);
    if (list) {
        int32_t n = QLIBCFileEnumSection(kFile, &list);
        FUZZ_CHECK(n == -1 || n == list->nItem, "section count %d for %d items", n, list->nItem);
        QLIBCListFree(list);
    }

    // A rewrite sets the key and leaves every other key as it read before.
    if (!(options & 0x80)) return 0;
    std::vector<std::string> others = KeysOf(file);
    std::vector<Read> before;
    for (const std::string &k : others) before.push_back(Get(k, 0));
    int set = QLIBCFileSetKeyValue(kFile, key.c_str(), value.c_str(), nullptr);
    bool valid = !key.empty() && key.find_first_of("=\n") == std::string::npos;
    FUZZ_CHECK(set == (valid ? 1 : -1), "rewrite of key [%s] gave %d", key.c_str(), set);
    if (set != 1) return 0;
    // A key the reader can find again: as it reads after trimming, no comment.
    if (Trimmed(key) == key && key[0] != '#' && key[0] != ';') {
        Read r = Get(key, 0);
        // No value at all reads as absent; blanks read as an empty value.
        std::string expect = Trimmed(value);
        FUZZ_CHECK(r.result == (value.empty() ? 0 : static_cast<int32_t>(expect.size() + 1)) && r.value == expect,
                   "set [%s] to [%s], read back %d [%s]", key.c_str(), value.c_str(), r.result, r.value.c_str());
    }
    for (size_t i = 0; i < others.size(); ++i) {
        if (others[i] == key || others[i][0] == '#' || others[i][0] == ';') continue;
        Read r = Get(others[i], 0);
        FUZZ_CHECK(r.result == before[i].result && r.value == before[i].value,
                   "rewrite of [%s] changed [%s] from %d [%s] to %d [%s]", key.c_str(), others[i].c_str(),
                   before[i].result, before[i].value.c_str(), r.result, r.value.c_str());
    }
    return 0;
}
