/*
 * QLIBCList keeps everything in one block. After the header, the item pointer array grows upward,
 * while string bytes grow downward from pStrTop toward it. The last byte is a shared empty string,
 * pEmpty, which holes point at. cbFree is the gap between the two regions. Insert, append and
 * prepend take the address of the list pointer because running out of room doubles cbSize into a
 * new block, repacks only the live strings and replaces the caller's pointer. In a sorted kind the
 * caller's index is ignored. The tests cover sizing, growth, holes, size limits, bad arguments,
 * sorted insert and find, binary search and joining into a buffer.
 */
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qlibc_err.h"
#include "qlibc_list.h"
#include "syslog_capture.h"

namespace {

// These are the header bytes before the item array and the size of one pointer slot, used to work
// out the expected free counts.
constexpr int32_t kHeader = static_cast<int32_t>(offsetof(QLIBCList, items));
constexpr int32_t kSlot = static_cast<int32_t>(sizeof(char *));

// The owner frees whatever p points to at the end. Passing &l.p to the insert calls keeps it
// following a reallocated block. Copying is disabled so a block is never freed twice.
struct ListOwner {
    QLIBCList *p;
    explicit ListOwner(int32_t size) : p(QLIBCListAlloc(size)) {}
    ~ListOwner() { QLIBCListFree(p); }
    ListOwner(const ListOwner &) = delete;
    ListOwner &operator=(const ListOwner &) = delete;
};

// The strings are copied out so comparisons do not hold pointers into a block that may move later.
std::vector<std::string> items(const QLIBCList *p)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < p->nItem; ++i) out.emplace_back(QLIBCListGet(p, i));
    return out;
}

// The free count always equals the gap between the item array and the
// lowest string byte in use.
void expectConsistent(const QLIBCList *p)
{
    // This is the address just past the last used slot. For a 512-byte block, pEmpty must be at
    // block + 511.
    const char *itemsEnd = reinterpret_cast<const char *>(&p->items[p->nItem]);
    EXPECT_EQ(p->cbFree, p->pStrTop - itemsEnd);
    EXPECT_EQ(p->pEmpty, reinterpret_cast<const char *>(p) + p->cbSize - 1);
    EXPECT_EQ(*p->pEmpty, '\0');
}

void clearErr() { QLIBCErrSet(0, nullptr, 0); }

TEST(ListAlloc, SizeHeaderAndEmptyState)
{
    struct Case {
        int32_t requested, size;
    } cases[] = {{100, 512}, {-5, 512}, {511, 512}, {512, 512}, {4096, 4096}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.requested);
        ListOwner l(c.requested);
        ASSERT_NE(l.p, nullptr);
        EXPECT_EQ(l.p->cbSize, c.size);
        EXPECT_EQ(l.p->nItem, 0);
        EXPECT_EQ(l.p->sortKind, QLIBC_LIST_SORT_NONE);
        // One byte at the end belongs to the shared empty string.
        EXPECT_EQ(l.p->cbFree, c.size - kHeader - 1);
        EXPECT_EQ(l.p->pStrTop, l.p->pEmpty);
        expectConsistent(l.p);
    }
}

TEST(ListInsert, ExactFitStaysAndOneByteMoreGrows)
{
    ListOwner fits(512);
    QLIBCList *before = fits.p;
    // This length is the free count minus one slot minus the terminating NUL, so the string uses
    // every free byte. The free count ends at 0 without growth, and one more character forces
    // growth to 1024.
    std::string exact(static_cast<size_t>(fits.p->cbFree - kSlot - 1), 'x');
    ASSERT_EQ(QLIBCListAppend(&fits.p, exact.c_str()), 0);
    EXPECT_EQ(fits.p, before);
    EXPECT_EQ(fits.p->cbFree, 0);
    EXPECT_EQ(fits.p->cbSize, 512);

    ListOwner grows(512);
    before = grows.p;
    std::string over = exact + "y";
    ASSERT_EQ(QLIBCListAppend(&grows.p, over.c_str()), 0);
    EXPECT_NE(grows.p, before);
    EXPECT_EQ(grows.p->cbSize, 1024);
    EXPECT_EQ(QLIBCListGet(grows.p, 0), over);
    expectConsistent(grows.p);

    // A long string doubles as often as it takes.
    ListOwner longer(512);
    // Doubling goes 512, 1024, 2048, 4096. The 4096 block cannot hold 5001 string bytes plus the
    // header, a slot and the empty byte, so the block ends at 8192.
    std::string big(5000, 'z');
    ASSERT_EQ(QLIBCListAppend(&longer.p, big.c_str()), 0);
    EXPECT_EQ(longer.p->cbSize, 8192);
    EXPECT_EQ(QLIBCListGet(longer.p, 0), big);
    expectConsistent(longer.p);
}

TEST(ListInsert, GrowthReplacesPointerAndKeepsEveryItem)
{
    ListOwner l(512);
    std::vector<std::string> expected;
    int moves = 0;
    for (int i = 0; i < 500; ++i) {
        QLIBCList *before = l.p;
        expected.push_back("item-" + std::to_string(i));
        // Appending to an unsorted list returns the new item's index, here i.
        ASSERT_EQ(QLIBCListAppend(&l.p, expected.back().c_str()), i);
        if (l.p != before) ++moves;
    }
    EXPECT_GE(moves, 4);
    EXPECT_EQ(items(l.p), expected);
    EXPECT_EQ(l.p->cbSize % 512, 0);
    // n & (n - 1) is zero only when n is a power of two, which together with the multiple-of-512
    // check fits repeated doubling.
    EXPECT_EQ(l.p->cbSize & (l.p->cbSize - 1), 0);  // doubled from 512
    expectConsistent(l.p);
}

TEST(ListInsert, PositionsHolesAndPrepend)
{
    ListOwner l(512);
    // Inserting at 5 in an empty list fills indexes 0 to 4 with holes pointing at pEmpty, so nItem
    // becomes 6.
    ASSERT_EQ(QLIBCListInsert(&l.p, 5, "five"), 5);
    EXPECT_EQ(l.p->nItem, 6);
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_STREQ(QLIBCListGet(l.p, i), "");
        EXPECT_EQ(l.p->items[i], l.p->pEmpty);
    }
    EXPECT_EQ(QLIBCListFind(l.p, ""), -1);  // holes are not items
    ASSERT_EQ(QLIBCListInsert(&l.p, 1, "one"), 1);
    ASSERT_EQ(QLIBCListPrepend(&l.p, "first"), 0);
    ASSERT_EQ(QLIBCListAppend(&l.p, ""), 8);
    // Tracing the calls: after inserting "one" at 1, "five" moves to 6. The prepend moves it to 7,
    // and the appended "" lands at 8.
    EXPECT_EQ(items(l.p), (std::vector<std::string>{"first", "", "one", "", "", "", "", "five", ""}));
    EXPECT_EQ(QLIBCListFind(l.p, ""), 8);
    EXPECT_EQ(QLIBCListFind(l.p, "five"), 7);
    EXPECT_EQ(QLIBCListFind(l.p, "absent"), -1);
    expectConsistent(l.p);
}

TEST(ListInsert, EmptyStringStoredFirstIsAnItemThroughGrowth)
{
    ListOwner l(512);
    // An appended "" gets its own byte instead of pEmpty, so find counts it as an item while holes
    // stay invisible.
    ASSERT_EQ(QLIBCListAppend(&l.p, ""), 0);
    EXPECT_NE(l.p->items[0], l.p->pEmpty);
    EXPECT_EQ(QLIBCListFind(l.p, ""), 0);
    ASSERT_EQ(QLIBCListInsert(&l.p, 3, "x"), 3);  // holes at 1 and 2
    EXPECT_EQ(QLIBCListFind(l.p, ""), 0);

    QLIBCList *before = l.p;
    std::string big(2000, 'b');
    ASSERT_EQ(QLIBCListAppend(&l.p, big.c_str()), 4);
    ASSERT_NE(l.p, before);
    // The repacked empty string still has its own address.
    EXPECT_NE(l.p->items[0], l.p->pEmpty);
    EXPECT_EQ(l.p->items[1], l.p->pEmpty);
    EXPECT_EQ(QLIBCListFind(l.p, ""), 0);
    EXPECT_EQ(items(l.p), (std::vector<std::string>{"", "", "", "x", big}));
    expectConsistent(l.p);

    QLIBCListReset(l.p);
    ASSERT_EQ(QLIBCListAppend(&l.p, ""), 0);
    EXPECT_EQ(QLIBCListFind(l.p, ""), 0);
}

TEST(ListInsert, StringFromTheSameListSurvivesGrowth)
{
    ListOwner l(512);
    std::string text(300, 'q');
    // Two 301-byte strings plus the header cannot fit in 512 bytes, so the second append must
    // grow.
    ASSERT_EQ(QLIBCListAppend(&l.p, text.c_str()), 0);
    QLIBCList *before = l.p;
    // Needs a growth, which frees the block the argument lives in.
    ASSERT_EQ(QLIBCListAppend(&l.p, QLIBCListGet(l.p, 0)), 1);
    ASSERT_NE(l.p, before);
    EXPECT_EQ(items(l.p), (std::vector<std::string>{text, text}));
    // Without growth the copy reads the same bytes.
    ASSERT_EQ(QLIBCListPrepend(&l.p, QLIBCListGet(l.p, 1)), 0);
    EXPECT_EQ(items(l.p), (std::vector<std::string>{text, text, text}));
    expectConsistent(l.p);
}

TEST(ListInsert, NeedBeyondAnyBlockFailsBeforeGrowth)
{
    // Each index asks for more pointer slots than a 32-bit block can hold.
    for (int32_t index : {INT32_MAX, INT32_MAX / 8, 300000000}) {
        SCOPED_TRACE(index);
        ListOwner l(512);
        ASSERT_EQ(QLIBCListAppend(&l.p, "kept"), 0);
        QLIBCList *before = l.p;
        clearErr();
        // Each index fails with QLIBC_ERR_OUT_OF_MEMORY and leaves the pointer, size and items as
        // they were, so the check comes before any new block is made.
        EXPECT_EQ(QLIBCListInsert(&l.p, index, "x"), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(l.p, before);
        EXPECT_EQ(l.p->cbSize, 512);
        EXPECT_EQ(items(l.p), std::vector<std::string>{"kept"});
    }
}

TEST(ListInsert, FailedGrowthLeavesListAsItWas)
{
    ListOwner l(512);
    ASSERT_EQ(QLIBCListAppend(&l.p, "a"), 0);
    // A block that claims a size whose double does not fit 32 bits.
    int32_t realSize = l.p->cbSize;
    int32_t realFree = l.p->cbFree;
    // Doubling 0x40000000 gives 0x80000000, one past INT32_MAX, so the growth that the 600-byte
    // append needs cannot be sized.
    l.p->cbSize = 0x40000000;
    QLIBCList *before = l.p;
    std::string big(600, 'b');
    clearErr();
    EXPECT_EQ(QLIBCListAppend(&l.p, big.c_str()), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(l.p, before);
    EXPECT_EQ(l.p->nItem, 1);
    EXPECT_EQ(l.p->cbFree, realFree);
    EXPECT_EQ(QLIBCListExpand(l.p), nullptr);
    // The real size is restored before reading and before the owner frees the block.
    l.p->cbSize = realSize;
    EXPECT_STREQ(QLIBCListGet(l.p, 0), "a");
}

TEST(ListInsert, BadArguments)
{
    ListOwner l(512);
    QLIBCList *none = nullptr;
    // Lambdas that capture nothing convert to plain function pointers, so they fit in the same
    // table as QLIBCListAppend and QLIBCListPrepend.
    struct Case {
        const char *name;
        int32_t (*call)(QLIBCList **, const char *);
        QLIBCList **pp;
        const char *s;
    } cases[] = {
        {"insert null address", [](QLIBCList **pp, const char *s) { return QLIBCListInsert(pp, 0, s); }, nullptr, "x"},
        {"insert null list", [](QLIBCList **pp, const char *s) { return QLIBCListInsert(pp, 0, s); }, &none, "x"},
        {"insert null string", [](QLIBCList **pp, const char *s) { return QLIBCListInsert(pp, 0, s); }, &l.p, nullptr},
        {"insert negative index", [](QLIBCList **pp, const char *s) { return QLIBCListInsert(pp, -1, s); }, &l.p, "x"},
        {"append null address", QLIBCListAppend, nullptr, "x"},
        {"append null list", QLIBCListAppend, &none, "x"},
        {"append null string", QLIBCListAppend, &l.p, nullptr},
        {"prepend null list", QLIBCListPrepend, &none, "x"},
        {"prepend null string", QLIBCListPrepend, &l.p, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearErr();
        EXPECT_EQ(c.call(c.pp, c.s), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(l.p->nItem, 0);
}

TEST(ListGetRemove, IndexChecksAndResults)
{
    ListOwner l(512);
    clearErr();
    // On an empty list, index 0 is already at the count and is rejected like any out-of-range
    // index.
    EXPECT_EQ(QLIBCListRemove(l.p, 0), nullptr);  // empty list
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);

    ASSERT_EQ(QLIBCListAppend(&l.p, "a"), 0);
    ASSERT_EQ(QLIBCListInsert(&l.p, 2, "c"), 2);  // hole at 1
    ASSERT_EQ(QLIBCListAppend(&l.p, "d"), 3);

    struct Bad {
        const char *name;
        const char *(*call)(QLIBCList *);
        QLIBCList *list;
    } bad[] = {
        {"get negative", [](QLIBCList *p) { return QLIBCListGet(p, -1); }, l.p},
        {"get at count", [](QLIBCList *p) { return QLIBCListGet(p, p->nItem); }, l.p},
        {"get null list", [](QLIBCList *p) { return QLIBCListGet(p, 0); }, nullptr},
        {"remove negative", [](QLIBCList *p) { return QLIBCListRemove(p, -1); }, l.p},
        {"remove at count", [](QLIBCList *p) { return QLIBCListRemove(p, p->nItem); }, l.p},
        {"remove null list", [](QLIBCList *p) { return QLIBCListRemove(p, 0); }, nullptr},
        {"remove first null", QLIBCListRemoveFirst, nullptr},
        {"remove last null", QLIBCListRemoveLast, nullptr},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        clearErr();
        EXPECT_EQ(c.call(c.list), nullptr);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(l.p->nItem, 4);

    int32_t freeBefore = l.p->cbFree;
    EXPECT_STREQ(QLIBCListRemoveLast(l.p), "d");
    // Removing gives back only the pointer slot. The string's bytes stay used until a growth
    // repacks the block.
    EXPECT_EQ(l.p->cbFree, freeBefore + kSlot);
    // Removing a hole returns the shared empty string.
    EXPECT_STREQ(QLIBCListRemove(l.p, 1), "");  // the hole
    EXPECT_STREQ(QLIBCListRemoveFirst(l.p), "a");
    EXPECT_EQ(items(l.p), std::vector<std::string>{"c"});
    expectConsistent(l.p);
}

TEST(ListExpand, GrowthCompactsRemovedStrings)
{
    ListOwner l(512);
    std::vector<std::string> all;
    for (int i = 0; i < 30; ++i) {
        // Thirty 11-byte strings with their slots overflow a 512-byte block, so the list is at
        // 1024 before the removals.
        all.push_back(std::string(10, static_cast<char>('A' + i)));
        ASSERT_EQ(QLIBCListAppend(&l.p, all.back().c_str()), i);
    }
    ASSERT_EQ(l.p->cbSize, 1024);
    for (int i = 0; i < 10; ++i) QLIBCListRemove(l.p, 0);
    std::vector<std::string> live(all.begin() + 10, all.end());
    EXPECT_EQ(items(l.p), live);

    // There are 20 items after the removals, so inserting at 22 leaves holes at 20 and 21.
    ASSERT_EQ(QLIBCListInsert(&l.p, 22, "h"), 22);  // holes at 20 and 21
    std::string big(800, 'x');
    ASSERT_EQ(QLIBCListAppend(&l.p, big.c_str()), 23);
    ASSERT_EQ(l.p->cbSize, 2048);
    // The doubled block holds only the live strings and every pointer slot,
    // holes included; the removed strings' bytes are gone.
    int32_t liveBytes = 20 * 11 + 2 + 801;
    EXPECT_EQ(l.p->cbFree, 2048 - kHeader - 1 - 24 * kSlot - liveBytes);
    live.insert(live.end(), {"", "", "h", big});
    EXPECT_EQ(items(l.p), live);
    expectConsistent(l.p);
}

TEST(ListReset, EmptiesAndKeepsBlock)
{
    ListOwner l(1024);
    l.p->sortKind = QLIBC_LIST_SORT_BYTES;
    ASSERT_GE(QLIBCListAppend(&l.p, "a"), 0);
    ASSERT_GE(QLIBCListAppend(&l.p, "b"), 0);
    QLIBCList *before = l.p;
    // Reset empties the list in place and keeps the block and its sort kind; a null list is
    // ignored.
    QLIBCListReset(l.p);
    QLIBCListReset(nullptr);
    EXPECT_EQ(l.p, before);
    EXPECT_EQ(l.p->nItem, 0);
    EXPECT_EQ(l.p->cbSize, 1024);
    EXPECT_EQ(l.p->cbFree, 1024 - kHeader - 1);
    EXPECT_EQ(l.p->sortKind, QLIBC_LIST_SORT_BYTES);
    expectConsistent(l.p);
}

TEST(ListSorted, ByteOrderIgnoresCallerIndex)
{
    ListOwner l(512);
    // In byte order, 'B' sorts before every lowercase letter, so "B" goes to 0 despite the index
    // of 40 and no holes are made. Each call returns the position where its string landed.
    l.p->sortKind = QLIBC_LIST_SORT_BYTES;
    EXPECT_EQ(QLIBCListAppend(&l.p, "b"), 0);
    EXPECT_EQ(QLIBCListAppend(&l.p, "a"), 0);
    EXPECT_EQ(QLIBCListAppend(&l.p, "c"), 2);
    EXPECT_EQ(QLIBCListInsert(&l.p, 40, "B"), 0);  // index ignored: no holes
    int32_t again = QLIBCListAppend(&l.p, "a");
    // An equal string may be placed on either side of the existing "a".
    EXPECT_TRUE(again == 1 || again == 2);
    EXPECT_EQ(items(l.p), (std::vector<std::string>{"B", "a", "a", "b", "c"}));
    EXPECT_EQ(QLIBCListFind(l.p, "c"), 4);
    EXPECT_EQ(QLIBCListFind(l.p, "B"), 0);
    int32_t a = QLIBCListFind(l.p, "a");
    EXPECT_TRUE(a == 1 || a == 2);
    EXPECT_EQ(QLIBCListFind(l.p, "bb"), -1);

    // Sorted growth keeps the order.
    for (int i = 99; i >= 0; --i) ASSERT_GE(QLIBCListAppend(&l.p, ("k" + std::to_string(1000 + i)).c_str()), 0);
    auto all = items(l.p);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    // Five earlier items plus 100 keys, appended in descending order, still come out sorted.
    EXPECT_EQ(all.size(), 105u);
}

TEST(ListSorted, UnicodeCaseOrderAndFindRefused)
{
    ListOwner l(512);
    // This kind orders letters regardless of case, placing "C" after "b" and the two-byte é after
    // the ASCII letters. Find refuses this kind with -1 and QLIBC_ERR_BAD_PARAMETERS.
    l.p->sortKind = QLIBC_LIST_SORT_UNICODE_CASE;
    for (const char *s : {"b", "C", "a", "\xC3\xA9"}) ASSERT_GE(QLIBCListAppend(&l.p, s), 0);  // é
    auto all = items(l.p);
    EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "C", "\xC3\xA9"}));
    int32_t at = QLIBCListAppend(&l.p, "B");
    // "B" compares equal to "b", so it lands at 1 or 2 and pushes "C" to 3.
    EXPECT_TRUE(at == 1 || at == 2);
    EXPECT_EQ(QLIBCListGet(l.p, 3), std::string("C"));
    clearErr();
    EXPECT_EQ(QLIBCListFind(l.p, "a"), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
}

// A hit returns its index; a miss returns the bitwise complement of the insert point. For example,
// "c" falls between "b" at 0 and "d" at 1, so the result is ~1, which is -2. The fifth argument
// turns off case.
TEST(ListBSearch, FoundOrComplementOfInsertPoint)
{
    ListOwner l(512);
    for (const char *s : {"b", "d", "f"}) ASSERT_GE(QLIBCListAppend(&l.p, s), 0);
    struct Case {
        const char *s;
        int32_t hi, lo, result;
    } cases[] = {
        {"d", 2, 0, 1}, {"a", 2, 0, ~0}, {"c", 2, 0, ~1}, {"g", 2, 0, ~3},
        {"b", -1, 0, -1},  // empty range: insert at 0
        {"f", 99, -4, 2},  // a range past the items is clamped to them
        {"D", 2, 0, 1},    // with the case flag below
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.s);
        bool nocase = std::string(c.s) == "D";
        EXPECT_EQ(QLIBCListBSearch(l.p, c.hi, c.lo, c.s, nocase), c.result);
    }
}

TEST(ListDump2Str, JoinsAndReportsOverflow)
{
    hvxtest::SyslogCapture syslog;
    ListOwner ab(512);
    ASSERT_EQ(QLIBCListAppend(&ab.p, "a"), 0);
    ASSERT_EQ(QLIBCListAppend(&ab.p, "b"), 1);
    ListOwner holes(512);
    ASSERT_EQ(QLIBCListInsert(&holes.p, 2, "x"), 2);
    ListOwner empty(512);

    struct Case {
        const char *name;
        const QLIBCList *list;
        const char *sep;
        int32_t size;
        int32_t result;
        const char *text;
        int32_t code;
    } cases[] = {
        {"fits", ab.p, ",", 4, 3, "a,b", 0},
        {"one byte short", ab.p, ",", 3, -1, "a", QLIBC_ERR_OUTPUT_TOO_SMALL},
        {"empty separator", ab.p, "", 3, 2, "ab", 0},
        {"long separator", ab.p, " - ", 16, 5, "a - b", 0},
        {"holes are empty fields", holes.p, ",", 16, 3, ",,x", 0},
        {"empty list", empty.p, ",", 16, 0, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearErr();
        char out[16];
        // Filling the buffer with 'Z' makes a stray byte or a missing terminator show up in the
        // string comparison.
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(QLIBCListDump2Str(c.list, c.sep, out, c.size), c.result);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(QLIBCErrGet(), c.code);
    }
    EXPECT_TRUE(syslog.messages().empty());

    char out[8];
    struct Bad {
        const char *name;
        const QLIBCList *list;
        const char *sep;
        char *buf;
        int32_t size;
    } bad[] = {
        {"size 0", ab.p, ",", out, 0},
        {"negative size", ab.p, ",", out, -1},
        {"null list", nullptr, ",", out, 8},
        {"null separator", ab.p, nullptr, out, 8},
        {"null buffer", ab.p, ",", nullptr, 8},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        syslog.clear();
        clearErr();
        EXPECT_EQ(QLIBCListDump2Str(c.list, c.sep, c.buf, c.size), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        EXPECT_TRUE(syslog.contains(LOG_ERR, "Parameter error"));
    }
}

}  // namespace
