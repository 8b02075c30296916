// The pause between two polls of a child: it ends early when the child does,
// so that the poller sees the end at once rather than up to a pause later.
#pragma once

#include <sys/types.h>

// Returns once the child pid has ended or the seconds have passed, whichever
// is first, and leaves the child for waitpid. A pid that names no process
// returns at once; where the kernel cannot watch a process by descriptor
// the whole time is slept.
void UPDTChildWait(pid_t pid, unsigned int seconds);
