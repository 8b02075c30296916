/*
 * Splits at the last slash: "a/b" gives "a" and "b", "/b" gives "/" and "b", and "b" gives "." and
 * "b".
 */
#include "qlibc_path.h"

namespace qlibc {

PathParts SplitPath(std::string_view path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {".", std::string(path)};
    return {slash == 0 ? "/" : std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace qlibc
