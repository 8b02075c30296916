// Actions tied to the installed build, run once before an upgrade and once
// after it, each in a child process of its own.
#pragma once

#include <stdint.h>

typedef int (*HookAction)(void);

// A row whose failure stops a pre-upgrade run; any other type only logs.
#define HOOK_TYPE_HARD 2

typedef struct HookEntry {
    uint32_t version;  // 0: every build; else the highest build the row applies to
    HookAction action; // null ends a table
    int32_t type;
} HookEntry;

// The pre- and post-upgrade tables, each ended by a row without action; in a
// file of their own, so a test program can link tables of its own instead.
extern const HookEntry rgPreHooks[];
extern const HookEntry rgPostHooks[];

// isPre 1 runs the pre-upgrade table, anything else the post-upgrade one,
// for the installed build. 0, or in a pre-upgrade run the result of the
// first failing hard row.
int HookExecute(int isPre);

// The rows of rgTable up to its end row, as HookExecute runs them for the
// given build: isPre 1 stops at the first failing hard row with its result.
int HookTableExecute(const HookEntry *rgTable, int isPre, uint32_t build);

// -1 for a null entry; 0 when the row does not apply to the build; else the
// result of HookActionRun for its action.
int HookEntryExecute(const HookEntry *pEntry, uint32_t build);

// Runs the action in a child with its standard streams on /dev/null: the
// child's exit code (the low 8 bits of the action's result), 0 for a child
// ended by a signal, -1 when no child could be started.
int HookActionRun(HookAction action);

// The installed system's "buildnumber", 0 when none can be read.
uint32_t HookBuildNumberGet(void);

int HookPreActionNone(void);
int HookPostActionNone(void);
