// The BIOS image: staged as bios.ROM on the second boot partition when the
// installed build is older than the machine's BIOS threshold, with the RC
// power setting switched on where the board needs it, and taken back out.
#pragma once

#define UPDT_BIOS_ROM "bios.ROM"
#define UPDT_BIOS_ROM_R2 "bios_r2.ROM"
#define UPDT_RCPOWER_MARKER "/var/.updater_enable_rcpower"

#include <string>

// What one staging leaves for its caller's rollback; the caller owns it (the
// upgrade run, -b).
typedef struct UPDTBiosStaging {
    // The staging mounted the partition for its copy: what a failure leaves
    // may be its own. False when it failed before and changed nothing, so an
    // image, marker and setting an earlier run staged are not its to undo.
    bool bBegun;
    // Its image took the name bios.ROM.
    bool bStaged;
    // An image staged earlier stood there: its rollback brings that back
    // (the upgrade run's image backup holds it), never removes it.
    bool bReplaced;
    // The RC power marker stood there before: RC power and the marker are
    // an earlier staging's, and stay.
    bool bMarkerBefore;
    // The run the staging belongs to (empty for -b): its mount leaves that
    // run's own flash record alone.
    std::string run;
} UPDTBiosStaging;

// Stages the image of the current directory (the patch) and fills
// *pStaging (may be null). 1 when it was staged; 0 when the BIOS is up to
// date or the copy failed; -1 when the image, the installed build, the
// hardware version or the BIOS device is unavailable, the second boot
// partition cannot be mounted or the copy's shell cannot be started.
int UPDTBiosUpgrade(UPDTBiosStaging *pStaging);

// Switches RC power off again where the setting is "no", removes the marker
// and the staged image on whatever is mounted on "/tmp/bootmnt". 1, or 0
// when a step failed.
int UPDTBiosRollBack(void);

// The same for one staging: RC power and the marker only when the marker
// was not there before it, the image only when it staged one over none (one
// it staged over an earlier image is the caller's to put back from its
// backup). Null: UPDTBiosRollBack.
int UPDTBiosRollBackOf(const UPDTBiosStaging *pStaging);

// UPDTBiosRollBackOf for a caller that holds no mount: with the second boot
// partition mounted for it under the boot lock. 0 without undoing anything
// when the partition cannot be mounted.
int UPDTBiosRollBackMounted(const UPDTBiosStaging *pStaging);

// UPDTBiosUpgrade on its own.
int UPDTBiosUpgradeEntry(void);
