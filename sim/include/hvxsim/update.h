// What a whole update on the simulated NAS needs beyond the sample NAS: a
// patch that installs on it, and the test hooks that record every progress
// line and inject the failures a machine cannot make for real.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hvxsim/machine.h"

namespace hvxsim {

// The hooks library inside the machine, for Command::preload once
// installHooks has run. HVX_SIM_FAULTS in Command::env names the failures
// (see sim/standins/hooks/hooks.c).
inline constexpr const char *kHooksLib = "/.sim/lib/libsim_hooks.so";
void installHooks(Machine &m);
// The progress texts the recorder saw, in order, each as written
// ("P:60:      "); empty before the first write.
std::vector<std::string> progressSeen(Machine &m);

struct UpdatePatchSpec {
    PatchVersion version;           // the extract sizes are filled in from what is built
    size_t archiveBytes = 2u << 20;  // the system archive's largest file, before compression
    bool archive = true;            // "hda1.tgz", xz-compressed tar
    bool bios = true;               // "bios.ROM"
    bool packages = true;           // "packages/", "indexdb.txz", "kovahdpack_img.txz"
    size_t zImageBytes = 256u << 10;
    std::vector<std::string> leaveOut;  // boot images not to bring
};

// The boot images the update patch brings (zImage, rd.gz, grub_cksum.kova),
// by name; other than those of the sample NAS.
std::map<std::string, std::string> updateImages(size_t zImageBytes = 256u << 10);

// The files of a patch (6.2-7600 by default) that installs on the sample NAS:
// the boot images (without a vendor file), a BIOS image, the system archive
// and the packages; VERSION carries their extract sizes. The machine runs
// the host's tar and xz to build the archives. Add files, then seal.
Patch updatePatchFiles(Machine &m, const UpdatePatchSpec &want = {});
// Gives the patch its checksum file: a line for every listed entry, for
// VERSION and for the program file.
void sealUpdatePatch(Patch &p);
// updatePatchFiles, sealed.
Patch updatePatch(Machine &m, const UpdatePatchSpec &want = {});

// The data as the machine's xz compresses it. Each archive made is kept in
// the build tree (xzCachePath) and handed back for the same data, byte for
// byte, without running xz again.
std::string xzCompress(Machine &m, const std::string &data);
// Where the archive of the data is kept, with the data it was made from.
std::string xzCachePath(const std::string &data);

}  // namespace hvxsim
