// The one split of a path into the directory that holds its last component
// and that component, for the libraries and the program alike.
#pragma once

#include <string>
#include <string_view>

namespace qlibc {

struct PathParts {
    std::string dir;   // "." for a bare name, "/" for a name right below the root
    std::string base;  // the last component (empty when the path ends in "/")
};

PathParts SplitPath(std::string_view path);

}  // namespace qlibc
