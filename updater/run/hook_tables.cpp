#include "run/hooks.h"

// Placeholders: this release ties no work to the installed build, yet the
// user interface runs both hook modes and expects them to succeed.
const HookEntry rgPreHooks[] = {
    {0, HookPreActionNone, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};
const HookEntry rgPostHooks[] = {
    {0, HookPostActionNone, HOOK_TYPE_HARD},
    {0, nullptr, 0},
};
