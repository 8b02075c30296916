// cksum -o 3 FILE...: prints "<crc> <size> <name>" for each file, the crc
// being CRC-32 as zlib's crc32() computes it. A file that cannot be read is
// reported on stderr and makes the exit status 1; a usage error gives 2.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <vector>

namespace {

int Usage()
{
    fputs("usage: cksum -o 3 file...\n", stderr);
    return 2;
}

bool Checksum(const char *szName, std::vector<unsigned char> &buf, uLong &crc, unsigned long long &size)
{
    int fd = open(szName, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    crc = crc32_z(0L, Z_NULL, 0);
    size = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return false;
        }
        if (n == 0) break;
        crc = crc32_z(crc, buf.data(), static_cast<size_t>(n));
        size += static_cast<unsigned long long>(n);
    }
    close(fd);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    bool algorithm3 = false;
    opterr = 0;
    for (int opt; (opt = getopt(argc, argv, "+o:")) != -1;) {
        if (opt != 'o' || strcmp(optarg, "3") != 0) return Usage();
        algorithm3 = true;
    }
    if (!algorithm3 || optind >= argc) return Usage();

    std::vector<unsigned char> buf(256 * 1024);
    int status = 0;
    for (int i = optind; i < argc; ++i) {
        uLong crc;
        unsigned long long size;
        if (!Checksum(argv[i], buf, crc, size)) {
            fprintf(stderr, "cksum: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        printf("%lu %llu %s\n", static_cast<unsigned long>(crc), size, argv[i]);
    }
    if (fflush(stdout) != 0 || ferror(stdout)) status = 1;
    return status;
}
