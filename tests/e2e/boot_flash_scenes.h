// What the tests of the boot partitions as transactions share: the patches
// that follow a stopped run (one whose verification fails, one whose payload
// fails), runs stopped or held at a stage point, and the boot files of a
// machine.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "end_state.h"
#include "test_paths.h"
#include "upgrade_nas.h"

namespace bootflash {

using upgradetest::Files;
using upgradetest::UpdateNas;

inline constexpr const char *kStagepointLib = "/.sim/lib/libsim_stagepoint.so";
inline constexpr const char *kPatchV = "/volume1/updV";
inline constexpr const char *kPatchF = "/volume1/updF";
inline constexpr const char *kFlashRecord = "/var/.updater_kovaboot2.flash";

// The images of the boot partition the flash update replaces.
inline const std::vector<std::string> kImages = {"zImage", "rd.gz", "grub_cksum.kova", "checksum.kova"};

inline void installStagepoint(hvxsim::Machine &m)
{
    m.installProgram(hvxtest::buildPath("sim/standins/stagepoint/libsim_stagepoint.so"), kStagepointLib);
}

// The command of the patch program in dir, acting at the stage point (empty:
// none) with the action ("kill", "hold:FILE").
inline hvxsim::Command commandAt(UpdateNas &nas, const std::string &dir, const std::vector<std::string> &args,
                                 const std::string &point = "", const std::string &action = "kill")
{
    hvxsim::Command c = nas.command(args);
    c.program = dir + "/updater";
    if (!point.empty()) {
        installStagepoint(nas.m);
        c.preload.push_back(kStagepointLib);
        c.env.push_back("HVX_SIM_AT=" + point + "=" + action);
    }
    return c;
}

// Patch V: its zImage one byte off its checksum line, so each of the five
// verifications fails (21, rolled back).
inline hvxsim::Patch patchV(hvxsim::Machine &m)
{
    hvxsim::UpdatePatchSpec s;
    s.leaveOut = {"zImage"};
    hvxsim::Patch p = hvxsim::updatePatchFiles(m, s);
    std::string changed = hvxsim::updateImages().at("zImage");
    changed[changed.size() / 3] ^= 0x20;
    p.file("zImage", changed, false);
    hvxsim::sealUpdatePatch(p);
    p.checksumText(p.checksumFile() + hvxsim::checksumLine("zImage", hvxsim::updateImages().at("zImage")) + "\n");
    return p;
}

// Patch F: its system archive is no xz archive; run with -x its payload
// fails (26, rolled back).
inline hvxsim::Patch patchF(hvxsim::Machine &m)
{
    hvxsim::UpdatePatchSpec s;
    s.archive = false;
    hvxsim::Patch p = hvxsim::updatePatchFiles(m, s);
    p.file("hda1.tgz", "this is no xz archive", false);
    hvxsim::sealUpdatePatch(p);
    return p;
}

// The regular files of a boot partition's tree, by name below its root.
inline Files bootFiles(const hvxsim::Tree &t, const std::string &dir = "/")
{
    Files out;
    for (const auto &name : t.list(dir)) {
        const std::string path = (dir == "/" ? "" : dir) + "/" + name;
        auto st = t.lstat(path);
        if (!st || upgradetest::isScaffolding(name)) continue;
        if (S_ISDIR(st->st_mode) && name != "lost+found") {
            Files below = bootFiles(t, path);
            out.insert(below.begin(), below.end());
        } else if (S_ISREG(st->st_mode)) {
            out[path] = t.read(path);
        }
    }
    return out;
}

// "" when every one of the names is in the partition as one of the two
// versions, else what is not.
inline std::string eachWhole(const Files &now, const Files &earlier, const Files &later,
                             const std::vector<std::string> &names)
{
    std::string out;
    for (const auto &n : names) {
        auto it = now.find(n);
        auto e = earlier.find(n), l = later.find(n);
        const bool bAbsentOk = e == earlier.end() || l == later.end();
        if (it == now.end()) {
            if (!bAbsentOk) out += " missing " + n;
        } else if (!(e != earlier.end() && it->second == e->second) && !(l != later.end() && it->second == l->second)) {
            out += " cut " + n + " (" + std::to_string(it->second.size()) + " bytes)";
        }
    }
    return out;
}

// The end state without what every run writes differently: the update log,
// which holds every run, and the checksum collection files in /tmp, left by
// whichever run wrote them last.
inline Files compared(UpdateNas &nas)
{
    return upgradetest::without(upgradetest::endState(nas), {"/var/log/kovaupdate.log", "/tmp/checksum.kova."});
}

}  // namespace bootflash
