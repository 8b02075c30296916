// A sample NAS and patch, for the demo and as a starting point for tests.
#pragma once

#include "hvxsim/machine.h"

namespace hvxsim {

// An installed system (6.2-7500) with /volume1 (256 MiB: a tmpfs, or an ext4
// image when the machine's Options::volumesOnImages is set), both boot
// partitions as ext2 images (the second with the boot files and their
// checksum file), and /dev/sda with the system partition holding the same
// installed system.
void sampleNas(Machine &m);

// A patch (6.2-7600) with the boot images, its VERSION and checksum file;
// the program is the built updater unless set otherwise.
Patch samplePatch();

}  // namespace hvxsim
