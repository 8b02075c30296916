// Pieces shared by the process sources of the core library.
#pragma once

#include <signal.h>
#include <stdarg.h>

// {szPath, the arguments of ap up to the first null one, null} on the heap
// (free it with free); null when it cannot be allocated.
char **QLIBCProcArgvBuild(const char *szPath, va_list ap);

// Child side: descriptors 0 to 2 onto /dev/null; left as inherited when
// /dev/null cannot be opened.
void QLIBCProcNullStdio();

namespace qlibc {

// While a child of ours is to be waited for, SIGCHLD must neither be ignored
// nor carry SA_NOCLDWAIT: the kernel would reap the child and its status would
// be lost, so a failed program would read as success. The guard lifts both for
// its scope and puts them back afterwards.
class SigchldWaitGuard {
public:
    SigchldWaitGuard();
    ~SigchldWaitGuard();
    SigchldWaitGuard(const SigchldWaitGuard &) = delete;
    SigchldWaitGuard &operator=(const SigchldWaitGuard &) = delete;

    // True when the caller's disposition would have reaped our children.
    bool lifted() const { return kind_ != Kind::None; }

private:
    enum class Kind { None, NoCldWait, Ignored };
    Kind kind_ = Kind::None;
    struct sigaction saved_ {};
};

}  // namespace qlibc
