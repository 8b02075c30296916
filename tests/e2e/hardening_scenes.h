// Machines the hardening tables share: the factory partition update of -f on
// a simulated NAS that needs one.
#pragma once

#include <chrono>
#include <string>

#include "hvxsim/machine.h"

namespace hvxtest {

inline hvxsim::Options factoryMachine()
{
    hvxsim::Options o;
    o.hwVersion = "QA410+\n";
    return o;
}

// An old installed build, a factory partition at GRUB version 3 and a patch
// with all three components at version 4; the command runs -f.
inline hvxsim::Command factoryUpdate(hvxsim::Machine &m)
{
    hvxsim::SystemSpec sys;
    sys.build = 2000;
    m.installSystem(sys);
    m.addVolume("/volume1", 32ull << 20);
    m.attachFilesystem("/dev/kovaboot1", {"ext2", 4ull << 20, {{"/GRUB_VER", "GRUB_VERSION=3\n"}}});
    hvxsim::Patch p;
    p.file("KovaBootLoader.efi", hvxsim::sampleBytes(24 << 10, 31))
        .file("startup.nsh", "@echo -off\r\nfs0:\\EFI\\boot\\KovaBootLoader.efi\r\n")
        .file("FvUpdateSpi.efi", hvxsim::sampleBytes(16 << 10, 33))
        .file("GRUB_VER", "GRUB_VERSION=4\n")
        .file("zImage", hvxsim::sampleBytes(4096, 34));
    hvxsim::Command c;
    c.program = m.installPatch(p, "/volume1/upd@te");
    c.args = {"-f", "/volume1/upd@te"};
    c.timeLimit = std::chrono::seconds(30);
    return c;
}

// Empty when the factory partition holds the patch's GRUB version.
inline std::string factoryUpdated(hvxsim::Machine &m)
{
    hvxsim::Machine::Mounted p = m.inspect("/dev/kovaboot1");
    std::string grub = p.tree().read("/GRUB_VER");
    return grub == "GRUB_VERSION=4\n" ? "" : "factory partition [" + grub + "]";
}

}  // namespace hvxtest
