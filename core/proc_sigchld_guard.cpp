#include "qlibc_proc_internal.h"

namespace qlibc {

SigchldWaitGuard::SigchldWaitGuard()
{
    if (sigaction(SIGCHLD, nullptr, &saved_) != 0) return;
    struct sigaction act = saved_;
    // The kernel reads the handler word alone: SIG_IGN ignores, and reaps,
    // with or without SA_SIGINFO.
    if (saved_.sa_handler == SIG_IGN) {
        act.sa_handler = SIG_DFL;
        act.sa_flags &= ~(SA_NOCLDWAIT | SA_SIGINFO);
        if (sigaction(SIGCHLD, &act, nullptr) == 0) kind_ = Kind::Ignored;
    } else if (saved_.sa_flags & SA_NOCLDWAIT) {
        act.sa_flags &= ~SA_NOCLDWAIT;
        if (sigaction(SIGCHLD, &act, nullptr) == 0) kind_ = Kind::NoCldWait;
    }
}

SigchldWaitGuard::~SigchldWaitGuard()
{
    if (kind_ == Kind::Ignored) {
        sigaction(SIGCHLD, &saved_, nullptr);
    } else if (kind_ == Kind::NoCldWait) {
        // A handler installed meanwhile stays; only the flag comes back.
        struct sigaction act;
        if (sigaction(SIGCHLD, nullptr, &act) == 0) {
            act.sa_flags |= SA_NOCLDWAIT;
            sigaction(SIGCHLD, &act, nullptr);
        }
    }
}

}  // namespace qlibc
