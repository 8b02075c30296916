// SHA-256 of what a descriptor holds: the image backup's record compares
// saved files by it, so a wrong digest would let the rollback put back a
// file that is not the one saved, or refuse one that is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "qlibc_fd.h"
#include "temp_dir.h"
#include "base/digest.h"

namespace {

// Bytes that repeat neither with the digest's 64-byte block nor with the
// read size.
std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

enum class From {
    kFile,       // a regular file, read from where the descriptor stands
    kPipe,       // a pipe written by another thread: short reads
    kClosed,     // a descriptor closed before the call
    kDirectory,  // read fails with EISDIR
    kWriteOnly,  // read fails with EBADF
};

TEST(Sha256Fd, DigestAndSizeOfWhatTheDescriptorHolds)
{
    // A reader that stops early leaves the pipe's writer to EPIPE, not to
    // the signal.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);

    struct Case {
        const char *name;
        From from;
        std::string content;
        off_t skip;       // bytes of content before the descriptor's position
        const char *hex;  // nullptr: the call fails
    } cases[] = {
        // Expected digests from sha256sum.
        {"empty", From::kFile, "", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", From::kFile, "abc", 0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // The length still fits the last block beside the padding...
        {"55 bytes", From::kFile, std::string(55, 'a'), 0,
         "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        // ...no longer does, and needs a block of its own.
        {"56 bytes", From::kFile, std::string(56, 'a'), 0,
         "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {"64 bytes", From::kFile, std::string(64, 'a'), 0,
         "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {"65 bytes", From::kFile, std::string(65, 'a'), 0,
         "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {"from where it stands", From::kFile, "xyzabc", 3,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"5 MiB and 3 bytes", From::kFile, Pattern((5 << 20) + 3), 0,
         "8c777ac1fb03e07e1bb1f050cbf6dc4d752063e272c95e76fca894c76a671b9a"},
        {"5 MiB and 3 bytes through a pipe", From::kPipe, Pattern((5 << 20) + 3), 0,
         "8c777ac1fb03e07e1bb1f050cbf6dc4d752063e272c95e76fca894c76a671b9a"},
        {"closed descriptor", From::kClosed, "", 0, nullptr},
        {"directory", From::kDirectory, "", 0, nullptr},
        {"write-only descriptor", From::kWriteOnly, "abc", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::TempDir dir;
        const std::string file = dir / "f";
        hvxtest::writeFile(file, c.content);
        qlibc::UniqueFd fd;
        int target = -1;
        std::thread writer;
        switch (c.from) {
        case From::kFile:
            fd.reset(open(file.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(lseek(fd.get(), c.skip, SEEK_SET), c.skip);
            break;
        case From::kPipe: {
            int ends[2];
            ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
            fd.reset(ends[0]);
            writer = std::thread([w = ends[1], &c] {
                qlibc::WriteAll(w, c.content.data(), c.content.size());
                close(w);
            });
            break;
        }
        case From::kClosed:
            // The number of a descriptor just closed: nothing is open there.
            fd.reset(open(file.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(fd);
            target = fd.get();
            fd.reset();
            break;
        case From::kDirectory:
            fd.reset(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            break;
        case From::kWriteOnly:
            fd.reset(open(file.c_str(), O_WRONLY | O_CLOEXEC));
            break;
        }
        if (c.from != From::kClosed) {
            ASSERT_TRUE(fd);
            target = fd.get();
        }

        std::string hex = "unchanged";
        uint64_t size = 7;
        const bool done = UPDTSha256Fd(target, &hex, &size);
        fd.reset();
        if (writer.joinable()) writer.join();
        if (c.hex) {
            EXPECT_TRUE(done);
            EXPECT_EQ(hex, c.hex);
            EXPECT_EQ(size, c.content.size() - static_cast<size_t>(c.skip));
        } else {
            EXPECT_FALSE(done);
            EXPECT_EQ(hex, "unchanged");
            EXPECT_EQ(size, 7u);
        }
    }
    sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
