// Runs the library driver (tests/driver) inside a simulated machine and reads
// its "name=result" lines back.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "eventually.h"
#include "hvxsim/machine.h"
#include "test_paths.h"

namespace hvxtest {

inline constexpr const char *kDriver = "/root/hvx_driver";
inline constexpr key_t kBootSemKey = 0x9335808;

inline void installDriver(hvxsim::Machine &m)
{
    m.installProgram(buildPath("tests/driver/hvx_driver"), kDriver);
}

inline hvxsim::Command driverCommand(const std::vector<std::string> &actions)
{
    hvxsim::Command c;
    c.program = kDriver;
    c.args = actions;
    c.timeLimit = std::chrono::seconds(30);
    return c;
}

inline std::vector<std::string> lines(const std::string &out)
{
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
}

// Runs the actions to their end; the driver itself must succeed.
inline std::vector<std::string> drive(hvxsim::Machine &m, const std::vector<std::string> &actions)
{
    hvxsim::RunResult r = m.run(driverCommand(actions));
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    return lines(r.out);
}

// Waits until the running driver has printed the line.
inline bool printed(hvxsim::Process &p, const std::string &line,
                    std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    return eventually([&] {
        auto seen = lines(p.out());
        return std::find(seen.begin(), seen.end(), line) != seen.end();
    }, limit);
}

// Waits until n processes wait on the boot semaphore.
inline bool waiters(hvxsim::Machine &m, int n, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    return eventually([&] {
        auto s = m.semaphore(kBootSemKey);
        return s && s->waiting == n;
    }, limit);
}

}  // namespace hvxtest
