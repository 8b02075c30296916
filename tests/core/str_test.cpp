#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "qlibc_err.h"
#include "qlibc_str.h"

namespace {

TEST(StrSep, SkipsEmptyTokens)
{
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
        EXPECT_EQ(QLIBCStrSep(&cursor, c.delim), nullptr);
    }
    char text[] = "a";
    char *cursor = text;
    char *none = nullptr;
    EXPECT_EQ(QLIBCStrSep(nullptr, ","), nullptr);
    EXPECT_EQ(QLIBCStrSep(&none, ","), nullptr);
    EXPECT_EQ(QLIBCStrSep(&cursor, nullptr), nullptr);
    EXPECT_STREQ(text, "a");
}

TEST(StrTrimSpace, BlanksThenOnePairOfQuotes)
{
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
        memset(dst, 'Z', sizeof dst);
        EXPECT_EQ(QLIBCStrTrimSpace(src.data(), dst), len);
        EXPECT_STREQ(dst, c.trimmed);
        EXPECT_EQ(src, c.src);
    }
}

TEST(StrTrimSpace, DestinationPlacement)
{
    // Before the source is allowed, even when the two overlap.
    char buf[] = "XXXX  \"abc\"  ";
    EXPECT_EQ(QLIBCStrTrimSpace(buf + 4, buf), 3);
    EXPECT_STREQ(buf, "abc");

    char text[] = "  abc  ";
    size_t len = strlen(text);
    for (size_t offset : {size_t{1}, size_t{3}, len}) {
        SCOPED_TRACE(offset);
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCStrTrimSpace(text, text + offset), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
        EXPECT_STREQ(text, "  abc  ");
    }
    QLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(QLIBCStrTrimSpace(nullptr, buf), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_PARAMETERS);
}

}  // namespace
