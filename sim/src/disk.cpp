/*
 * Turns a disk description into one with every partition's start fixed and checked, and builds the
 * disk's MBR sector from it. layOut places each partition whose start is 0 on the next 1 MiB
 * boundary after the partition listed before it. It rejects more than four partitions, empty ones,
 * overlaps, and any that run past the disk's end or past 32-bit sector numbers. It also gives a
 * file system without a size the whole partition. mbrSector runs layOut itself, so callers may
 * pass a spec that has not been laid out.
 */
#include "hvxsim/disk.h"

#include <stdexcept>

namespace hvxsim {

namespace {
constexpr uint64_t kSector = 512;
constexpr uint64_t kAlign = 2048;  // 1 MiB in sectors

// Writes the low 32 bits of v little-endian into s at offset `at`; higher bits are dropped, which
// is why layOut caps every partition's end at 0xffffffff.
void put32(std::string &s, size_t at, uint64_t v)
{
    for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}
}  // namespace

DiskSpec layOut(const DiskSpec &disk)
{
    if (disk.partitions.size() > 4) throw std::invalid_argument("an MBR holds at most 4 primary partitions");
    uint64_t total = disk.bytes / kSector;
    DiskSpec out = disk;
    uint64_t next = kAlign;
    for (size_t i = 0; i < out.partitions.size(); ++i) {
        auto &p = out.partitions[i];
        if (p.sectors == 0) throw std::invalid_argument("partition " + std::to_string(i + 1) + " has no sectors");
        // A start of 0 means "place it": rounds `next` up to the alignment. The first partition
        // lands at 2048; after one ending at sector 3048 the next goes to 4096.
        if (p.start == 0) p.start = (next + kAlign - 1) / kAlign * kAlign;
        if (p.start + p.sectors > total || p.start + p.sectors > 0xffffffffull)
            throw std::invalid_argument("partition " + std::to_string(i + 1) + " does not fit the disk");
        for (size_t j = 0; j < i; ++j) {
            const auto &q = out.partitions[j];
            // Half-open ranges overlap when each one starts before the other ends.
            if (p.start < q.start + q.sectors && q.start < p.start + p.sectors)
                throw std::invalid_argument("partitions " + std::to_string(j + 1) + " and " + std::to_string(i + 1) +
                                            " overlap");
        }
        if (p.start == 0) throw std::invalid_argument("a partition cannot start at the table's sector");
        // A file system with no size is given its whole partition.
        if (p.fs && p.fs->bytes == 0) p.fs->bytes = p.sectors * kSector;
        if (p.fs && p.fs->bytes > p.sectors * kSector)
            throw std::invalid_argument("file system of partition " + std::to_string(i + 1) + " is larger than it");
        // `next` follows the partition just listed, not the highest one, so an explicit start
        // placed early pulls later automatic starts back with it.
        next = p.start + p.sectors;
    }
    return out;
}

std::string mbrSector(const DiskSpec &disk)
{
    DiskSpec d = layOut(disk);
    std::string s(kSector, '\0');
    put32(s, 440, 0x48565853);  // disk signature
    for (size_t i = 0; i < d.partitions.size(); ++i) {
        const auto &p = d.partitions[i];
        // Each partition gets a 16-byte entry from offset 446; layOut already limits them to four.
        size_t e = 446 + 16 * i;
        s[e] = p.bootable ? static_cast<char>(0x80) : 0;
        // CHS fields hold the "use LBA" marker.
        s[e + 1] = static_cast<char>(0xfe);
        s[e + 2] = static_cast<char>(0xff);
        s[e + 3] = static_cast<char>(0xff);
        s[e + 4] = static_cast<char>(p.type);
        s[e + 5] = static_cast<char>(0xfe);
        s[e + 6] = static_cast<char>(0xff);
        s[e + 7] = static_cast<char>(0xff);
        // The LBA start and sector count go at entry offsets 8 and 12.
        put32(s, e + 8, p.start);
        put32(s, e + 12, p.sectors);
    }
    // The boot signature closes the sector.
    s[510] = 0x55;
    s[511] = static_cast<char>(0xaa);
    return s;
}

}  // namespace hvxsim
