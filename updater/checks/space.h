// The analysis before an upgrade: the patch's record, room on the system
// partition, the version gates, the platform and, for old running systems,
// room on an internal volume.
#pragma once

#include <stdint.h>

#include "checks/version.h"

// Fills *pPatch from the patch directory and decides whether the patch may
// go on: 0, or the refusal's code (7 or 9, 16, 6 or 8, 13, 20 or 10, 12, 16,
// 5). With noInitrd the installed system on the disk is gated too, on
// "/tmpRoot", which is unmounted before every return.
int CheckPackageSize(int noInitrd, PatchVersionInfo *pPatch);

// 1 when the system partition holds an archive of the given size in KB plus
// the headroom, else 0 (also when its size cannot be read).
int IsSystemPartitionSufficient(uint64_t extractKB);

// 1 when partition 1 of "/dev/sda", of the given size in sectors, belongs to
// an old layout that counts as larger than it is.
int IsSystemPartitionResizeable(uint64_t sectors);

// The kilobytes an internal volume must have free, strictly more, for
// packages of packageKB: twice their size, and for a negative size more than
// any volume holds.
uint64_t UPDTPackagesNeedKB(int64_t packageKB);
