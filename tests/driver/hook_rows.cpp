// Hook tables of the tests' own, linked into a copy of the updater in place
// of the shipped placeholders: each table's row fails with a code of its own,
// so a test sees which table a mode ran.
#include "run/hooks.h"

namespace {

int PreRowFails() { return 3; }
int PostRowFails() { return 5; }

}  // namespace

const HookEntry rgPreHooks[] = {
    {0, PreRowFails, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};
const HookEntry rgPostHooks[] = {
    {0, PostRowFails, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};
