/* cksum -o 3 FILE...: prints "<crc> <size> <name>" for each file, the crc
 * being CRC-32 as zlib's crc32() computes it. A file that cannot be read is
 * reported on stderr and makes the exit status 1; a usage error gives 2.
 *
 * Plain C on purpose: the platform's tool is a small C program, and a
 * stand-in that loads a bigger runtime at every start would make each
 * verification look cheaper next to it than it is. */

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

static unsigned char buf[256 * 1024];

static int usage(void)
{
    fputs("usage: cksum -o 3 file...\n", stderr);
    return 2;
}

static int checksum(const char *name, uLong *crc, unsigned long long *size)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *crc = crc32_z(0L, Z_NULL, 0);
    *size = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (n == 0) break;
        *crc = crc32_z(*crc, buf, (size_t)n);
        *size += (unsigned long long)n;
    }
    close(fd);
    return 0;
}

int main(int argc, char **argv)
{
    int algorithm3 = 0, status = 0, opt;
    opterr = 0;
    while ((opt = getopt(argc, argv, "+o:")) != -1) {
        if (opt != 'o' || strcmp(optarg, "3") != 0) return usage();
        algorithm3 = 1;
    }
    if (!algorithm3 || optind >= argc) return usage();

    for (int i = optind; i < argc; ++i) {
        uLong crc;
        unsigned long long size;
        if (checksum(argv[i], &crc, &size) != 0) {
            fprintf(stderr, "cksum: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        printf("%lu %llu %s\n", (unsigned long)crc, size, argv[i]);
    }
    if (fflush(stdout) != 0 || ferror(stdout)) status = 1;
    return status;
}
