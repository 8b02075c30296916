// Leak checks for bodies that run in forked children: a child that ends with
// _exit never reaches the leak checker's own pass at exit, so the body asks
// for one before it returns.
//
//   EXPECT_TRUE(hvxtest::noLeaks());
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace hvxtest {

// True when the leak checker found nothing unreachable (always true in a
// build without it). The leaks found are printed on standard error.
inline bool noLeaks()
{
#if defined(__SANITIZE_ADDRESS__)
    return __lsan_do_recoverable_leak_check() == 0;
#else
    return true;
#endif
}

}  // namespace hvxtest
