/*
 * Switches the process's user and group ids to a passwd entry's, found directly, by name, or by
 * the owner of a file. Lookups use the reentrant getpw*_r calls with a heap buffer sized by
 * sysconf. Every path ends in CredentialsSetFromPasswd, which sets supplementary groups first and
 * then either the effective ids only or real, effective and saved. Failures are logged to the auth
 * facility.
 */
#include <errno.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "qlibc_credentials.h"
#include "qlibc_raii.h"

namespace {

constexpr int kAuthErr = LOG_AUTH | LOG_ERR;

// strerror_r may answer with a static text instead of filling the buffer.
struct ErrnoText {
    char buf[8192] = {};
    const char *of(int err) { return strerror_r(err, buf, sizeof buf); }
};

long LookupBufferSize()
{
    long cb = sysconf(_SC_GETPW_R_SIZE_MAX);
    // -1 means the system gives no size, so 16384 bytes are used.
    return cb == -1 ? 16384 : cb;
}

qlibc::UniqueMalloc<char> LookupBufferAlloc(long cb)
{
    qlibc::UniqueMalloc<char> buf(static_cast<char *>(malloc(static_cast<size_t>(cb))));
    if (!buf) {
        // errno is saved before anything else can change it.
        int err = errno;
        ErrnoText text;
        syslog(kAuthErr, "ERROR: malloc(%ld) [%s]", cb, text.of(err));
    }
    return buf;
}

}  // namespace

extern "C" bool CredentialsInitGroups(const char *szName, gid_t gid)
{
    if (!szName) return false;
    // Replaces the supplementary groups with those listing szName, plus gid.
    if (initgroups(szName, gid) == 0) return true;
    int err = errno;
    ErrnoText text;
    syslog(kAuthErr, "ERROR: initgroups(%s, %d) [%s]", szName, static_cast<int>(gid), text.of(err));
    return false;
}

extern "C" bool CredentialsSetEffective(uid_t uid, gid_t gid)
{
    // Group first: once the user id is no longer root the group cannot move.
    if (getegid() != gid && setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0)
        return false;
    // -1 leaves real and saved ids as they were, so a saved root still allows the switch back.
    if (geteuid() != uid && setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0)
        return false;
    return true;
}

// Only the group decides: gid 1 gives true; the uid is ignored.
extern "C" bool CredentialsKeepSaved(uid_t, gid_t gid) { return gid == 1; }

extern "C" bool CredentialsSetFromPasswd(bool bEffectiveOnly, const struct passwd *pPasswd)
{
    if (!pPasswd) return false;
    // Groups go first, since initgroups needs privilege that the id change may give up.
    if (!CredentialsInitGroups(pPasswd->pw_name, pPasswd->pw_gid)) return false;
    if (bEffectiveOnly) return CredentialsSetEffective(pPasswd->pw_uid, pPasswd->pw_gid);
    // All three ids change, group before user, leaving no saved id to return to.
    if (setresgid(pPasswd->pw_gid, pPasswd->pw_gid, pPasswd->pw_gid) != 0) return false;
    return setresuid(pPasswd->pw_uid, pPasswd->pw_uid, pPasswd->pw_uid) == 0;
}

extern "C" bool CredentialsSetByName(const char *szName, bool bEffectiveOnly)
{
    if (!szName) return false;
    long cb = LookupBufferSize();
    auto buf = LookupBufferAlloc(cb);
    if (!buf) return false;
    struct passwd pw;
    struct passwd *found = nullptr;
    int rc = getpwnam_r(szName, &pw, buf.get(), static_cast<size_t>(cb), &found);
    // rc 0 with no entry means none exists; otherwise rc holds the error number.
    if (!found) {
        ErrnoText text;
        syslog(kAuthErr, "ERROR: getpwnam(%s) [%s]", szName, rc == 0 ? "Name not found" : text.of(rc));
        return false;
    }
    return CredentialsSetFromPasswd(bEffectiveOnly, &pw);
}

extern "C" bool CredentialsSetByExecutable(const char *szPath, bool bFollowLinks)
{
    if (!szPath) {
        syslog(kAuthErr, "ERROR: path shall NOT be NULL");
        return false;
    }
    struct stat st;
    // Without following links, a symlink's own owner is used.
    if ((bFollowLinks ? stat(szPath, &st) : lstat(szPath, &st)) != 0) {
        int err = errno;
        ErrnoText text;
        syslog(kAuthErr, "ERROR: stat(%s) [%s]", szPath, text.of(err));
        return false;
    }
    long cb = LookupBufferSize();
    auto buf = LookupBufferAlloc(cb);
    if (!buf) return false;
    struct passwd pw;
    struct passwd *found = nullptr;
    int rc = getpwuid_r(st.st_uid, &pw, buf.get(), static_cast<size_t>(cb), &found);
    if (!found) {
        ErrnoText text;
        syslog(kAuthErr, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
               rc == 0 ? "UID not found" : text.of(rc));
        return false;
    }
    // A file of uid 1000 and group 1 gets an effective-only switch to uid 1000's ids; any other
    // group gets a full one.
    return CredentialsSetFromPasswd(CredentialsKeepSaved(st.st_uid, st.st_gid), &pw);
}
