// The post-action of the upgrade run: the recovery copy of the patch's system
// files on the installed root, and the system archive staged on the volume
// with its checksum file, beside the packages, index database and hardware
// pack. Both work in the patch directory, the working directory when called.
#pragma once

// Copies the system files and their lines of the patch's checksum file into
// "/tmpRoot/.kova/patch" of the installed root. 0 when done or not wanted on
// this machine (usbpod), -1 on failure; "/tmpRoot" is unmounted on every path.
// The recovery patch found there is set aside first; a failed backup puts it
// back at once, a complete one keeps it aside until UPDTMigrationBackupSettle.
int UPDTMigrationBackup(void);

// The end of the run after a complete backup: a run that succeeded removes
// the recovery patch set aside, one that failed puts it back in place of the
// new one. Mounts the installed root for that; nothing when no backup of
// this process holds one aside.
void UPDTMigrationBackupSettle(int bSucceeded);

// Decompresses or moves "hda1.tgz" onto the volume (by -x and the free space),
// writes its one-line checksum file and moves the other payload beside it.
// 0 when staged or when the patch holds no archive; -1 when the archive could
// not be staged or its checksum file not written, the archive then being back
// in the patch directory if it had been moved out. Failures of the later
// moves are only logged. What stood at the payload's names (and its
// checksum file) is set aside first, or removed when it is not of the run's
// own kind; a run that died while staging is undone first.
int UPDTPayloadStage(void);

// The end of the run after the staging began: a run that succeeded removes
// the payload set aside; one that failed removes what it staged (moving back
// into the patch what it moved out) and puts the set-aside payload back.
void UPDTPayloadSettle(int bSucceeded);
