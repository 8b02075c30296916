/*
 * Checks the library's per-thread error record: QLIBCErrSet stores a code with a source file and
 * line, and the three getters read them back only on the thread that set them. A later failure
 * overwrites an earlier one, while a successful call such as QLIBCErrorLogSet leaves the record as
 * it was. QLIBCErrorLogSet appends one line per call to a log file and, when it fails, returns -1
 * with a code and its own source file name.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <thread>

#include "qlibc_err.h"
#include "temp_dir.h"

namespace {

TEST(ErrState, FreshThreadIsZeroAndStateIsPerThread)
{
    // The main thread sets its record first, so the new thread reading zero and null shows the
    // record is not shared between threads.
    QLIBCErrSet(QLIBC_ERR_KEY_NOT_FOUND, "main.cpp", 7);
    int32_t code = -1, line = -1;
    const char *file = "unset";
    // The lambda captures by reference, and join() ends the thread before any of the checks below
    // read code, file and line.
    std::thread([&] {
        code = QLIBCErrGet();
        file = QLIBCErrGetFile();
        line = QLIBCErrGetLine();
        QLIBCErrSet(QLIBC_ERR_OUT_OF_MEMORY, "other.cpp", 9);
    }).join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(line, 0);
    // The other thread's failure stays there.
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_KEY_NOT_FOUND);
    EXPECT_STREQ(QLIBCErrGetFile(), "main.cpp");
    EXPECT_EQ(QLIBCErrGetLine(), 7);
}

TEST(ErrState, LastFailureWinsAndSuccessLeavesIt)
{
    hvxtest::TempDir dir;
    QLIBCErrSet(QLIBC_ERR_OPEN_FAILED, "a.cpp", 1);
    QLIBCErrSet(QLIBC_ERR_UNKNOWN_STREAM, "b.cpp", 2);
    ASSERT_EQ(QLIBCErrorLogSet((dir / "log").c_str(), "fine"), 0);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_UNKNOWN_STREAM);
    EXPECT_STREQ(QLIBCErrGetFile(), "b.cpp");
    EXPECT_EQ(QLIBCErrGetLine(), 2);
    char text[16];
    // Printing the stored code as four upper-case hex digits pins QLIBC_ERR_UNKNOWN_STREAM to the
    // value 0xE300.
    snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(QLIBCErrGet()));
    EXPECT_STREQ(text, "0xE300");
}

TEST(ErrorLogSet, AppendsLinesAndCreatesFile)
{
    hvxtest::TempDir dir;
    std::string log = dir / "update.log";
    ASSERT_EQ(QLIBCErrorLogSet(log.c_str(), "first"), 0);
    // An empty text still writes its line feed, which appears as the empty middle line.
    ASSERT_EQ(QLIBCErrorLogSet(log.c_str(), ""), 0);
    ASSERT_EQ(QLIBCErrorLogSet(log.c_str(), "third"), 0);
    EXPECT_EQ(hvxtest::readFile(log), "first\n\nthird\n");
}

TEST(ErrorLogSet, Failures)
{
    hvxtest::TempDir dir;
    std::string log = dir / "log";
    hvxtest::writeFile(log, "kept\n");

    struct Case {
        const char *name;
        const char *path;
        const char *text;
        int32_t code;
    } cases[] = {
        {"null path", nullptr, "x", QLIBC_ERR_BAD_PARAMETERS},
        {"null text", log.c_str(), nullptr, QLIBC_ERR_BAD_PARAMETERS},
        {"missing directory", "/nonexistent-dir-hvx/log", "x", QLIBC_ERR_OPEN_FAILED},
        // The write is buffered: only the flush finds the device full.
        {"flush fails", "/dev/full", "x", QLIBC_ERR_WRITE_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing before each case shows the code was set by this call and not left over from the
        // one before.
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCErrorLogSet(c.path, c.text), -1);
        EXPECT_EQ(QLIBCErrGet(), c.code);
        EXPECT_STREQ(QLIBCErrGetFile(), "error_log_set.cpp");
    }
    // None of the failed calls wrote to, emptied or replaced the existing log.
    EXPECT_EQ(hvxtest::readFile(log), "kept\n");
}

}  // namespace
