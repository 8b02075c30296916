// Where the build put the programs a test runs (stand-ins, the updater).
#pragma once

#include <string>

namespace hvxtest {

// Path of a built file below the build tree, e.g. "sim/standins/cksum/cksum".
std::string buildPath(const std::string &relative);
// Path of a file below the source tree.
std::string sourcePath(const std::string &relative);

}  // namespace hvxtest
