// The payload the upgrade run stages on the data volume for the installation
// at the next start: the system archive, moved or decompressed, with its
// one-line checksum file, beside the packages, index database and hardware
// pack. It works in the patch directory, the working directory when called.
// What it replaces is set aside and recorded by a handle the run holds
// (payload/set_aside.h): the run commits or restores it at its end.
#pragma once

#include <stdint.h>

#include "payload/set_aside.h"

// The names of the staged payload on the volume, each with the part of the
// patch it is staged from: the archive in either form, its checksum file,
// and the three parts moved beside it.
inline constexpr UPDTAsideName kUPDTPayloadNames[] = {
    {"KovaUpgrade.tar", "hda1.tgz"},
    {"KovaUpgrade.tar.gz", "hda1.tgz"},
    {"KovaUpgradePackages", "packages"},
    {"KovaUpgradeIndexdb.txz", "indexdb.txz"},
    {"KovaUpgradeKovahdpackImg.txz", "kovahdpack_img.txz"},
    {"checksum.kova", "hda1.tgz"},
};
inline constexpr const char *UPDT_PAYLOAD_CHECKSUM = "checksum.kova";

// The payload's handle: "<volume>/kovap@yload", whose committed record
// stays, telling a later run what this patch staged.
UPDTAside UPDTPayloadAside(void);

// What the staging takes from its run: the extract sizes in KB of the
// patch's version record as the analysis read it (all 0 without an
// analysis), and -x. Their sum is the space the staged payload needs.
struct UPDTPayloadInput {
    int64_t extractsize;  // the decompressed system archive, also the scale of the progress
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t kovahdpackimgextractsize;
    bool bDecompress;  // -x: decompress whatever the free space
};

// Decompresses or moves "hda1.tgz" onto the volume (by -x and the free space),
// writes its one-line checksum file and moves the other payload beside it
// (copies, where the patch lies on another file system). 0 when staged or
// when the patch holds no archive; -1 when the archive could not be staged or
// its checksum file not written (the handle then still holds the record for
// the caller to restore). Failures of the later moves are only logged. Every
// entry is prepared where only root can write while the earlier payload stays
// at its names; once all are ready each takes its name, whatever another user
// put there meanwhile.
int UPDTPayloadStage(UPDTAside &payload, const UPDTPayloadInput &input);
// The same with a handle of its own: a failure is undone at once; after a
// success its record waits for the next run to settle.
int UPDTPayloadStage(const UPDTPayloadInput &input);

// Removes whatever the payload staging left at the payload's names on the
// volume (the checksum file, the staging's own, stays).
void UPDTRemovePayload(void);
