#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <optional>
#include <string_view>

#include "kova_disk.h"
#include "qlibc_number.h"
#include "qlibc_proc.h"

namespace {

struct PcloseStream {
    void operator()(FILE *fp) const { if (fp) QLIBCProcPclose(fp); }
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Reads the listing line word by word; only space and tab separate words.
class Words {
public:
    explicit Words(const char *szLine) : p_(szLine) {}

    void skipBlanks() { while (isBlank(*p_)) ++p_; }
    // The word at the cursor; it must end at a blank, so the line goes on.
    std::optional<std::string_view> word()
    {
        const char *start = p_;
        while (*p_ && !isBlank(*p_)) ++p_;
        if (!*p_) return std::nullopt;
        return std::string_view(start, static_cast<size_t>(p_ - start));
    }
    void skipWord() { while (*p_ && !isBlank(*p_)) ++p_; }
    bool atEnd() const { return *p_ == '\0'; }
    // A lone "*" (the boot flag) is not a field.
    void skipBootFlag()
    {
        if (p_[0] == '*' && isBlank(p_[1])) {
            ++p_;
            skipBlanks();
        }
    }

private:
    const char *p_;
};

// The whole word as a number of the base, or nothing: a listing that is
// not what the tool prints must not turn into sector 0.
std::optional<uint64_t> number(std::string_view word, int base)
{
    qlibc::Number n = qlibc::ParseNumber(word, {.base = base});
    if (!n.ok()) return std::nullopt;
    return n.magnitude;
}

}  // namespace

extern "C" int64_t RCPartitionConfigs(int partition, const char *szDisk, uint64_t *pStart, uint64_t *pType)
{
    if (partition <= 0 || !szDisk || !pStart || !pType) return -1;
    if (strncmp(szDisk, "/dev/", 5) == 0) szDisk += 5;

    char szNumber[64];
    char szDevice[64];
    snprintf(szNumber, sizeof szNumber, "-N%d", partition);
    // A cut name would list another disk.
    if (snprintf(szDevice, sizeof szDevice, "/dev/%s", szDisk) >= static_cast<int>(sizeof szDevice)) return -1;

    std::unique_ptr<FILE, PcloseStream> fp(
        QLIBCProcPopen(KOVA_SFDISK, "r", "-l", "-uS", szNumber, szDevice, static_cast<char *>(nullptr)));
    if (!fp) return -1;

    char szLine[256];
    if (!QLIBCProcFgets(szLine, sizeof szLine, fp.get())) return -1;

    Words words(szLine);
    words.skipWord();
    words.skipBlanks();
    words.skipBootFlag();
    auto startWord = words.word();
    if (!startWord) return -1;
    words.skipBlanks();
    words.skipWord();
    words.skipBlanks();
    if (words.atEnd()) return -1;
    auto sizeWord = words.word();
    if (!sizeWord) return -1;
    words.skipBlanks();
    auto typeWord = words.word();
    if (!typeWord) return -1;

    auto start = number(*startWord, 10);
    auto size = number(*sizeWord, 10);
    auto type = number(*typeWord, 16);
    if (!start || !size || !type || *size > static_cast<uint64_t>(INT64_MAX)) return -1;
    *pStart = *start;
    *pType = *type;
    return static_cast<int64_t>(*size);
}
