/*
 * Checks two string helpers against tables of inputs: QLIBCStrSep, which hands out tokens from a
 * cursor and skips empty ones, and QLIBCStrTrimSpace, which strips blanks and then one pair of
 * surrounding quotes. Each trim case is run three ways: in place with a null destination, with the
 * destination equal to the source, and into a separate buffer. Further tests cover where the
 * destination may sit relative to the source, and a length that cannot fit the 32-bit result. The
 * long text comes from mapLongText and is used inside hvxtest::runInChild, whose returned string
 * is compared with the expected outcome.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_run.h"
#include "qlibc_err.h"
#include "qlibc_str.h"

namespace {

TEST(StrSep, SkipsEmptyTokens)
{
    // Each case lists a text, its delimiter set and the tokens expected in order. With an empty
    // delimiter set the whole text is one token.
    struct Case {
        const char *text;
        const char *delim;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a,,b", ",", {"a", "b"}},
        {",,a,", ",", {"a"}},
        {",,,", ",", {}},
        {"", ",", {}},
        {"k = v\n", "=\n", {"k ", " v"}},
        {"abc", "", {"abc"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text(c.text);
        char *cursor = text.data();
        std::vector<std::string> got;
        while (char *t = QLIBCStrSep(&cursor, c.delim)) got.emplace_back(t);
        EXPECT_EQ(got, c.tokens);
        // Once the tokens are used up, a further call must still return null rather than start
        // over.
        EXPECT_EQ(QLIBCStrSep(&cursor, c.delim), nullptr);
    }
    char text[] = "a";
    char *cursor = text;
    char *none = nullptr;
    // A null cursor pointer, a null cursor or a null delimiter set each give null, and the text
    // must stay "a".
    EXPECT_EQ(QLIBCStrSep(nullptr, ","), nullptr);
    EXPECT_EQ(QLIBCStrSep(&none, ","), nullptr);
    EXPECT_EQ(QLIBCStrSep(&cursor, nullptr), nullptr);
    EXPECT_STREQ(text, "a");
}

TEST(StrTrimSpace, BlanksThenOnePairOfQuotes)
{
    // The expected return is the length of trimmed, for example 3 for "x y". Only space, tab, CR
    // and LF count as blanks, so "\vv\f" comes back unchanged. Only one pair of quotes is removed,
    // so "\"\"x\"\"" gives "\"x\"", and a lone quote is kept.
    struct Case {
        const char *src;
        const char *trimmed;
    } cases[] = {
        {"  \"x y\"  ", "x y"},
        {"\"\"", ""},
        {"\"abc", "\"abc"},
        {"\" in \"", " in "},
        {"\"\"x\"\"", "\"x\""},
        {"\"", "\""},
        {"   ", ""},
        {"", ""},
        {"\t\r\nv\n", "v"},
        {"\vv\f", "\vv\f"},
        {"a b", "a b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        int32_t len = static_cast<int32_t>(strlen(c.trimmed));
        std::string inPlace(c.src);
        EXPECT_EQ(QLIBCStrTrimSpace(inPlace.data(), nullptr), len);
        EXPECT_STREQ(inPlace.c_str(), c.trimmed);

        std::string self(c.src);
        EXPECT_EQ(QLIBCStrTrimSpace(self.data(), self.data()), len);
        EXPECT_STREQ(self.c_str(), c.trimmed);

        std::string src(c.src);
        char dst[32];
        // The 'Z' fill means EXPECT_STREQ passes only if the call wrote its own terminator. Every
        // expected result fits in 32 bytes.
        memset(dst, 'Z', sizeof dst);
        EXPECT_EQ(QLIBCStrTrimSpace(src.data(), dst), len);
        EXPECT_STREQ(dst, c.trimmed);
        // Writing to a separate buffer must leave the source unchanged.
        EXPECT_EQ(src, c.src);
    }
}

TEST(StrTrimSpace, DestinationPlacement)
{
    // Before the source is allowed, even when the two overlap.
    char buf[] = "XXXX  \"abc\"  ";
    // buf + 4 holds "  \"abc\"  ", so "abc" is written from the start of buf and 3 is returned.
    EXPECT_EQ(QLIBCStrTrimSpace(buf + 4, buf), 3);
    EXPECT_STREQ(buf, "abc");

    char text[] = "  abc  ";
    size_t len = strlen(text);
    // Offsets 1, 3 and the full length put the destination after the start of the source. Each is
    // refused with -1 and QLIBC_ERR_BAD_PARAMETERS, and the text is left intact.
    for (size_t offset : {size_t{1}, size_t{3}, len}) {
        SCOPED_TRACE(offset);
        // The error is cleared first, so the check sees the code set by this call.
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCStrTrimSpace(text, text + offset), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        EXPECT_STREQ(text, "  abc  ");
    }
    QLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCStrTrimSpace(nullptr, buf), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
}

// A read-only text of 2^31 letters: one 1 MiB chunk mapped over and over,
// so it costs no real memory; the page after it is zero, the terminator.
const char *mapLongText(size_t length)
{
    const size_t chunk = 1 << 20;
    int fd = memfd_create("long-text", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, chunk) != 0) return nullptr;
    std::string letters(chunk, 'a');
    bool filled = pwrite(fd, letters.data(), chunk, 0) == static_cast<ssize_t>(chunk);
    // Address space for the text plus one chunk is reserved with PROT_NONE and MAP_NORESERVE, so
    // the fixed mappings below land next to each other.
    void *base = mmap(nullptr, length + chunk, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (!filled || base == MAP_FAILED) return nullptr;
    char *text = static_cast<char *>(base);
    // Every chunk maps the same memfd page range, so 2^31 bytes read as 'a' while backed by one 1
    // MiB file. 2048 mappings tile the length exactly.
    for (size_t off = 0; off < length; off += chunk)
        if (mmap(text + off, chunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) return nullptr;
    if (mmap(text + length, chunk, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
        return nullptr;
    close(fd);
    return text;
}

TEST(StrTrimSpace, LengthBeyond32BitsIsRefusedUnwritten)
{
    // Its length cannot be the 32-bit result: refused before a byte of the
    // read-only text or of the destination is written.
    auto r = hvxtest::runInChild([]() -> std::string {
        // 2^31 is 2147483648, one more than INT32_MAX, so this length cannot be returned as
        // int32_t.
        const size_t length = size_t{1} << 31;
        // The pages are mapped PROT_READ only, so any write into the text would fault.
        char *text = const_cast<char *>(mapLongText(length));
        if (!text || strlen(text) != length) return "no long text";
        // dst is far smaller than the text, so "untouched" surviving shows that nothing was
        // copied.
        char dst[16] = "untouched";
        QLIBCErrSet(0, nullptr, 0);
        int32_t copied = QLIBCStrTrimSpace(text, dst);
        std::string out = std::to_string(copied) + " " + dst + " " + std::to_string(QLIBCErrGet());
        QLIBCErrSet(0, nullptr, 0);
        // In-place mode must be refused in the same way.
        int32_t inPlace = QLIBCStrTrimSpace(text, nullptr);
        return out + " / " + std::to_string(inPlace) + " " + std::to_string(QLIBCErrGet());
    });
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.out, "-1 untouched " + std::to_string(QLIBC_ERR_BAD_PARAMETERS) + " / -1 " +
                         std::to_string(QLIBC_ERR_BAD_PARAMETERS));
}

}  // namespace
