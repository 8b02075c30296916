#include <string.h>

#include "kova_fs.h"
#include "kova_internal.h"
#include "kova_mount_table.h"

namespace {

bool passes(const FS_PATH_FILTER *pFilter, const mntent &ent)
{
    if (!pFilter) return true;
    if (pFilter->szPrefix && strncmp(ent.mnt_dir, pFilter->szPrefix, strlen(pFilter->szPrefix)) != 0)
        return false;
    if (pFilter->selection == FS_PATH_FILTER_ALL) return true;
    // Only the first option counts here; "corrupt" further on does not.
    if (strncmp(ent.mnt_opts, "ro", 2) == 0) return pFilter->selection & FS_PATH_FILTER_RO;
    if (strncmp(ent.mnt_opts, "rw", 2) == 0) return pFilter->selection & FS_PATH_FILTER_RW;
    return false;
}

}  // namespace

extern "C" int KOVAFSPathEnum(const FS_PATH_FILTER *pFilter, QLIBCList **ppList)
{
    if (!ppList || !*ppList) {
        KOVA_LOG(LOG_DEBUG, "%s:%d bad parameter");
        return -1;
    }
    kova::UniqueMountTable table = kova::openMountTable();
    if (!table) {
        KOVA_LOG(LOG_DEBUG, "%s:%d Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    kova::MountEntryReader reader(table.get());
    while (const mntent *ent = reader.next()) {
        if (strcmp(ent->mnt_type, "aufs") == 0 || !passes(pFilter, *ent)) continue;
        // A list missing a mount point must not read as complete: a caller
        // would conclude there is no such volume.
        if (QLIBCListAppend(ppList, ent->mnt_dir) < 0) return -1;
    }
    return 0;
}
