/*
 * Copies the names of a directory's regular files into fixed-size slots of the caller's array and
 * counts them, skipping a fixed set of names. Entries whose type the listing leaves unknown are
 * checked with fstatat without following links, so a symbolic link is never listed. Running out of
 * slots, a name that does not fit a slot, or a readdir error fails the whole call instead of
 * returning a partial list.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "qlibc_internal.h"
#include "qlibc_raii.h"
#include "system_patch_file.h"

namespace {

const char *const kExcluded[] = {
    "hda1.tgz", "indexdb.txz", "kovahdpack_img.txz", "checksum.kova", "Korvanta.sig", "RedBoot.msys",
};

bool IsExcluded(const char *szName)
{
    for (const char *excluded : kExcluded)
        if (strcmp(szName, excluded) == 0) return true;
    return false;
}

bool IsRegular(DIR *dir, const struct dirent *de)
{
    if (de->d_type != DT_UNKNOWN) return de->d_type == DT_REG;
    // Some file systems do not report the type in the listing.
    struct stat st;
    return fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" int SystemPatchFileGet(const char *szDir, char rgszPathInfo[][SYSTEM_PATCH_FILE_SLOT], int32_t cbSlots,
                                  int32_t *pCount)
{
    if (!szDir || !rgszPathInfo || !pCount || cbSlots <= 0) {
        QLIBC_LOG(LOG_ERR, "%s:%d parameter cannot be NULL");
        return -1;
    }
    qlibc::UniqueDir dir(opendir(szDir));
    if (!dir) {
        QLIBC_LOG(LOG_ERR, "%s:%d failed to open %s directory", szDir);
        return -5;
    }
    *pCount = 0;
    // cbSlots counts bytes, not slots: with 1000 bytes and a slot of 256, 3 slots fit, as the
    // division truncates.
    const int32_t nSlots = cbSlots / SYSTEM_PATCH_FILE_SLOT;
    for (;;) {
        // readdir returns null both at the end and on an error; only errno, cleared before each
        // call, tells them apart after the loop.
        errno = 0;
        struct dirent *de = readdir(dir.get());
        if (!de) break;
        if (!IsRegular(dir.get(), de) || IsExcluded(de->d_name)) continue;
        if (*pCount >= nSlots) {
            QLIBC_LOG(LOG_ERR, "%s:%d not enough space for rgszPathInfo[][]");
            return -7;
        }
        // A cut name would have the migration copy a file that does not exist.
        size_t len = strlen(de->d_name);
        if (len >= SYSTEM_PATCH_FILE_SLOT) {
            QLIBC_LOG(LOG_ERR, "%s:%d name too long for rgszPathInfo[][] (%s)", de->d_name);
            return -7;
        }
        // Copying len + 1 bytes includes the terminating NUL, which the length check above leaves
        // room for.
        memcpy(rgszPathInfo[*pCount], de->d_name, len + 1);
        ++*pCount;
    }
    // A listing cut short by a read error is not the patch's list.
    if (errno != 0) {
        QLIBC_LOG(LOG_ERR, "%s:%d failed to open %s directory", szDir);
        return -5;
    }
    return 0;
}
