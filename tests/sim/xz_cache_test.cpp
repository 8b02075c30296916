// The archives xzCompress keeps in the build tree: handed back only for the
// same data byte for byte, never for other data that a stored file claims,
// nor when the stored archive was changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hvxsim/machine.h"
#include "hvxsim/update.h"
#include "temp_dir.h"

namespace {

using namespace hvxsim;

// What the machine's xz makes of the archive again.
std::string decompressed(Machine &m, const std::string &archive)
{
    Command c;
    c.program = "/usr/bin/xz";
    c.args = {"-dc"};
    c.input = archive;
    RunResult r = m.run(c);
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    return r.out;
}

// Data of this test's own, so that no test beside it shares its entries.
std::string data(char which)
{
    std::string out;
    for (int line = 0; line < 4000; ++line)
        out += "xz cache test " + std::string(1, which) + " " + std::to_string(line) + "\n";
    return out;
}

TEST(XzCompress, KeptArchiveOnlyForTheSameData)
{
    Machine m;
    const std::string one = data('1'), two = data('2');
    ASSERT_EQ(one.size(), two.size());
    ASSERT_NE(xzCachePath(one), xzCachePath(two));

    const std::string archive = xzCompress(m, one);
    EXPECT_EQ(decompressed(m, archive), one);
    ASSERT_TRUE(std::filesystem::exists(xzCachePath(one)));
    EXPECT_EQ(xzCompress(m, one), archive);

    // A stored file at two's name that holds one and its archive: two's
    // archive is made anew, and then kept in its place.
    std::filesystem::copy_file(xzCachePath(one), xzCachePath(two), std::filesystem::copy_options::overwrite_existing);
    const std::string second = xzCompress(m, two);
    EXPECT_EQ(decompressed(m, second), two);
    EXPECT_EQ(xzCompress(m, two), second);

    // A byte of the stored archive changed: no longer handed back.
    std::string stored = hvxtest::readFile(xzCachePath(one));
    stored[stored.size() - 40] ^= 0x01;
    hvxtest::writeFile(xzCachePath(one), stored);
    EXPECT_EQ(xzCompress(m, one), archive);
    EXPECT_NE(hvxtest::readFile(xzCachePath(one)), stored);
}

}  // namespace
