#include "hvxsim/update.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace hvxsim {

namespace {

std::string hostFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long long kilobytes(size_t bytes) { return static_cast<long long>((bytes + 1023) / 1024); }

// Text that compresses the way a system image does, not like noise.
std::string filler(size_t bytes, const std::string &what)
{
    std::string out;
    for (size_t line = 0; out.size() < bytes; ++line) out += what + " block " + std::to_string(line) + "\n";
    out.resize(bytes);
    return out;
}

// A tar of the files (name below the archive's root -> content), as the
// machine's tar makes it.
std::string tarOf(Machine &m, const std::map<std::string, std::string> &files)
{
    const std::string dir = "/root/.sim-archive";
    for (const auto &[name, content] : files) m.root().write(dir + "/" + name, content);
    RunResult r = m.sh("tar -C " + dir + " --numeric-owner --owner=0 --group=0 --mtime=@0 --sort=name -cf - . ; rc=$?; rm -rf " +
                       dir + "; exit $rc");
    if (!r.exited() || r.exitCode() != 0) throw std::runtime_error("tar failed in the machine: " + r.err);
    return r.out;
}

}  // namespace

void installHooks(Machine &m)
{
    if (!m.root().exists(kHooksLib)) m.installProgram(builtFile("sim/standins/hooks/libsim_hooks.so"), kHooksLib);
}

std::vector<std::string> progressSeen(Machine &m)
{
    std::vector<std::string> out;
    if (!m.root().exists("/.sim/progress.log")) return out;
    std::string text = m.root().read("/.sim/progress.log");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

std::string xzCompress(Machine &m, const std::string &data)
{
    Command c;
    c.program = "/usr/bin/xz";
    c.args = {"-c", "-T1"};
    c.input = data;
    RunResult r = m.run(c);
    if (!r.exited() || r.exitCode() != 0) throw std::runtime_error("xz failed in the machine: " + r.err);
    return r.out;
}

std::map<std::string, std::string> updateImages(size_t zImageBytes)
{
    return {{"zImage", sampleBytes(zImageBytes, 100)},
            {"rd.gz", sampleBytes(512 << 10, 101)},
            {"grub_cksum.kova", sampleBytes(64, 103)}};
}

Patch updatePatchFiles(Machine &m, const UpdatePatchSpec &want)
{
    Patch p;
    PatchVersion v = want.version;
    for (const auto &[name, content] : updateImages(want.zImageBytes))
        if (std::find(want.leaveOut.begin(), want.leaveOut.end(), name) == want.leaveOut.end()) p.file(name, content);
    if (want.bios) p.file("bios.ROM", sampleBytes(64 << 10, 104));
    v.extractsize = 0;
    if (want.archive) {
        std::string tar = tarOf(m, {{"etc.defaults/VERSION", v.text()},
                                    {"usr/lib/system.img", filler(want.archiveBytes, "system image")}});
        v.extractsize = kilobytes(tar.size());
        p.file("hda1.tgz", xzCompress(m, tar));
    }
    v.packageextractsize = v.indexdbextractsize = v.kovahdpackimgextractsize = 0;
    if (want.packages) {
        std::string pkg1 = filler(48 << 10, "package one"), pkg2 = filler(16 << 10, "package two");
        p.file("packages/PackageOne.spk", pkg1, false);
        p.file("packages/PackageTwo.spk", pkg2, false);
        v.packageextractsize = kilobytes(pkg1.size()) + kilobytes(pkg2.size());
        std::string index = filler(32 << 10, "index database"), pack = filler(24 << 10, "hardware pack");
        p.file("indexdb.txz", xzCompress(m, index));
        p.file("kovahdpack_img.txz", xzCompress(m, pack));
        v.indexdbextractsize = kilobytes(index.size());
        v.kovahdpackimgextractsize = kilobytes(pack.size());
    }
    p.version(v);
    return p;
}

void sealUpdatePatch(Patch &p)
{
    std::string sums = p.checksumFile();
    if (const std::string *version = p.versionFile()) sums += checksumLine("VERSION", *version) + "\n";
    std::string program = p.programFile().empty() ? updaterPath() : p.programFile();
    sums += checksumLine(p.programName(), hostFile(program)) + "\n";
    p.checksumText(sums);
}

Patch updatePatch(Machine &m, const UpdatePatchSpec &want)
{
    Patch p = updatePatchFiles(m, want);
    sealUpdatePatch(p);
    return p;
}

}  // namespace hvxsim
