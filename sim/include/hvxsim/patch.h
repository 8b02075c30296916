// The installed system's records and the patch a test installs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hvxsim {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// key="value" lines, in the order given.
std::string keyValueText(const KeyValues &kv);

// What /etc.defaults/VERSION, /etc.defaults/kovainfo.conf and
// /etc/kovainfo.conf of an installed system hold.
struct SystemSpec {
    int major = 6, minor = 2, buildphase = 0, build = 7500;
    std::string productversion = "6.2";
    std::string unique = "hvx_sim_x86_64";
    KeyValues version;       // further VERSION keys
    KeyValues defaultsInfo;  // further /etc.defaults/kovainfo.conf keys (supportraid, ...)
    KeyValues info;          // /etc/kovainfo.conf
    std::string versionText() const;
    std::string defaultsInfoText() const;
};

// The patch's VERSION.
struct PatchVersion {
    std::string unique = "hvx_sim_x86_64";
    int major = 6, minor = 2, buildphase = 0, build = 7600;
    std::string productversion = "6.2";
    long long extractsize = 1024, packageextractsize = 0, indexdbextractsize = 0, kovahdpackimgextractsize = 0;
    KeyValues extra;
    std::string text() const;
};

// One line of a patch checksum file for a regular file: the checksum word
// and size as "cksum -o 3" prints them, the name, then size plus the sample
// offset and the sample sum. The offset is moved the way the verifier moves
// it (so the verifier samples the same bytes); a negative offset picks one
// from the name.
std::string checksumLine(const std::string &name, const std::string &content, long offset = -1);
// The same for a symbolic link whose target text is target.
std::string checksumLineForLink(const std::string &name, const std::string &target, long offset = 0);
// The sample the verifier takes: the moved offset and the sum of up to four bytes.
std::pair<long, long> checksumSample(const std::string &content, long offset);
// The checksum word: CRC-32 as zlib computes it, in decimal.
std::string checksumWord(const std::string &content);

// Deterministic filler of a given size (for images of the patch).
std::string sampleBytes(size_t size, uint32_t seed);

class Patch {
public:
    struct Entry {
        std::string name;
        std::string content;     // file content, or a link's target
        bool link = false;
        bool listed = true;      // gets a line in checksum.kova
        long offset = -1;
        unsigned mode = 0644;
    };

    Patch &version(const PatchVersion &v);
    Patch &versionText(const std::string &text);  // a VERSION written as given
    Patch &noVersion();
    Patch &file(const std::string &name, const std::string &content, bool listed = true, long offset = -1);
    Patch &link(const std::string &name, const std::string &target, bool listed = true);
    Patch &mode(const std::string &name, unsigned mode);
    // The program file, copied from the host; default the built updater.
    Patch &program(const std::string &hostFile, const std::string &name = "updater");
    // checksum.kova: by default made from the listed entries in order.
    Patch &checksumText(const std::string &text);
    Patch &noChecksum();

    std::string checksumFile() const;
    const std::vector<Entry> &entries() const { return entries_; }
    const std::string *versionFile() const { return hasVersion_ ? &version_ : nullptr; }
    const std::string &programFile() const { return program_; }
    const std::string &programName() const { return programName_; }
    bool writesChecksum() const { return checksum_ != Checksum::None; }

private:
    enum class Checksum { Made, Given, None };
    std::vector<Entry> entries_;
    std::string version_ = PatchVersion{}.text();
    bool hasVersion_ = true;
    std::string program_;
    std::string programName_ = "updater";
    Checksum checksum_ = Checksum::Made;
    std::string checksumGiven_;
};

}  // namespace hvxsim
