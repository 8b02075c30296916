// The post-action of the upgrade run: the recovery copy of the patch's system
// files on the installed root, and the system archive staged on the volume
// with its checksum file, beside the packages, index database and hardware
// pack. Both work in the patch directory, the working directory when called.
#pragma once

// Copies the system files and their lines of the patch's checksum file into
// "/tmpRoot/.kova/patch" of the installed root. 0 when done or not wanted on
// this machine (usbpod), -1 on failure; "/tmpRoot" is unmounted on every path.
int UPDTMigrationBackup(void);

// Decompresses or moves "hda1.tgz" onto the volume (by -x and the free space),
// writes its one-line checksum file and moves the other payload beside it.
// 0 when staged or when the patch holds no archive; -1 when the archive could
// not be staged or its checksum file not written, the archive then being back
// in the patch directory if it had been moved out. Failures of the later
// moves are only logged.
int UPDTPayloadStage(void);
