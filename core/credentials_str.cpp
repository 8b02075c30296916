/*
 * std::string overloads that pass c_str() to the C functions of the same names; the pointer is
 * used only during the call.
 */
#include "qlibc_credentials.h"

bool CredentialsSetByNameStr(const std::string &name, bool bEffectiveOnly)
{
    return CredentialsSetByName(name.c_str(), bEffectiveOnly);
}

bool CredentialsSetByExecutableStr(const std::string &path, bool bFollowLinks)
{
    return CredentialsSetByExecutable(path.c_str(), bFollowLinks);
}

bool ResetCredentialsByNameStr(const std::string &name, bool bEffectiveOnly)
{
    return ResetCredentialsByName(name.c_str(), bEffectiveOnly);
}

bool ResetCredentialsByExecutableStr(const std::string &path, bool bFollowLinks)
{
    return ResetCredentialsByExecutable(path.c_str(), bFollowLinks);
}
