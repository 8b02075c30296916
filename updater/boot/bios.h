// The BIOS image: staged as bios.ROM on the second boot partition when the
// installed build is older than the machine's BIOS threshold, with the RC
// power setting switched on where the board needs it, and taken back out.
#pragma once

#define UPDT_BIOS_ROM "bios.ROM"
#define UPDT_BIOS_ROM_R2 "bios_r2.ROM"
#define UPDT_RCPOWER_MARKER "/var/.updater_enable_rcpower"

// What one staging leaves for its caller's rollback; the caller owns it (the
// upgrade run, -b).
typedef struct UPDTBiosStaging {
    // The staging mounted the partition for its copy: what a failure leaves
    // may be its own. False when it failed before and changed nothing, so an
    // image, marker and setting an earlier run staged are not its to undo.
    bool bBegun;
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

// UPDTBiosRollBack for a caller that holds no mount: with the second boot
// partition mounted for it under the boot lock. 0 without undoing anything
// when the partition cannot be mounted.
int UPDTBiosRollBackMounted(void);

// UPDTBiosUpgrade on its own.
int UPDTBiosUpgradeEntry(void);
