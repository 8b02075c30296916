// Images behind the machine's block devices.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hvxsim {

// One file system image. An empty type leaves the image zeroed (no file
// system at all); files are written into it before the program runs.
struct FsSpec {
    std::string type = "ext2";  // any type mke2fs makes: ext2, ext3, ext4
    uint64_t bytes = 8ull << 20;
    std::map<std::string, std::string> files;  // path inside -> content
};

struct PartitionSpec {
    uint64_t start = 0;     // first sector (512 bytes); 0 places it after the previous
    uint64_t sectors = 0;
    uint8_t type = 0x83;
    bool bootable = false;
    // Made in the partition; none leaves it zeroed. Bytes 0 fills the partition.
    std::optional<FsSpec> fs;
};

// A disk with an MBR partition table: primary partitions 1 to 4.
struct DiskSpec {
    uint64_t bytes = 64ull << 20;
    std::vector<PartitionSpec> partitions;
};

// Fills in default starts (after the previous partition, 1 MiB aligned) and
// checks the layout; throws when partitions overlap or do not fit.
DiskSpec layOut(const DiskSpec &disk);
// Sector 0 of the disk: the MBR with the laid-out partitions.
std::string mbrSector(const DiskSpec &disk);

}  // namespace hvxsim
