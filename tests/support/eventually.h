// Waits in real time for something another process does, without a fixed
// sleep: how soon it happens depends on the machine's load.
//
//   ASSERT_TRUE(hvxtest::eventually([&] { return done(); }));
#pragma once

#include <chrono>
#include <thread>

namespace hvxtest {

// Whether the condition comes true within the limit, looked at every 10 ms.
// The limit only bounds a failure: it is far above what a loaded machine
// takes, so that a slow scheduler never decides a test.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace hvxtest
