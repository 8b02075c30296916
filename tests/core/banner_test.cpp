/*
 * Checks the build banner printer against date strings in the compiler's __DATE__ form. Each
 * call's standard output is captured through a temporary file and compared with the expected
 * sentence, which is empty when the date is short, blank or null.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "qlibc_banner.h"
#include "temp_dir.h"

namespace {

// What the call wrote to standard output.
std::string CaptureStdout(const std::function<void()> &call)
{
    hvxtest::TempDir dir;
    std::string path = dir / "stdout";
    // Flushing first keeps text already buffered for the old output out of the file. The second
    // flush gets the call's output into the file before the descriptor is put back.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    call();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return hvxtest::readFile(path);
}

TEST(BuildBanner, ProductTextYearBuildText)
{
    struct Case {
        const char *date;
        const char *banner;
    } cases[] = {
        {"Dec 10 2026", "HVX NAS OS Updater 2026 edition; built by the HVX NAS team.\n"},
        {"Mar  1 2031", "HVX NAS OS Updater 2031 edition; built by the HVX NAS team.\n"},
        // Only the first 15 characters count: what follows their last blank is printed.
        {"Jan  1 2027 extra words", "HVX NAS OS Updater ext edition; built by the HVX NAS team.\n"},
        {"Dec102026", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.date ? c.date : "null");
        EXPECT_EQ(CaptureStdout([&] { BuildBannerPrintDate(c.date); }), c.banner);
    }
}

TEST(BuildBanner, CompiledDateGivesItsYear)
{
    // __DATE__ reads like "Dec 10 2026", so everything from offset 7 on is the year, here "2026".
    std::string year = std::string(__DATE__).substr(7);
    EXPECT_EQ(CaptureStdout([] { BuildBannerPrint(); }),
              "HVX NAS OS Updater " + year + " edition; built by the HVX NAS team.\n");
}

}  // namespace
