// The partition tool stand-in of the simulated NAS, with the one command
// line the system uses: "sfdisk -l -uS -N<n> DEVICE". It prints the listing
// line of partition n, "device [*] start end sectors type name", read from
// the MBR of the device, and fails with a message on standard error for a
// partition that is not there. Only primary partitions (1 to 4) exist.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

int usage()
{
    fprintf(stderr, "usage: sfdisk -l -uS -N<partition> <device>\n");
    return 1;
}

const char *typeName(unsigned type)
{
    switch (type) {
    case 0x05: return "Extended";
    case 0x07: return "HPFS/NTFS/exFAT";
    case 0x0b: return "W95 FAT32";
    case 0x0c: return "W95 FAT32 (LBA)";
    case 0x0f: return "W95 Ext'd (LBA)";
    case 0x82: return "Linux swap / Solaris";
    case 0x83: return "Linux";
    case 0x8e: return "Linux LVM";
    case 0xef: return "EFI (FAT-12/16/32)";
    case 0xfd: return "Linux raid autodetect";
    default: return "Unknown";
    }
}

uint32_t le32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

}  // namespace

int main(int argc, char **argv)
{
    bool list = false, sectors = false;
    long number = -1;
    const char *device = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "-l") == 0) {
            list = true;
        } else if (strcmp(a, "-uS") == 0) {
            sectors = true;
        } else if (strncmp(a, "-N", 2) == 0) {
            char *end;
            errno = 0;
            number = strtol(a + 2, &end, 10);
            if (a[2] == '\0' || *end != '\0' || errno || number < 1) return usage();
        } else if (a[0] == '-' || device) {
            return usage();
        } else {
            device = a;
        }
    }
    if (!list || !sectors || number < 1 || !device) return usage();

    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "sfdisk: cannot open %s: %s\n", device, strerror(errno));
        return 1;
    }
    unsigned char mbr[512];
    ssize_t n = pread(fd, mbr, sizeof mbr, 0);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof mbr) || mbr[510] != 0x55 || mbr[511] != 0xaa) {
        fprintf(stderr, "sfdisk: %s: no partition table\n", device);
        return 1;
    }
    const unsigned char *e = mbr + 446 + 16 * (number - 1);
    if (number > 4 || e[4] == 0) {
        fprintf(stderr, "sfdisk: %s: partition %ld does not exist\n", device, number);
        return 1;
    }
    uint64_t start = le32(e + 8), count = le32(e + 12);
    std::string name = device;
    if (!name.empty() && name.back() >= '0' && name.back() <= '9') name += 'p';
    name += std::to_string(number);
    printf("%-12s %c %10llu %10llu %10llu %3x  %s\n", name.c_str(), e[0] == 0x80 ? '*' : ' ',
           static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + count - 1),
           static_cast<unsigned long long>(count), e[4], typeName(e[4]));
    return 0;
}
