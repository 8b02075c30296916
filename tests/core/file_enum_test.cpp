/*
 * Tests the helpers that append names to a QLIBCList: section headers read from a file, entries of
 * a directory filtered by kind and pattern, and the single-line tests those scans rely on. Each
 * test owns its list through ListOwner, and most seed it with an earlier item to show the helpers
 * append and return the list's total count instead of replacing it. A failing call returns -1 and
 * leaves a code in the thread's error record, which clearErr resets before each case so the check
 * reads only that call's code.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qlibc_err.h"
#include "qlibc_file.h"
#include "qlibc_list.h"
#include "temp_dir.h"

namespace {

// Code 0 is also what a failing call leaves when it sets no code itself, as the long-line case
// checks.
void clearErr() { QLIBCErrSet(0, nullptr, 0); }

struct ListOwner {
    // The list comes from QLIBCListAlloc(512) and is freed with QLIBCListFree when the owner
    // leaves scope, so a failed assertion does not leak it.
    QLIBCList *p = QLIBCListAlloc(512);
    ~ListOwner() { QLIBCListFree(p); }
};

std::vector<std::string> items(const QLIBCList *p, bool sorted = false)
{
    std::vector<std::string> out;
    // Items are read from index 0 to nItem-1 in stored order; sorting is only for directory
    // listings, whose order the file system picks.
    for (int32_t i = 0; i < p->nItem; ++i) out.emplace_back(QLIBCListGet(p, i));
    if (sorted) std::sort(out.begin(), out.end());
    return out;
}

// A block that says it cannot double any more and has no room left: the
// next append fails.
struct FullList {
    ListOwner list;
    int32_t realSize, realFree;
    FullList()
    {
        // The true sizes are saved so the destructor can put them back before the ListOwner
        // member's own destructor, which runs after this body, frees the list.
        realSize = list.p->cbSize;
        realFree = list.p->cbFree;
        // With no free bytes left, the next append must grow the block past this size, which the
        // tests below see fail as QLIBC_ERR_OUT_OF_MEMORY.
        list.p->cbSize = 0x40000000;
        list.p->cbFree = 0;
    }
    ~FullList()
    {
        list.p->cbSize = realSize;
        list.p->cbFree = realFree;
    }
};

TEST(FileLineIsSection, BracketsAndTrailingWhiteSpace)
{
    // A line is a section only when its first byte is '[' and nothing but white space follows its
    // last ']': "[a]x" fails on trailing text, " [a]" on a leading blank, "[\n" for having no ']',
    // while "[]" passes with an empty name.
    struct Case {
        const char *line;
        int result;
    } cases[] = {
        {"[a]", 1}, {"[a]  \n", 1}, {"[a]\v\f\r\t \n", 1}, {"[]", 1}, {"[ b ] ", 1},
        {"[a", 0}, {" [a]", 0}, {"[", 0}, {"[a]x", 0}, {"a]", 0}, {"[\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The length is passed apart from the text, here taken with strlen.
        EXPECT_EQ(QLIBCFileLineIsSection(c.line, static_cast<int32_t>(strlen(c.line))), c.result);
    }
    // A null line or a zero length is never a section, whatever the text holds.
    EXPECT_EQ(QLIBCFileLineIsSection(nullptr, 3), 0);
    EXPECT_EQ(QLIBCFileLineIsSection("[a]", 0), 0);
}

TEST(FileEnumSection, NamesBetweenBrackets)
{
    hvxtest::TempDir dir;
    std::string file = dir / "conf";
    // Traced: "[a]" gives a, "[ b ]  " gives " b " with its inner blanks, "  [c]" and "#[z]" fail
    // on their first byte, "[d" has no ']', "[]" gives an empty name and "[x]y]" runs to the last
    // ']' as "x]y"; the key line is skipped.
    hvxtest::writeFile(file, "[a]\nkey=1\n[ b ]  \n  [c]\n[d\n[]\n[x]y]\n#[z]\n");
    ListOwner l;
    ASSERT_EQ(QLIBCListAppend(&l.p, "before"), 0);
    // The count is the list's total: the one earlier item plus the four sections found.
    EXPECT_EQ(QLIBCFileEnumSection(file.c_str(), &l.p), 5);  // earlier items count
    EXPECT_EQ(items(l.p), (std::vector<std::string>{"before", "a", " b ", "", "x]y"}));
}

TEST(FileEnumSection, LongLinesAndFailures)
{
    hvxtest::TempDir dir;
    std::string ok = dir / "ok", tooLong = dir / "long", missing = dir / "missing";
    // The 1023-byte line is read whole; the same line with one more name byte, as in tooLong,
    // makes the scan fail.
    std::string name1022(1020, 'n');  // "[" + 1020 + "]" + "\n" = 1023 bytes
    hvxtest::writeFile(ok, "[" + name1022 + "]\n");
    hvxtest::writeFile(tooLong, "[a]\n[" + name1022 + "x]\n[b]\n");
    {
        ListOwner l;
        EXPECT_EQ(QLIBCFileEnumSection(ok.c_str(), &l.p), 1);
        EXPECT_EQ(items(l.p), std::vector<std::string>{name1022});
    }
    {
        // The scan stops at the long line; what came before stays.
        ListOwner l;
        clearErr();
        // The too-long line gives -1 while the error code stays at 0 as cleared above, and 'a',
        // read before it, stays in the list.
        EXPECT_EQ(QLIBCFileEnumSection(tooLong.c_str(), &l.p), -1);
        EXPECT_EQ(QLIBCErrGet(), 0);
        EXPECT_EQ(items(l.p), std::vector<std::string>{"a"});
    }
    {
        FullList full;
        // A section name that cannot be appended fails the whole scan with OUT_OF_MEMORY instead
        // of being skipped.
        EXPECT_EQ(QLIBCFileEnumSection(ok.c_str(), &full.list.p), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_OUT_OF_MEMORY);
    }
    ListOwner l;
    // The address of a null list pointer is refused just like a null address.
    QLIBCList *none = nullptr;
    struct Case {
        const char *name;
        const char *file;
        QLIBCList **pp;
        int32_t code;
    } cases[] = {
        {"null file", nullptr, &l.p, QLIBC_ERR_BAD_PARAMETERS},
        {"null address", ok.c_str(), nullptr, QLIBC_ERR_BAD_PARAMETERS},
        {"null list", ok.c_str(), &none, QLIBC_ERR_BAD_PARAMETERS},
        {"missing file", missing.c_str(), &l.p, QLIBC_ERR_OPEN_FAILED},
        {"directory", dir.path().c_str(), &l.p, QLIBC_ERR_OPEN_FAILED},
    };
    // A directory opens but is still reported as OPEN_FAILED, never read as a file without
    // sections.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearErr();
        EXPECT_EQ(QLIBCFileEnumSection(c.file, c.pp), -1);
        EXPECT_EQ(QLIBCErrGet(), c.code);
    }
}

TEST(FileLineMatch, PlacesCommentsAndCase)
{
    // PREFIX tests the line's first bytes, SUFFIX the bytes before its last line feed or its end,
    // and no flag any position; PREFIX takes precedence when both are set. A line starting with
    // '#' or ';' matches nothing, not even an empty pattern, and an empty pattern matches any
    // other line, the empty one included.
    struct Case {
        const char *line, *pattern;
        int32_t flags;
        int result;
    } cases[] = {
        {"abc\n", "bc", QLIBC_FILE_MATCH_SUFFIX, 1},
        {"abc\n", "abcd", QLIBC_FILE_MATCH_SUFFIX, 0},
        {"abc", "bc", QLIBC_FILE_MATCH_SUFFIX, 1},
        {"abc\nxy", "bc", QLIBC_FILE_MATCH_SUFFIX, 1},  // ends at the last line feed
        {"abc\n", "ab", QLIBC_FILE_MATCH_SUFFIX, 0},
        {"abc", "ab", QLIBC_FILE_MATCH_PREFIX, 1},
        {"xabc", "ab", QLIBC_FILE_MATCH_PREFIX, 0},
        {"abc", "ab", QLIBC_FILE_MATCH_PREFIX | QLIBC_FILE_MATCH_SUFFIX, 1},  // prefix wins
        {"xabcx", "bc", 0, 1},
        {"xabcx", "cb", 0, 0},
        {"abc", "", 0, 1},
        {"", "", 0, 1},
        {"#abc", "abc", 0, 0},
        {";abc", "", 0, 0},
        {" #abc", "#", QLIBC_FILE_MATCH_PREFIX, 0},
        {"Hello.TXT", "txt", QLIBC_FILE_MATCH_SUFFIX, 0},
        {"Hello.TXT", "txt", QLIBC_FILE_MATCH_SUFFIX | QLIBC_FILE_MATCH_NOCASE, 1},
        {"stra\xC3\x9F" "e", "STRASSE", QLIBC_FILE_MATCH_NOCASE, 1},
        // A letter that grows from 2 to 6 bytes when upper-cased stays the
        // whole pattern: it must not match every line as an empty one would.
        {"abc", "\xCE\x90", QLIBC_FILE_MATCH_NOCASE, 0},
        {"x\xCE\x90y", "\xCE\x90", QLIBC_FILE_MATCH_NOCASE, 1},
        {"\xCE\x99\xCC\x88\xCC\x81", "\xCE\x90", QLIBC_FILE_MATCH_NOCASE | QLIBC_FILE_MATCH_PREFIX, 1},
        {"\xCE\x90\xCE\x90", "\xCE\x90", QLIBC_FILE_MATCH_NOCASE | QLIBC_FILE_MATCH_SUFFIX, 1},
        {"abc\xFF", "abc", QLIBC_FILE_MATCH_NOCASE, 0},  // cannot be upper-cased
    };
    // NOCASE compares both sides upper-cased as UTF-8, so a line and a pattern of different byte
    // lengths can still match, as the "STRASSE" case does, and a line holding bytes that are not
    // valid UTF-8 never matches.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.line) + " / " + c.pattern + " / " + std::to_string(c.flags));
        EXPECT_EQ(QLIBCFileLineMatch(c.line, c.pattern, c.flags), c.result);
    }
    // A null line, a null pattern or negative flags all give 0 like a miss, so only the
    // BAD_PARAMETERS code tells a bad call from a non-match.
    for (auto [line, pattern, flags] : {std::tuple<const char *, const char *, int32_t>{nullptr, "a", 0},
                                        {"a", nullptr, 0}, {"a", "a", -1}}) {
        clearErr();
        EXPECT_EQ(QLIBCFileLineMatch(line, pattern, flags), 0);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
    }
}

// The fixture builds one entry of each kind: a directory, regular files whose names start with '#'
// or '.', a lower-case and an upper-case suffix, a FIFO, a dangling link, and links to a file and
// to a directory.
class FileEnumDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        hvxtest::writeFile(dir / "f.txt", "x");
        hvxtest::writeFile(dir / "G.TXT", "x");
        hvxtest::writeFile(dir / "#hidden", "x");
        hvxtest::writeFile(dir / ".dot", "x");
        ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
        ASSERT_EQ(symlink("nowhere", (dir / "dead").c_str()), 0);
        ASSERT_EQ(symlink("f.txt", (dir / "link").c_str()), 0);
        ASSERT_EQ(symlink("sub", (dir / "sublink").c_str()), 0);
    }
    hvxtest::TempDir dir;
};

TEST_F(FileEnumDirTest, KindsAndPatterns)
{
    using V = std::vector<std::string>;
    // Links are classed by what they name, so 'link' counts as a file and 'sublink' as a
    // directory, while the FIFO and the dangling link never appear; no flag lists the same as both
    // flags, '.dot' is always listed, and an empty pattern leaves out only '#hidden'.
    struct Case {
        const char *name;
        const char *pattern;
        int32_t flags;
        V names;
    } cases[] = {
        {"both by default", nullptr, 0, {"#hidden", ".dot", "G.TXT", "f.txt", "link", "sub", "sublink"}},
        {"both asked", nullptr, QLIBC_FILE_ENUM_DIR | QLIBC_FILE_ENUM_REG,
         {"#hidden", ".dot", "G.TXT", "f.txt", "link", "sub", "sublink"}},
        {"directories", nullptr, QLIBC_FILE_ENUM_DIR, {"sub", "sublink"}},
        {"regular files", nullptr, QLIBC_FILE_ENUM_REG, {"#hidden", ".dot", "G.TXT", "f.txt", "link"}},
        {"empty pattern drops comment names", "", 0, {".dot", "G.TXT", "f.txt", "link", "sub", "sublink"}},
        {"suffix", ".txt", QLIBC_FILE_MATCH_SUFFIX, {"f.txt"}},
        {"suffix without case", ".txt", QLIBC_FILE_MATCH_SUFFIX | QLIBC_FILE_MATCH_NOCASE, {"G.TXT", "f.txt"}},
        {"prefix, directories", "sub", QLIBC_FILE_MATCH_PREFIX | QLIBC_FILE_ENUM_DIR, {"sub", "sublink"}},
        {"nothing matches", "zzz", 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ListOwner l;
        // The earlier item stays in the list and is counted in the result, hence the expected size
        // plus one.
        ASSERT_EQ(QLIBCListAppend(&l.p, "~earlier"), 0);
        EXPECT_EQ(QLIBCFileEnumDir(dir.path().c_str(), c.pattern, &l.p, c.flags),
                  static_cast<int32_t>(c.names.size() + 1));
        V want = c.names;
        want.push_back("~earlier");
        std::sort(want.begin(), want.end());
        EXPECT_EQ(items(l.p, true), want);
    }
}

TEST_F(FileEnumDirTest, Failures)
{
    {
        // A name that cannot be stored fails the listing instead of being
        // left out of it.
        FullList full;
        clearErr();
        // One name that cannot be stored fails the call with OUT_OF_MEMORY.
        EXPECT_EQ(QLIBCFileEnumDir(dir.path().c_str(), nullptr, &full.list.p, 0), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_OUT_OF_MEMORY);
    }
    ListOwner l;
    QLIBCList *none = nullptr;
    std::string missing = dir / "missing", file = dir / "f.txt";
    struct Case {
        const char *name;
        const char *dir;
        QLIBCList **pp;
        int32_t flags;
        int32_t code;
    } cases[] = {
        {"null directory", nullptr, &l.p, 0, QLIBC_ERR_BAD_PARAMETERS},
        {"null address", dir.path().c_str(), nullptr, 0, QLIBC_ERR_BAD_PARAMETERS},
        {"null list", dir.path().c_str(), &none, 0, QLIBC_ERR_BAD_PARAMETERS},
        {"negative flags", dir.path().c_str(), &l.p, -1, QLIBC_ERR_BAD_PARAMETERS},
        {"missing directory", missing.c_str(), &l.p, 0, QLIBC_ERR_OPEN_FAILED},
        {"not a directory", file.c_str(), &l.p, 0, QLIBC_ERR_OPEN_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clearErr();
        EXPECT_EQ(QLIBCFileEnumDir(c.dir, nullptr, c.pp, c.flags), -1);
        EXPECT_EQ(QLIBCErrGet(), c.code);
    }
    // None of the failing calls added anything to l, including the ones that got past the argument
    // checks.
    EXPECT_EQ(l.p->nItem, 0);
}

TEST_F(FileEnumDirTest, LongNamesAreExaminedInTheirOwnDirectory)
{
    // In a directory of a path of 3850 bytes or more, "dir/name" runs past
    // 4095 bytes; the first 4095 bytes of it name another entry, a directory.
    std::string deep = dir.path();
    int fd = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string part(200, 'd');
    // Adds 200-byte directories until the path reaches 3850 bytes; each is made and opened
    // relative to the last descriptor, so no single path argument grows long.
    while (deep.size() < 3850) {
        ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
        int sub = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE((fd = sub), 0);
        deep += "/" + part;
    }
    // cut is sized so that deep plus '/' plus cut is exactly 4095 bytes; name is cut with ten more
    // 'f's, so its full path cut at 4095 bytes names the directory cut instead.
    std::string cut(4095 - deep.size() - 1, 'f');
    std::string name = cut + "ffffffffff";
    // With deep at least 3850 bytes, cut holds at most 244 bytes and name at most 254, within the
    // 255-byte limit of a single name.
    ASSERT_LE(name.size(), 255u);
    int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(file, 0);
    close(file);
    ASSERT_EQ(mkdirat(fd, cut.c_str(), 0755), 0);
    close(fd);

    ListOwner files, dirs;
    // The file is found as regular and the directory as a directory, which holds only when each
    // entry's kind is looked up by its name inside its own directory, not through a cut-off full
    // path.
    EXPECT_EQ(QLIBCFileEnumDir(deep.c_str(), nullptr, &files.p, QLIBC_FILE_ENUM_REG), 1);
    EXPECT_EQ(items(files.p), std::vector<std::string>{name});
    EXPECT_EQ(QLIBCFileEnumDir(deep.c_str(), nullptr, &dirs.p, QLIBC_FILE_ENUM_DIR), 1);
    EXPECT_EQ(items(dirs.p), std::vector<std::string>{cut});
}

}  // namespace
