// Where a thread of this process waits, for tests that must act while a call
// is blocked (a signal that has to interrupt it, a child that has to end
// during it) rather than after a sleep that a loaded machine outlasts.
//
//   ASSERT_TRUE(hvxtest::eventually([&] { return hvxtest::blockedIn(tid, SYS_read); }, 60s));
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace hvxtest {

// Whether the thread sleeps inside the system call numbered nr: its
// "syscall" file starts with the number only while it is blocked there.
inline bool blockedIn(pid_t tid, long nr)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long now = -1;
    return in >> now && now == nr;
}

}  // namespace hvxtest
