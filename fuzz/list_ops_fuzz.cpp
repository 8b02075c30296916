// The packed string list driven by a stream of operations, each checked
// against a plain model (a vector of strings, holes as empty ones), with the
// block's layout checked after every step. Input: block size and sort kind,
// then operations: an opcode byte, an argument byte, and for those that take
// a string a length byte and its bytes.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "qlibc_list.h"
#include "qlibc_unicode.h"

namespace {

// The expected contents, one entry per list item in order; a hole stands for a slot the list fills
// with its shared empty string, and it reads back as "" from get, remove and join.
struct Model {
    std::vector<std::optional<std::string>> items;  // nullopt: a hole
    int32_t sortKind = QLIBC_LIST_SORT_NONE;
};

// Reads a length byte, then up to that many bytes while input lasts, and cuts at the first NUL
// since the list takes C strings: length 3 with "a\0b" gives "a".
std::string TakeString(hvxfuzz::Input &in)
{
    size_t n = in.byte();
    std::string s;
    for (size_t i = 0; i < n && !in.empty(); ++i) s += static_cast<char>(in.byte());
    return hvxfuzz::CString(s);
}

// The block as the header describes it: items below the strings, every item
// inside the block, the free count what the layout leaves.
void CheckLayout(const QLIBCList *l, const Model &m)
{
    const char *block = reinterpret_cast<const char *>(l);
    const char *itemsEnd = reinterpret_cast<const char *>(&l->items[l->nItem]);
    FUZZ_CHECK(l->nItem == static_cast<int32_t>(m.items.size()), "%d items, model %zu", l->nItem, m.items.size());
    FUZZ_CHECK(l->pEmpty == block + l->cbSize - 1 && *l->pEmpty == '\0', "the empty string moved or changed");
    FUZZ_CHECK(itemsEnd <= l->pStrTop && l->pStrTop <= l->pEmpty, "items run into the strings");
    // Free space is the block less the header, the last byte holding the empty string, one pointer
    // per item and the string bytes from pStrTop to pEmpty; an empty list with no strings stored
    // has cbSize minus header minus 1.
    int64_t expectFree = int64_t{l->cbSize} - static_cast<int64_t>(offsetof(QLIBCList, items)) - 1 -
                         int64_t{l->nItem} * static_cast<int64_t>(sizeof(char *)) - (l->pEmpty - l->pStrTop);
    FUZZ_CHECK(l->cbFree == expectFree, "free count %d, layout leaves %lld", l->cbFree,
               static_cast<long long>(expectFree));
    for (int32_t i = 0; i < l->nItem; ++i) {
        const char *s = l->items[i];
        FUZZ_CHECK(s >= l->pStrTop && s <= l->pEmpty, "item %d points outside the strings", i);
        // strnlen is bounded by the distance to pEmpty plus one, so an item whose NUL lies beyond
        // pEmpty is caught without reading past the block's last byte.
        FUZZ_CHECK(s + strnlen(s, static_cast<size_t>(l->pEmpty - s) + 1) <= l->pEmpty, "item %d runs off the block",
                   i);
        if (!m.items[i]) {
            FUZZ_CHECK(s == l->pEmpty, "item %d should be a hole", i);
        } else {
            FUZZ_CHECK(*m.items[i] == s, "item %d is [%s], model [%s]", i, s, m.items[i]->c_str());
        }
    }
    if (m.sortKind == QLIBC_LIST_SORT_BYTES)
        for (int32_t i = 1; i < l->nItem; ++i)
            FUZZ_CHECK(strcmp(l->items[i - 1], l->items[i]) <= 0, "items %d and %d out of order", i - 1, i);
}

// Where a sorted list takes a string: after the equal ones for bytes, as the
// search places it for the collation (checked for order separately).
size_t SortedPlace(const Model &m, const QLIBCList *l, const std::string &s)
{
    if (m.sortKind == QLIBC_LIST_SORT_BYTES) {
        // hi is passed before lo. A miss returns the complement of the insertion point: r = -3
        // gives ~r = 2.
        int32_t r = QLIBCListBSearch(l, l->nItem - 1, 0, s.c_str(), 0);
        size_t at = r >= 0 ? static_cast<size_t>(r) : static_cast<size_t>(~r);
        // Any equal neighbour is a right place; the model follows the list.
        return at;
    }
    int32_t r = QLIBCListBSearch(l, l->nItem - 1, 0, s.c_str(), 1);
    return r >= 0 ? static_cast<size_t>(r) : static_cast<size_t>(~r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hvxfuzz::Input in(data, size);
    // Requested sizes run from 256 to 256 + 16*255 = 4336 bytes; the check below expects every
    // request to yield a block of at least 512.
    int32_t cb = 256 + 16 * in.byte();
    Model m;
    static const int32_t kKinds[] = {QLIBC_LIST_SORT_NONE, QLIBC_LIST_SORT_BYTES, QLIBC_LIST_SORT_UNICODE_CASE};
    m.sortKind = kKinds[in.byte() % 3];
    QLIBCList *l = QLIBCListAlloc(cb);
    FUZZ_CHECK(l && l->cbSize >= 512, "allocation of %d bytes", cb);
    l->sortKind = m.sortKind;
    bool sorted = m.sortKind != QLIBC_LIST_SORT_NONE;

    // At most 400 operations per input; the loop ends once the input runs dry, and bytes read past
    // the end come back as 0.
    for (int step = 0; step < 400 && !in.empty(); ++step) {
        uint8_t op = in.byte() % 12;
        uint8_t arg = in.byte();
        size_t n = m.items.size();
        switch (op) {
        case 0:    // insert
        case 1:    // append
        case 2: {  // prepend
            std::string s = TakeString(in);
            // An insert may name up to three places past the end: with n = 2 and arg = 5, at = 5 %
            // 6 = 5, so the model gains holes at 2, 3 and 4 and the string at 5.
            size_t at = op == 0 ? arg % (n + 4) : op == 1 ? n : 0;
            // For a sorted list the model ignores the requested place and asks the search; it runs
            // before the call, since afterwards it would find the new string.
            if (sorted) at = SortedPlace(m, l, s);
            int32_t r = op == 0 ? QLIBCListInsert(&l, static_cast<int32_t>(arg % (n + 4)), s.c_str())
                        : op == 1 ? QLIBCListAppend(&l, s.c_str())
                                  : QLIBCListPrepend(&l, s.c_str());
            FUZZ_CHECK(r == static_cast<int32_t>(at), "insert at %zu gave %d", at, r);
            if (at >= n) {
                m.items.resize(at);
                m.items.push_back(s);
            } else {
                m.items.insert(m.items.begin() + static_cast<long>(at), s);
            }
            break;
        }
        case 3: {  // insert an item of the list itself, read from its block
            if (n == 0 || sorted) break;
            size_t from = arg % n;
            const char *s = QLIBCListGet(l, static_cast<int32_t>(from));
            // s points into the list's own block, so the model's copy is taken before the append
            // runs.
            std::string copy = s ? s : "";
            int32_t r = QLIBCListAppend(&l, s);
            FUZZ_CHECK(r == static_cast<int32_t>(n), "append of item %zu gave %d", from, r);
            m.items.push_back(copy);
            break;
        }
        case 4: {  // remove
            // Indices n and n + 1 try removal past the end, which must give null.
            size_t at = arg % (n + 2);
            const char *s = QLIBCListRemove(l, static_cast<int32_t>(at));
            if (at >= n) {
                FUZZ_CHECK(s == nullptr, "removed item %zu of %zu", at, n);
                break;
            }
            FUZZ_CHECK(s && std::string(s) == m.items[at].value_or(""), "removed [%s] at %zu", s ? s : "(null)", at);
            m.items.erase(m.items.begin() + static_cast<long>(at));
            break;
        }
        case 5: {  // remove first or last
            const char *s = (arg & 1) ? QLIBCListRemoveLast(l) : QLIBCListRemoveFirst(l);
            if (n == 0) {
                FUZZ_CHECK(s == nullptr, "removed from an empty list");
                break;
            }
            size_t at = (arg & 1) ? n - 1 : 0;
            FUZZ_CHECK(s && std::string(s) == m.items[at].value_or(""), "removed [%s]", s ? s : "(null)");
            m.items.erase(m.items.begin() + static_cast<long>(at));
            break;
        }
        case 6: {  // find
            // An odd arg on a non-empty list looks up an existing item's text (a hole's as ""),
            // otherwise a string from the input.
            std::string s = (arg & 1) && n ? m.items[arg % n].value_or("") : TakeString(in);
            int32_t r = QLIBCListFind(l, s.c_str());
            if (m.sortKind == QLIBC_LIST_SORT_UNICODE_CASE) {
                FUZZ_CHECK(r == -1, "find in a collated list gave %d", r);
                break;
            }
            // Holes never match, so looking for "" where only holes hold it expects -1.
            auto hit = std::find_if(m.items.begin(), m.items.end(), [&](const auto &i) { return i && *i == s; });
            if (hit == m.items.end()) {
                FUZZ_CHECK(r == -1, "found [%s] at %d", s.c_str(), r);
            } else if (m.sortKind == QLIBC_LIST_SORT_NONE) {
                // An unsorted list must report the first equal item; a byte-sorted one may report
                // any equal item.
                FUZZ_CHECK(r == hit - m.items.begin(), "found [%s] at %d, first is %ld", s.c_str(), r,
                           static_cast<long>(hit - m.items.begin()));
            } else {
                FUZZ_CHECK(r >= 0 && m.items[static_cast<size_t>(r)] == s, "[%s] not found by the search", s.c_str());
            }
            break;
        }
        case 7: {  // get
            // arg - 2 spans -2 to 253, so negative and past-end indices are both tried.
            int32_t at = static_cast<int32_t>(arg) - 2;
            const char *s = QLIBCListGet(l, at);
            if (at < 0 || static_cast<size_t>(at) >= n)
                FUZZ_CHECK(s == nullptr, "got item %d of %zu", at, n);
            else
                FUZZ_CHECK(s && std::string(s) == m.items[static_cast<size_t>(at)].value_or(""), "got [%s]", s);
            break;
        }
        case 8: {  // join
            std::string sep = TakeString(in);
            int32_t cbOut = 1 + arg * 4;
            std::vector<char> out(static_cast<size_t>(cbOut) + 8, '\x7f');
            int32_t r = QLIBCListDump2Str(l, sep.c_str(), out.data(), cbOut);
            std::string expect;
            for (size_t i = 0; i < n; ++i) expect += (i ? sep : "") + m.items[i].value_or("");
            // The join fits only with room for its NUL: items "a" and "b" with separator "," make
            // 3 bytes, refused at cbOut 1 (arg 0) and returned as 3 at cbOut 5 (arg 1).
            if (expect.size() < static_cast<size_t>(cbOut)) {
                FUZZ_CHECK(r == static_cast<int32_t>(expect.size()) && expect == out.data(), "joined [%s], model [%s]",
                           out.data(), expect.c_str());
            } else {
                FUZZ_CHECK(r == -1, "a %zu-byte join fit %d bytes", expect.size(), cbOut);
            }
            // The eight extra bytes filled with 0x7f sit past cbOut and must stay untouched.
            for (size_t i = static_cast<size_t>(cbOut); i < out.size(); ++i)
                FUZZ_CHECK(out[i] == '\x7f', "join wrote past its %d bytes", cbOut);
            break;
        }
        case 9: {  // grow, within what a test machine can hold
            if (l->cbSize >= (1 << 20)) break;
            QLIBCList *grown = QLIBCListExpand(l);
            // Growth below 1 MiB must not fail, and the grown block replaces l for every later
            // step.
            FUZZ_CHECK(grown != nullptr, "growth of a %d-byte block failed", l->cbSize);
            l = grown;
            break;
        }
        case 10:  // reset
            // Only one arg in eight resets, so lists get the chance to fill.
            if (arg % 8 != 0) break;
            QLIBCListReset(l);
            m.items.clear();
            break;
        case 11: {  // search within a range
            if (!sorted) break;
            std::string s = TakeString(in);
            // Bounds stray past both ends: arg % 4 - 1 gives -1 to 2 for lo, capped at n, and hi
            // runs from n - 2 to n + 1; with n = 3 and arg = 200, lo = -1 and hi = 4.
            int32_t lo = std::min(arg % 4 - 1, static_cast<int>(n)), hi = static_cast<int32_t>(n) - 2 + arg / 64;
            int32_t r = QLIBCListBSearch(l, hi, lo, s.c_str(), m.sortKind == QLIBC_LIST_SORT_UNICODE_CASE);
            int32_t place = r >= 0 ? r : ~r;
            FUZZ_CHECK(place >= 0 && place <= static_cast<int32_t>(n), "search gave %d in %zu items", r, n);
            // A hit in a byte-sorted list must hold the searched text; a hole compares unequal.
            if (r >= 0 && m.sortKind == QLIBC_LIST_SORT_BYTES) FUZZ_CHECK(m.items[static_cast<size_t>(r)] == s, "search hit");
            break;
        }
        }
        CheckLayout(l, m);
    }
    QLIBCListFree(l);
    return 0;
}
