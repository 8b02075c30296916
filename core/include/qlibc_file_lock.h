// Per-thread table of the platform's lock files.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// One slot of the per-thread lock-file table that QLIBCFileLockTableGet hands out.
typedef struct QLIBCFileLockEntry {
    FILE *fp;
    const char *szLockFile;
    uint32_t bit;
    int32_t lockCount;
    int32_t lockKind;
} QLIBCFileLockEntry;

QLIBCFileLockEntry *QLIBCFileLockTableGet(void);
int QLIBCFileLockTableCloseAll(void);
// Takes and returns nothing, the shape of a pthread_atfork child handler.
void QLIBCFileLockTableAtForkChild(void);
// Takes void * rather than a table pointer, the shape of a pthread key destructor.
void QLIBCFileLockTableFree(void *pTable);

#ifdef __cplusplus
}
#endif
