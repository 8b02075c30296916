// The root collator when ICU cannot open it: every comparison fails and
// tries again, until one succeeds and is kept.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "qlibc_err.h"
#include "qlibc_unicode.h"

namespace {

bool gCollationDataMissing = true;
int gOpenCalls = 0;

#define HVX_STR2(x) #x
#define HVX_STR(x) HVX_STR2(x)

}  // namespace

// ucol.h renames the entry point to its versioned name; this definition
// takes the library's calls in this binary.
extern "C" UCollator *ucol_open(const char *loc, UErrorCode *status)
{
    ++gOpenCalls;
    if (gCollationDataMissing) {
        *status = U_MISSING_RESOURCE_ERROR;
        return nullptr;
    }
    using Fn = UCollator *(*)(const char *, UErrorCode *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, HVX_STR(ucol_open)));
    return real(loc, status);
}

namespace {

TEST(UnicodeOpenCollator, FailureIsRetriedThenCached)
{
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCUnicodeUtf8StrCaseCmp("a", "B"), -2);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_OPEN_FAILED);
        EXPECT_STREQ(QLIBCErrGetFile(), "unicode_open_collator.cpp");
        EXPECT_EQ(gOpenCalls, attempt);
    }
    gCollationDataMissing = false;
    EXPECT_EQ(QLIBCUnicodeUtf8StrCaseCmp("a", "B"), -1);
    EXPECT_EQ(QLIBCUnicodeUtf8StrCaseCmp("b", "A"), 1);
    UCollator *c = QLIBCUnicodeOpenCollator();
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(gOpenCalls, 3);
}

}  // namespace
