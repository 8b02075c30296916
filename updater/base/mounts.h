// The installed root on "/tmpRoot": mounted for the steps that work there and
// unmounted again.
#pragma once

#define UPDT_ROOT_MOUNT "/tmpRoot"

// Unmounts the path (recursively on an installed system, forced on a network
// installation): the command's exit status, 255 when it was not run.
int UPDTUmount(const char *szPath);

// Mounts the device on "/tmpRoot": 0 (also when it was mounted there
// already), else the non-zero exit status of the failing command.
int UPDTMountRoot(const char *szDevice);

// The installed root (the system partition's device) on "/tmpRoot" for a
// scope: Mount() mounts it, logging a failure; the unmount follows when the
// scope ends, on every path, also when nothing was mounted. A directory held
// open there must be closed first, or the unmount fails.
class UPDTRootMount {
public:
    UPDTRootMount() = default;
    ~UPDTRootMount() { UPDTUmount(UPDT_ROOT_MOUNT); }
    UPDTRootMount(const UPDTRootMount &) = delete;
    UPDTRootMount &operator=(const UPDTRootMount &) = delete;
    bool Mount();
};
