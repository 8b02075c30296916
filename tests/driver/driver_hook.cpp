// Driver actions for the upgrade hooks: what a hook child gets as its
// standard streams inside the machine.
#include <sys/stat.h>

#include <string>

#include "driver_actions.h"
#include "run/hooks.h"

namespace {

using hvxdriver::print;

// 0 when descriptors 0 to 2 are all the machine's /dev/null, else 10 plus
// the first that is not.
int StreamsOnNull()
{
    struct stat null;
    if (stat("/dev/null", &null) != 0) return 20;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != null.st_rdev) return 10 + fd;
    }
    return 0;
}

int act(char **argv, int, int i)
{
    std::string a = argv[i];
    // The driver's own streams first, so the child's answer means something.
    if (a == "hookstreams") return print("driver", StreamsOnNull()), print(a, HookActionRun(StreamsOnNull)), 1;
    return 0;
}

const bool registered = hvxdriver::addActions(act);

}  // namespace
