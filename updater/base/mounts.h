// Shell commands of the updater, the installed root on "/tmpRoot", removal
// of a file from the second boot partition and of the staged payload.
#pragma once

#define UPDT_ROOT_MOUNT "/tmpRoot"

// 0 when the command ran and exited with 0; -1 for a null command, a shell
// that did not start, a non-zero exit or a signal.
int UPDTExecute(const char *szCommand);
// The message UPDTExecute logs for a command that failed with ret; for a step
// that does a command's work without the shell, logged with its text.
void UPDTExecuteFailed(const char *szCommand, int ret);

// Unmounts the path (recursively on an installed system, forced on a network
// installation): the command's exit status, 255 when it was not run.
int UPDTUmount(const char *szPath);

// Mounts the device on "/tmpRoot": 0 (also when it was mounted there
// already), else the non-zero exit status of the failing command.
int UPDTMountRoot(const char *szDevice);

// Removes the name from the second boot partition under the boot lock: -1
// when the partition could not be mounted or the removal could not be run,
// else 0 or above (0: absent or removed).
int UPDTBootRemoveFile(const char *szName);

// Removes whatever the payload staging left on the volume.
void UPDTRemovePayload(void);
