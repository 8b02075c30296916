/*
 * Builds FS_INFO records for a list of mount directories by walking the mount table. Each entry
 * whose directory matches a list item fills that item's slot with its device, read-only status,
 * statfs sizes and a type. The type is decided from the entry's type name or the filesystem magic.
 * FSInfoGetAll returns an array with one slot per item, null where no usable entry was found, and
 * FSInfoGet wraps it for a single path. Records are freed with FSInfoFree, and the array with
 * free.
 */
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>

#include "kova_fs.h"
#include "kova_internal.h"
#include "kova_mount_table.h"

namespace {

// Indexed by FS_TYPE value; only the KOVAARCBVFS name is read here, through kNameRules.
constexpr char kFsTypeNames[21][32] = {
    "vfat", "ext3",  "ext4",   "btrfs", "",      "ntfs", "cifs", "hfsplus", "iso9660", "udf", "glusterfs",
    "ubifs", "gvfs", "",       "nfs",   "",      "",     "",     "exfat",   "ext2",    "fuse.kovaarcbvfs",
};

struct NameRule {
    const char *name;
    int32_t type;
};

// Type names that decide on their own, before the magic is looked at.
const NameRule kNameRules[] = {
    {"ext4", FS_TYPE_EXT4},
    {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
    {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
    {kFsTypeNames[FS_TYPE_KOVAARCBVFS], FS_TYPE_KOVAARCBVFS},
    {"fuseblk.ntfs", FS_TYPE_NTFS},
    {"fuse.ntfs", FS_TYPE_NTFS},
};

struct MagicRule {
    uint64_t magic;
    int32_t type;
};

// Searched in order only after every name rule fails, and the first match wins; two magics map to
// FS_TYPE_EXT3.
const MagicRule kMagicRules[] = {
    {0x4D44, FS_TYPE_VFAT},
    {0xEF53, FS_TYPE_EXT3},
    {0x01021994, FS_TYPE_EXT3},  // tmpfs
    {0x9123683E, FS_TYPE_BTRFS},
    {0x5346544E, FS_TYPE_NTFS},
    {0xFF534D42, FS_TYPE_CIFS},
    {0x482B, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},
    {0x15013346, FS_TYPE_UDF},
    {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS},
    {0x6969, FS_TYPE_NFS},
    {0x2011BAB0, FS_TYPE_EXFAT},
};

// The FS_TYPE of an entry, or -1 when neither its name nor its magic is known.
int32_t decideType(const char *szTypeName, uint64_t magic)
{
    // A name match decides even against the magic: an ext4 entry is reported as FS_TYPE_EXT4,
    // although its magic 0xEF53 would give FS_TYPE_EXT3.
    for (const NameRule &rule : kNameRules)
        if (strcmp(szTypeName, rule.name) == 0) return rule.type;
    for (const MagicRule &rule : kMagicRules)
        if (magic == rule.magic) return rule.type;
    return -1;
}

// Finds szDir among the items in circular order from start, each item once.
int32_t findItem(const QLIBCList *pList, int32_t nItem, int32_t start, const char *szDir)
{
    for (int32_t k = 0; k < nItem; ++k) {
        // Starting at the last match makes mount entries that come in list order cost one
        // comparison each. With nItem 3 and start 2, items 2, 0 and 1 are checked. With nItem 0
        // nothing is checked.
        int32_t i = (start + k) % nItem;
        if (strcmp(pList->items[i], szDir) == 0) return i;
    }
    return -1;
}

void copyField(char (&field)[FS_INFO_PATH_MAX], const char *szText)
{
    // Cuts szText to FS_INFO_PATH_MAX - 1 bytes and always NUL-terminates it.
    snprintf(field, sizeof field, "%s", szText);
}

// The slot array under construction: on an early return it releases every
// record and itself.
class SlotArray {
public:
    SlotArray(FS_INFO **slots, int32_t n) : slots_(slots), n_(n) {}
    SlotArray(const SlotArray &) = delete;
    SlotArray &operator=(const SlotArray &) = delete;
    ~SlotArray()
    {
        // Each of the n_ slots is freed whether or not it is null, since calloc left the unused
        // ones null.
        if (!slots_) return;
        for (int32_t i = 0; i < n_; ++i) FSInfoFree(slots_[i]);
        free(slots_);
    }
    explicit operator bool() const { return slots_ != nullptr; }
    FS_INFO *&operator[](int32_t i) { return slots_[i]; }
    // Hands ownership to the caller; slots_ becomes null, so the destructor then frees nothing.
    FS_INFO **release()
    {
        FS_INFO **slots = slots_;
        slots_ = nullptr;
        return slots;
    }

private:
    FS_INFO **slots_;
    int32_t n_;
};

}  // namespace

extern "C" void FSInfoFree(FS_INFO *pFSInfo) { free(pFSInfo); }

extern "C" int FSInfoGetAll(const QLIBCList *pList, FS_INFO ***prgpFSInfo)
{
    // Set first so that every failure path leaves the caller's pointer null.
    if (prgpFSInfo) *prgpFSInfo = nullptr;
    if (!pList || !prgpFSInfo) {
        KOVA_LOG(LOG_ERR, "%s:%d null input found in FSInfoGetAll()");
        return -1;
    }
    kova::UniqueMountTable table = kova::openMountTable();
    if (!table) {
        KOVA_LOG(LOG_ERR, "%s:%d Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    // A negative nItem is treated as 0.
    const int32_t nItem = pList->nItem > 0 ? pList->nItem : 0;
    // One slot at least, so that an empty list still hands over an array.
    SlotArray slots(static_cast<FS_INFO **>(calloc(nItem > 0 ? nItem : 1, sizeof(FS_INFO *))), nItem);
    if (!slots) {
        KOVA_LOG(LOG_ERR, "%s:%d Failed to calloc for FS_INFO pointer array");
        KOVA_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    kova::MountEntryReader reader(table.get());
    int32_t start = 0;
    int count = 0;
    while (const mntent *ent = reader.next()) {
        // aufs entries never get a slot.
        if (strcmp(ent->mnt_type, "aufs") == 0) continue;
        int32_t i = findItem(pList, nItem, start, ent->mnt_dir);
        if (i < 0) continue;
        // The next search starts at this match.
        start = i;
        const char *szItem = pList->items[i];

        // On a failed allocation the destructor of slots frees every record stored so far, and
        // *prgpFSInfo stays null.
        FS_INFO *rec = static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO)));
        if (!rec) {
            KOVA_LOG(LOG_ERR, "%s:%d Failed to calloc for %s", szItem);
            KOVA_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        copyField(rec->szMountPath, szItem);
        copyField(rec->szDevice, ent->mnt_fsname);
        const char *szOpts = ent->mnt_opts;
        // Read-only when the options start with "ro" or contain "corrupt" anywhere; both
        // "ro,relatime" and "rw,errors=corrupt" give FS_STATUS_RO.
        rec->status = strncmp(szOpts, "ro", 2) == 0 || strstr(szOpts, "corrupt") ? FS_STATUS_RO : FS_STATUS_RW;

        // The item, not the record's field: that may have been cut.
        struct statfs st;
        if (statfs(szItem, &st) != 0) {
            KOVA_LOG(LOG_ERR, "%s:%d Failed to statfs %s", szItem);
            FSInfoFree(rec);
            continue;
        }
        // Widened before multiplying so that size times count is computed in 64 bits; 4096 bytes
        // times 2^21 blocks gives 8 GiB.
        uint64_t bsize = static_cast<uint64_t>(st.f_bsize);
        rec->cbAvail = bsize * st.f_bavail;
        rec->cbTotal = bsize * st.f_blocks;
        rec->nFreeInodes = st.f_ffree;
        rec->nTotalInodes = st.f_files;
        rec->type = decideType(ent->mnt_type, static_cast<uint64_t>(st.f_type));
        // For an unknown type the record is dropped, and the slot keeps whatever an earlier entry
        // put there.
        if (rec->type < 0) {
            FSInfoFree(rec);
            continue;
        }
        // Only a finished record replaces the one of an earlier entry, so a
        // counted entry never leaves its slot empty.
        FSInfoFree(slots[i]);
        slots[i] = rec;
        // count rises for each stored record, so an item matched by two usable entries is counted
        // twice, though it keeps only the later record.
        ++count;
    }
    *prgpFSInfo = slots.release();
    return count;
}

extern "C" int FSInfoGet(const char *szPath, FS_INFO **ppFSInfo)
{
    if (!szPath || !ppFSInfo) {
        KOVA_LOG(LOG_ERR, "%s:%d bad parameter");
        return -1;
    }
    // A one-item list holding szPath, so the returned array has exactly one slot.
    QLIBCList *pList = QLIBCListAlloc(1024);
    if (!pList) return -1;
    if (QLIBCListAppend(&pList, szPath) < 0) {
        QLIBCListFree(pList);
        return -1;
    }
    FS_INFO **rgpFSInfo = nullptr;
    int result = FSInfoGetAll(pList, &rgpFSInfo);
    // rgpFSInfo is null only when FSInfoGetAll failed before handing over an array; *ppFSInfo is
    // then left untouched.
    if (!rgpFSInfo) {
        KOVA_LOG(LOG_ERR, "%s:%d FSInfoGetAll(): rgpFSInfo is NULL");
    } else {
        *ppFSInfo = rgpFSInfo[0];
        free(rgpFSInfo);
    }
    QLIBCListFree(pList);
    return result;
}
