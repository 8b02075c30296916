#include "boot/image_backup_record.h"

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "qlibc_fd.h"
#include "qlibc_entry.h"

namespace {

constexpr const char *kRecordName = ".record";

// SHA-256 (FIPS 180-4), fed in pieces.
class Sha256 {
public:
    void Update(const unsigned char *p, size_t n)
    {
        length_ += n;
        while (n > 0) {
            size_t take = std::min(n, sizeof block_ - used_);
            memcpy(block_ + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
            if (used_ == sizeof block_) {
                Compress();
                used_ = 0;
            }
        }
    }
    std::string Hex()
    {
        const uint64_t bits = length_ * 8;
        const unsigned char one = 0x80, zero = 0;
        Update(&one, 1);
        while (used_ != 56) Update(&zero, 1);
        unsigned char tail[8];
        for (int i = 0; i < 8; ++i) tail[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
        Update(tail, 8);
        std::string out;
        char hex[9];
        for (uint32_t v : h_) {
            snprintf(hex, sizeof hex, "%08x", v);
            out += hex;
        }
        return out;
    }

private:
    static uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
    void Compress()
    {
        static const uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(block_[4 * i]) << 24 | uint32_t(block_[4 * i + 1]) << 16 |
                   uint32_t(block_[4 * i + 2]) << 8 | uint32_t(block_[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::array<uint32_t, 8> v = h_;
        for (int i = 0; i < 64; ++i) {
            uint32_t s1 = Rotr(v[4], 6) ^ Rotr(v[4], 11) ^ Rotr(v[4], 25);
            uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
            uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
            uint32_t s0 = Rotr(v[0], 2) ^ Rotr(v[0], 13) ^ Rotr(v[0], 22);
            uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            uint32_t t2 = s0 + maj;
            v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (int i = 0; i < 8; ++i) h_[i] += v[i];
    }

    std::array<uint32_t, 8> h_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    unsigned char block_[64] = {};
    size_t used_ = 0;
    uint64_t length_ = 0;
};

// The file of the name in the directory, opened without following a link or
// blocking, when it is a regular file of ours with one name.
qlibc::UniqueFd OpenOwnFile(int dirFd, const std::string &name)
{
    qlibc::UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !QLIBCEntryIsOwn(&st)) return qlibc::UniqueFd();
    return fd;
}

}  // namespace

std::string UPDTBootBackupRecord::LineOf(const std::string &name) const
{
    if (name.empty() || name.find_first_of("/\n") != std::string::npos) return "";
    qlibc::UniqueFd fd = OpenOwnFile(dir_.get(), name);
    if (!fd) return "";
    Sha256 sum;
    unsigned char buf[65536];
    uint64_t size = 0;
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0) return "";
        if (n == 0) break;
        sum.Update(buf, static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    return sum.Hex() + " " + std::to_string(size) + " " + name + "\n";
}

UPDTJournal UPDTBootBackupRecord::Journal() const
{
    return UPDTJournal(dir_.get(), shown_, "backup", "", kRecordName);
}

bool UPDTBootBackupRecord::Open(const std::string &dir)
{
    shown_ = dir;
    lines_.clear();
    dir_.reset(UPDTDirOpenOwn(AT_FDCWD, dir.c_str()));
    return static_cast<bool>(dir_);
}

bool UPDTBootBackupRecord::Begin(const std::string &dir) { return Open(dir); }

bool UPDTBootBackupRecord::Add(const std::string &name)
{
    std::string line = LineOf(name);
    if (line.empty() || Saved(name)) return false;
    lines_ += line;
    return true;
}

bool UPDTBootBackupRecord::Write() const
{
    // One journal line per saved file: its digest, size and name.
    UPDTJournalLines lines;
    for (size_t at = 0; at < lines_.size();) {
        const size_t end = lines_.find('\n', at);
        const std::string line = lines_.substr(at, end - at);
        const size_t first = line.find(' '), second = line.find(' ', first + 1);
        lines.push_back({"saved", {line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)}});
        at = end + 1;
    }
    return dir_ && Journal().Write(UPDTJournalFile::Committed, lines);
}

bool UPDTBootBackupRecord::Read(const std::string &dir)
{
    UPDTJournalLines lines;
    if (!Open(dir) || Journal().Read(UPDTJournalFile::Committed, &lines) != UPDTJournalRead::Read) return false;
    for (const UPDTJournalLine &l : lines) {
        if (l.word != "saved" || l.fields.size() != 3 || l.fields[2].find_first_of("/\n ") != std::string::npos) {
            lines_.clear();
            return false;
        }
        lines_ += l.fields[0] + " " + l.fields[1] + " " + l.fields[2] + "\n";
    }
    return true;
}

bool UPDTBootBackupRecord::Saved(const std::string &name) const { return !Recorded(name).empty(); }

bool UPDTBootBackupRecord::Unchanged(const std::string &name) const
{
    std::string recorded = Recorded(name);
    return !recorded.empty() && LineOf(name) == recorded;
}

std::string UPDTBootBackupRecord::Recorded(const std::string &name) const
{
    for (size_t at = 0; at < lines_.size();) {
        size_t end = lines_.find('\n', at) + 1;
        std::string line = lines_.substr(at, end - at);
        size_t first = line.find(' ');
        size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        if (second != std::string::npos && line.compare(second + 1, line.size() - second - 2, name) == 0 &&
            line.size() - second - 2 == name.size())
            return line;
        at = end;
    }
    return "";
}
