// The command line, read once into one record before the program does
// anything: the mode it selects, the settings it gives and, for a refused
// option, why. Reading has no side effect but getopt's own diagnostic on
// standard error, so the run lock can be taken before the start steps
// write the update log.
#pragma once

#include <string>

// What the invocation carries out. The options -h, -f, -b and a refusal end
// the reading where they stand; otherwise the mode is chosen after the
// "/initrd" test from the flags.
enum class UPDTMode { Chosen, Help, Refused, Factory, Bios };

enum class UPDTRefusal {
    None,
    BadOption,       // outside the option string, or its argument missing
    BadHookWord,     // -k with another word than "pre" or "post"
    VolumeTooLong,   // -v, -r or -d longer than the setting holds
    VolumeRelative,  // -v or -r not an absolute path
};

struct UPDTCommandLine {
    UPDTMode mode = UPDTMode::Chosen;
    UPDTRefusal refusal = UPDTRefusal::None;
    int refusedOption = 0;  // the option character (getopt's "?" for a bad one)

    // The option flags.
    bool bCheckRecover = false;  // -a
    bool bCheckOnDisk = false;   // -d
    bool bPreCheck = false;      // -p
    bool bHookPre = false;       // -k pre
    bool bHookPost = false;      // -k post
    bool bBackupAlways = false;  // -i
    bool bStageS = false;        // -s
    bool bDecompress = false;    // -x
    bool bSmallUpdate = false;   // -r
    bool bGroup = false;         // -g

    // The settings as the options leave them, before the program's defaults
    // and the eMMC-boot flag apply.
    std::string volume = "/volume1";  // the last of -v, -r and -d
    bool bGroupAfterVolume = false;   // a -g after that one: "/tmp" on an eMMC-boot machine
    std::string lang = "enu";         // the last non-empty -l without a slash
    std::string progPath;             // -p: the program's path as started
    std::string recoverRoot;          // -a
    std::string patchDir;             // -f and -b: the second word of the command line
};

// Reads argv without changing it (getopt works on a copy).
UPDTCommandLine UPDTCommandLineRead(int argc, char *const *argv);

// Whether the mode changes the machine and so needs the run lock: the
// upgrade run in every variant, -f and -b. -a and -d only check, and -p and
// -k only report where they act, on an installed system.
bool UPDTCommandLineChangesMachine(const UPDTCommandLine &cl, bool bInstalled);
