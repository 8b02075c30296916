/*
 * Each call first restores root as the effective user and group, then hands off to the matching
 * Credentials setter: by passwd entry, by user name, or by a file's owner. If taking root back
 * fails, it logs to the auth facility and returns false without calling the setter.
 */
#include <syslog.h>

#include "qlibc_credentials.h"

// Each Reset first takes back root's effective ids, which only an
// effective-only switch left within reach.

extern "C" bool ResetCredentials(bool bEffectiveOnly, const struct passwd *pPasswd)
{
    // uid 0 and gid 0 are set group first by CredentialsSetEffective.
    if (!CredentialsSetEffective(0, 0)) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: You shall not pass by ResetCredentials!");
        return false;
    }
    return CredentialsSetFromPasswd(bEffectiveOnly, pPasswd);
}

extern "C" bool ResetCredentialsByName(const char *szName, bool bEffectiveOnly)
{
    if (!CredentialsSetEffective(0, 0)) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: You shall not pass by ResetCredentialsByName!");
        return false;
    }
    return CredentialsSetByName(szName, bEffectiveOnly);
}

extern "C" bool ResetCredentialsByExecutable(const char *szPath, bool bFollowLinks)
{
    if (!CredentialsSetEffective(0, 0)) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: You shall not pass by ResetCredentialsByExecutable!");
        return false;
    }
    return CredentialsSetByExecutable(szPath, bFollowLinks);
}
