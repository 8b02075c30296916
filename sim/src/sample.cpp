/*
 * Builds a sample machine and a patch for it: sampleNas lays out a system, a volume, two identical
 * ext2 boot filesystems and a disk whose first partition receives the system files. samplePatch
 * offers boot files made from other seeds, so they differ from the installed ones.
 */
#include "hvxsim/sample.h"

namespace hvxsim {

namespace {
// The boot files as the second boot partition holds them, by partition name.
std::map<std::string, std::string> bootFiles(uint32_t seed)
{
    std::map<std::string, std::string> files = {{"/zImage", sampleBytes(256 << 10, seed)},
                                                {"/rd.gz", sampleBytes(512 << 10, seed + 1)},
                                                {"/vendor", sampleBytes(1 << 10, seed + 2)},
                                                {"/grub_cksum.kova", sampleBytes(64, seed + 3)}};
    std::string sums;
    // Map order lists the files by sorted path; the checksum file is added after the loop, so it
    // never lists itself.
    for (const auto &[path, content] : files) sums += checksumLine(path.substr(1), content) + "\n";
    files["/checksum.kova"] = sums;
    return files;
}
}  // namespace

void sampleNas(Machine &m)
{
    SystemSpec sys;
    m.installSystem(sys);
    m.addVolume("/volume1", 256ull << 20);
    m.attachFilesystem("/dev/kovaboot1", FsSpec{"ext2", 16ull << 20, bootFiles(1)});
    m.attachFilesystem("/dev/kovaboot2", FsSpec{"ext2", 16ull << 20, bootFiles(1)});
    DiskSpec disk;
    disk.bytes = 128ull << 20;
    disk.partitions = {{0, 96 * 2048, 0xfd, false, FsSpec{"ext4", 0, {}}}, {0, 16 * 2048, 0xfd, false, {}}};
    m.attachDisk("/dev/sda", disk);
    // The partition can only be inspected once attachDisk has run; its tree receives the files for
    // the same spec installSystem used.
    Machine::Mounted root = m.inspect("/dev/sda1", "ext4");
    installSystemFiles(root.tree(), sys);
}

Patch samplePatch()
{
    Patch p;
    p.version(PatchVersion{});
    auto files = bootFiles(100);
    // checksum.kova is not copied into the patch.
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.kova"}) p.file(name, files["/" + std::string(name)]);
    p.file("vender", files["/vendor"]);  // the patch's name for the vendor file
    return p;
}

}  // namespace hvxsim
