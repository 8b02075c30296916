/*
 * Builds the text files of a test patch: key="value" version and defaults files, and a checksum
 * file with one line per listed entry. Each checksum line holds a CRC-32 of the content, its size,
 * its name, the size plus a sample offset, and the sum of up to four bytes at that offset; a link
 * carries 0 and its target's length instead. Patch is a builder whose setters return itself and
 * keep entries in the order added, and checksumFile reads them back at the end. sampleBytes gives
 * repeatable pseudo-random file contents.
 */
#include "hvxsim/patch.h"

#include <zlib.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace hvxsim {

// Each pair becomes one line and values are not escaped: {"unique", "x"} gives unique="x" followed
// by a newline.
std::string keyValueText(const KeyValues &kv)
{
    std::string out;
    for (const auto &[k, v] : kv) out += k + "=\"" + v + "\"\n";
    return out;
}

std::string SystemSpec::versionText() const
{
    // The fixed keys come first and the extra pairs follow in their given order; a repeated key is
    // written twice.
    KeyValues kv = {{"majorversion", std::to_string(major)},
                    {"minorversion", std::to_string(minor)},
                    {"buildphase", std::to_string(buildphase)},
                    {"productversion", productversion},
                    {"buildnumber", std::to_string(build)}};
    kv.insert(kv.end(), version.begin(), version.end());
    return keyValueText(kv);
}

std::string SystemSpec::defaultsInfoText() const
{
    KeyValues kv = {{"unique", unique}};
    kv.insert(kv.end(), defaultsInfo.begin(), defaultsInfo.end());
    return keyValueText(kv);
}

std::string PatchVersion::text() const
{
    KeyValues kv = {{"unique", unique},
                    {"majorversion", std::to_string(major)},
                    {"minorversion", std::to_string(minor)},
                    {"buildphase", std::to_string(buildphase)},
                    {"productversion", productversion},
                    {"buildnumber", std::to_string(build)},
                    {"extractsize", std::to_string(extractsize)},
                    {"packageextractsize", std::to_string(packageextractsize)},
                    {"indexdbextractsize", std::to_string(indexdbextractsize)},
                    {"kovahdpackimgextractsize", std::to_string(kovahdpackimgextractsize)}};
    kv.insert(kv.end(), extra.begin(), extra.end());
    return keyValueText(kv);
}

std::string checksumWord(const std::string &content)
{
    // zlib's crc32 takes a uInt length, so content is fed in pieces of at most 1 GiB; the result
    // is written in decimal.
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto *p = reinterpret_cast<const Bytef *>(content.data());
    size_t left = content.size();
    while (left > 0) {
        uInt chunk = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
        crc = crc32(crc, p, chunk);
        p += chunk;
        left -= chunk;
    }
    return std::to_string(crc);
}

std::pair<long, long> checksumSample(const std::string &content, long offset)
{
    long size = static_cast<long>(content.size());
    // An empty file gets a fixed pair without reading anything.
    if (size == 0) return {0, 2767};
    if (offset < 0 || offset >= size) throw std::invalid_argument("sample offset outside the file");
    // Fewer than four bytes to the end: the verifier moves the offset back.
    if (offset + 3 >= size) offset = offset > 3 ? offset - 4 : (size >= 4 ? size - 4 : 0);
    long sum = 0;
    for (long i = 0; i < 4 && offset + i < size; ++i)
        sum += static_cast<unsigned char>(content[static_cast<size_t>(offset + i)]);
    return {offset, sum};
}

namespace {
long offsetFromName(const std::string &name, size_t size)
{
    if (size == 0) return 0;
    // Gives an offset in [0, size), so the same name and size always pick the same sample.
    uint32_t h = 2166136261u;  // FNV-1a: stable across runs
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return static_cast<long>(h % size);
}
}  // namespace

std::string checksumLine(const std::string &name, const std::string &content, long offset)
{
    long size = static_cast<long>(content.size());
    if (offset < 0) offset = offsetFromName(name, content.size());
    auto [moved, sum] = checksumSample(content, offset);
    // The fourth field is size plus the moved offset: 10 bytes sampled at 8, moved to 4, give "10
    // name 14".
    return checksumWord(content) + " " + std::to_string(size) + " " + name + " " + std::to_string(size + moved) +
           " " + std::to_string(sum);
}

std::string checksumLineForLink(const std::string &name, const std::string &target, long offset)
{
    long size = static_cast<long>(target.size());
    // A link gets 0 for its checksum, and its offset is used as given both in the fourth field and
    // as the sum.
    return "0 " + std::to_string(size) + " " + name + " " + std::to_string(size + offset) + " " +
           std::to_string(offset);
}

namespace {
std::string makeSampleBytes(size_t size, uint32_t seed)
{
    std::string out(size, '\0');
    // xorshift32 stays at zero forever from a zero state, so a zero seed is replaced; each step
    // yields the low byte.
    uint32_t x = seed ? seed : 0x9e3779b9u;
    char *c = out.data();
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c[i] = static_cast<char>(x & 0xff);
    }
    return out;
}
}  // namespace

// Contents above 1 MiB are made afresh on each call; smaller ones are cached under the lock for
// the life of the process and returned as copies.
std::string sampleBytes(size_t size, uint32_t seed)
{
    // The small ones are made once per process: every machine asks for the
    // same boot images.
    if (size > (1u << 20)) return makeSampleBytes(size, seed);
    static std::mutex lock;
    static std::map<std::pair<size_t, uint32_t>, std::string> made;
    std::lock_guard<std::mutex> hold(lock);
    auto it = made.find({size, seed});
    if (it == made.end()) it = made.emplace(std::make_pair(size, seed), makeSampleBytes(size, seed)).first;
    return it->second;
}

Patch &Patch::version(const PatchVersion &v) { return versionText(v.text()); }

Patch &Patch::versionText(const std::string &text)
{
    version_ = text;
    hasVersion_ = true;
    return *this;
}

Patch &Patch::noVersion()
{
    hasVersion_ = false;
    return *this;
}

Patch &Patch::file(const std::string &name, const std::string &content, bool listed, long offset)
{
    // Fields are name, content, link flag, listed, offset and mode; a link's content is its
    // target.
    entries_.push_back({name, content, false, listed, offset, 0644});
    return *this;
}

Patch &Patch::link(const std::string &name, const std::string &target, bool listed)
{
    entries_.push_back({name, target, true, listed, 0, 0777});
    return *this;
}

Patch &Patch::mode(const std::string &name, unsigned m)
{
    // Only the first entry with the name is changed.
    for (auto &e : entries_)
        if (e.name == name) {
            e.mode = m;
            return *this;
        }
    throw std::invalid_argument("no patch entry " + name);
}

Patch &Patch::program(const std::string &hostFile, const std::string &name)
{
    program_ = hostFile;
    programName_ = name;
    return *this;
}

Patch &Patch::checksumText(const std::string &text)
{
    checksum_ = Checksum::Given;
    checksumGiven_ = text;
    return *this;
}

Patch &Patch::noChecksum()
{
    checksum_ = Checksum::None;
    return *this;
}

// Given text replaces everything and None gives an empty file; otherwise there is one line per
// listed entry, in the order added.
std::string Patch::checksumFile() const
{
    if (checksum_ == Checksum::Given) return checksumGiven_;
    std::string out;
    if (checksum_ == Checksum::None) return out;
    for (const auto &e : entries_) {
        if (!e.listed) continue;
        out += (e.link ? checksumLineForLink(e.name, e.content, e.offset) : checksumLine(e.name, e.content, e.offset)) +
               "\n";
    }
    return out;
}

}  // namespace hvxsim
