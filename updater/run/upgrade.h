// The upgrade run: the program's ordinary mode. It moves the machine from the
// installed system to the patch in four stages (analysis, flash update of the
// boot partitions, post-action, completion), each shown on the progress
// file, and ends every failure in one epilogue.
#pragma once

// The options of the command line that steer the run; the volume, the group
// flag and the other settings are the process-wide ones.
typedef struct UPDTUpgradeFlags {
    int bSmallUpdate;   // -r: only the unique test, no verification, no payload
    int bBackupAlways;  // -i: the migration backup in a small update too
    int bStageS;        // -s: the last stage letter is S instead of R
    int bDecompress;    // -x: the system archive is decompressed whatever the space
} UPDTUpgradeFlags;

// Runs the upgrade from the patch directory that szProgram (the program's
// path as it was started) names, and returns the exit code: 0, or the code of
// the failed step (the progress file then holds its stage and the negated
// code).
int UPDTUpgradeRun(const char *szProgram, const UPDTUpgradeFlags *pFlags);
