/*
 * Checks the ICU-backed case helpers by their results: upper-casing UTF-8 into a caller's sized
 * buffer, upper-casing UTF-16 into a heap buffer that may be replaced, and a case-blind
 * comparison, along with the error code each failure leaves. Each failing case clears the recorded
 * error first, so the code read afterwards comes from that one call. A last test maps a terminated
 * text of 2^30 bytes to show that oversized input is refused with a parameter error.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "qlibc_err.h"
#include "qlibc_unicode.h"

namespace {

// Resets the recorded error to zero so a later QLIBCErrGet shows only the next call; the
// comparison cases expect it still to be zero after a success.
void clearErr() { QLIBCErrSet(0, nullptr, 0); }

TEST(UnicodeUtf8StrUpper, ResultsAndOutputFit)
{
    // result is the full length of the capital text in bytes, returned even when size is too
    // small. In the sharp s rows, size 7 leaves an empty output because there is no room for the
    // terminator, while size 8 holds the seven bytes and the terminator.
    struct Case {
        const char *name;
        const char *src;
        int32_t size;
        int32_t result;
        const char *out;  // null: the output stays as it was
    } cases[] = {
        // A six-letter text with one sharp s grows to seven capitals.
        {"sharp s, output one short", "stra\xC3\x9F" "e", 7, 7, ""},
        {"sharp s, output fits", "stra\xC3\x9F" "e", 8, 7, "STRASSE"},
        {"length query", "stra\xC3\x9F" "e", 0, 7, nullptr},
        {"empty", "", 4, 0, ""},
        {"empty, size 0", "", 0, 0, nullptr},
        {"accented", "\xC3\xA9t\xC3\xA9", 16, 5, "\xC3\x89T\xC3\x89"},
        {"ascii mixed", "Abc-1z", 16, 6, "ABC-1Z"},
        // One letter whose capital takes three UTF-16 units.
        {"three-unit capital", "\xCE\x90", 16, 6, "\xCE\x99\xCC\x88\xCC\x81"},
        {"ligature", "\xEF\xAC\x83", 16, 3, "FFI"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char out[16];
        // The buffer is filled with Z and terminated at its last byte, so a write, or the lack of
        // one, shows in the string; before keeps that pattern for the rows that must leave it
        // alone.
        memset(out, 'Z', sizeof out);
        out[15] = '\0';
        std::string before(out);
        EXPECT_EQ(QLIBCUnicodeUtf8StrUpper(c.src, out, c.size), c.result);
        // A null expected output goes with size 0: the call only measures and must not touch the
        // buffer, so the whole Z pattern must survive.
        if (c.out)
            EXPECT_STREQ(out, c.out);
        else
            EXPECT_EQ(std::string(out), before);
    }
    // A length query needs no buffer at all.
    EXPECT_EQ(QLIBCUnicodeUtf8StrUpper("stra\xC3\x9F" "e", nullptr, 0), 7);
}

TEST(UnicodeUtf8StrUpper, Failures)
{
    char out[8];
    // Each row is one refusal, and all of them return -1: bad arguments record a parameter code,
    // and input that does not convert from UTF-8, such as a stray byte or a sequence cut off at
    // the end, records a conversion code.
    struct Case {
        const char *name;
        const char *src;
        char *dst;
        int32_t size;
        int32_t code;
    } cases[] = {
        {"null source", nullptr, out, 8, QLIBC_ERR_BAD_PARAMETERS},
        {"negative size", "a", out, -1, QLIBC_ERR_BAD_PARAMETERS},
        {"null output with size", "a", nullptr, 8, QLIBC_ERR_BAD_PARAMETERS},
        {"not UTF-8", "a\xFF" "b", out, 8, QLIBC_ERR_UNICODE_CONVERSION},
        {"cut sequence", "\xC3", out, 8, QLIBC_ERR_UNICODE_CONVERSION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearErr();
        EXPECT_EQ(QLIBCUnicodeUtf8StrUpper(c.src, c.dst, c.size), -1);
        EXPECT_EQ(QLIBCErrGet(), c.code);
    }
}

TEST(UnicodeUtf16StrUpper, GrowsTooSmallOrExactlyFilledBuffer)
{
    // capacity is the element count of the malloc'd buffer passed in through buf. The function may
    // swap in a larger one, which is why it takes the pointer's address and the test frees
    // whatever comes back. The exactly filled row leaves no room for a terminator, so it must grow
    // as well.
    struct Case {
        const char *name;
        std::u16string src;
        int32_t capacity;
        std::u16string upper;
    } cases[] = {
        {"fits", u"abc", 8, u"ABC"},
        {"exactly filled", u"abc", 3, u"ABC"},
        {"too small", u"abcdef", 2, u"ABCDEF"},
        {"three-unit capital", u"\u0390", 3, u"\u0399\u0308\u0301"},
        {"sharp s grows", u"\u00DF", 1, u"SS"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer that comes back is released with free, so the one handed in is also allocated
        // with malloc.
        auto *buf = static_cast<UChar *>(malloc(sizeof(UChar) * static_cast<size_t>(c.capacity)));
        ASSERT_NE(buf, nullptr);
        int32_t len = QLIBCUnicodeUtf16StrUpper(c.src.c_str(), &buf, c.capacity);
        // The return is the capital text's length in UTF-16 units without the terminator: 3 for
        // the three-unit capital and 2 for the sharp s.
        EXPECT_EQ(len, static_cast<int32_t>(c.upper.size()));
        // Whatever buffer comes back holds a terminated text.
        EXPECT_EQ(std::u16string(buf), c.upper);
        free(buf);
    }
}

TEST(UnicodeUtf16StrUpper, BadArguments)
{
    // This real allocation serves the rows that fail on some other argument. Each row must be
    // refused without replacing it, so the single free at the end still matches.
    auto *buf = static_cast<UChar *>(malloc(sizeof(UChar) * 4));
    UChar *none = nullptr;
    struct Case {
        const char *name;
        const UChar *src;
        UChar **pp;
        int32_t capacity;
    } cases[] = {
        {"null address", u"a", nullptr, 4},
        {"null buffer", u"a", &none, 4},
        {"capacity 0", u"a", &buf, 0},
        {"negative capacity", u"a", &buf, -3},
        {"null source", nullptr, &buf, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearErr();
        EXPECT_EQ(QLIBCUnicodeUtf16StrUpper(c.src, c.pp, c.capacity), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
    }
    free(buf);
}

TEST(UnicodeUtf8StrCaseCmp, OrdersUpperCasedTexts)
{
    // result is -1, 0 or 1 for the order of the upper-cased texts, or -2 with a recorded code on
    // failure. The sharp s row shows texts of different byte lengths comparing equal once both are
    // upper-cased.
    struct Case {
        const char *a, *b;
        int result;
        int32_t code;
    } cases[] = {
        {"hello", "HELLO", 0, 0},
        {"a", "B", -1, 0},
        {"B", "a", 1, 0},
        {"stra\xC3\x9F" "e", "STRASSE", 0, 0},
        {"\xC3\xA9", "\xC3\x89", 0, 0},
        {"", "", 0, 0},
        {"", "a", -1, 0},
        {nullptr, "a", -2, QLIBC_ERR_BAD_PARAMETERS},
        {"a", nullptr, -2, QLIBC_ERR_BAD_PARAMETERS},
        {"a", "\xFF", -2, QLIBC_ERR_UNICODE_CONVERSION},
    };
    for (const auto &c : cases) {
        // The trace label prints null sides as "(null)", because std::string cannot be built from
        // a null pointer.
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)"));
        clearErr();
        EXPECT_EQ(QLIBCUnicodeUtf8StrCaseCmp(c.a, c.b), c.result);
        EXPECT_EQ(QLIBCErrGet(), c.code);
    }
    // The comparisons above have opened the collator; a second call must return the same pointer,
    // showing that it is opened once and kept.
    UCollator *c = QLIBCUnicodeOpenCollator();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(QLIBCUnicodeOpenCollator(), c);
}

// A text of 2^30 bytes: every buffer size derived from it overflows ICU's
// 32-bit capacities. The same 64 KiB of memory is mapped over and over, so
// it costs no real memory.
class HugeText {
public:
    // kChunk is both the file's size and the step between mappings, so kLength must be a multiple
    // of it: 2^30 / 2^16 gives 16384 mappings.
    static constexpr size_t kChunk = 64 * 1024;
    static constexpr size_t kLength = size_t{1} << 30;

    // The object is built in steps; any step that fails returns early with ok_ false, so text()
    // gives null and the test stops on its assertion.
    HugeText()
    {
        // The memfd holds the single chunk of 'a' bytes that every mapping shares.
        int fd = memfd_create("huge-text", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, kChunk) != 0) return;
        std::string fill(kChunk, 'a');
        if (pwrite(fd, fill.data(), kChunk, 0) != static_cast<ssize_t>(kChunk)) return;
        size_ = kLength + kChunk;
        // The whole range, kLength plus one chunk for the terminator, is reserved first with no
        // access and no swap reserved. The fixed mappings below then land inside address space
        // this object owns.
        void *base = mmap(nullptr, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<char *>(base);
        // Each step maps the same file chunk read-only and shared at the next offset, so all 16384
        // views show the same pages.
        for (size_t off = 0; off < kLength; off += kChunk)
            if (mmap(base_ + off, kChunk, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) return;
        // The last chunk is fresh zero pages: the terminator.
        if (mmap(base_ + kLength, kChunk, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
            return;
        // The descriptor can be closed once the mappings exist; they keep the file's pages.
        close(fd);
        ok_ = true;
    }
    ~HugeText()
    {
        // One munmap over the reserved range also removes every fixed mapping placed inside it.
        if (base_) munmap(base_, size_);
    }
    const char *text() const { return ok_ ? base_ : nullptr; }

private:
    char *base_ = nullptr;
    size_t size_ = 0;
    bool ok_ = false;
};

TEST(Unicode, TextBeyondIcuCapacitiesIsRefused)
{
    HugeText huge;
    ASSERT_NE(huge.text(), nullptr);
    // strlen walks all 2^30 bytes and stops in the zero chunk, which proves the mapping is a
    // terminated text of exactly kLength bytes.
    ASSERT_EQ(strlen(huge.text()), HugeText::kLength);
    clearErr();
    // Even the length query, which writes nothing, is refused.
    EXPECT_EQ(QLIBCUnicodeUtf8StrUpper(huge.text(), nullptr, 0), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
    clearErr();
    // The comparison is refused when either side is too large and returns its failure value, -2.
    EXPECT_EQ(QLIBCUnicodeUtf8StrCaseCmp("a", huge.text()), -2);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
