// Switching the process's user and group identity: fully (real, effective and
// saved ids) or for the effective ids only, so that root can come back.
// Failures go to syslog at LOG_AUTH|LOG_ERR; every operation returns true on
// success.
#pragma once

#include <pwd.h>
#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

bool CredentialsInitGroups(const char *szName, gid_t gid);
bool CredentialsSetEffective(uid_t uid, gid_t gid);
// True when a file of group gid is to be switched to for the effective ids
// only; uid is not looked at.
bool CredentialsKeepSaved(uid_t uid, gid_t gid);
bool CredentialsSetFromPasswd(bool bEffectiveOnly, const struct passwd *pPasswd);
bool CredentialsSetByName(const char *szName, bool bEffectiveOnly);
// Switches to the owner of szPath (followed when bFollowLinks).
bool CredentialsSetByExecutable(const char *szPath, bool bFollowLinks);

// Back to root's effective ids first, then the switch of the same name.
bool ResetCredentials(bool bEffectiveOnly, const struct passwd *pPasswd);
bool ResetCredentialsByName(const char *szName, bool bEffectiveOnly);
bool ResetCredentialsByExecutable(const char *szPath, bool bFollowLinks);

#ifdef __cplusplus
}

bool CredentialsSetByNameStr(const std::string &name, bool bEffectiveOnly);
bool CredentialsSetByExecutableStr(const std::string &path, bool bFollowLinks);
bool ResetCredentialsByNameStr(const std::string &name, bool bEffectiveOnly);
bool ResetCredentialsByExecutableStr(const std::string &path, bool bFollowLinks);
#endif
