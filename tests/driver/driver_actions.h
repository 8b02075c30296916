// The driver's shared surface: each area adds its actions in a file of its
// own (driver_<area>.cpp), registered at start-up with
//
//   const bool registered = hvxdriver::addActions(act);
//
// where act() returns how many words it took, or 0 for an action that is
// not its own. Action names are one space across all areas: the first area
// that knows a name takes it, so give each a name no other area uses.
#pragma once

#include <string>

namespace hvxdriver {

using Action = int (*)(char **argv, int argc, int i);

bool addActions(Action actions);

// "name=value" on a line of its own, flushed.
void print(const std::string &name, const std::string &value);
void print(const std::string &name, long long value);

// The word "null" stands for a null pointer.
const char *nullable(const char *arg);

}  // namespace hvxdriver
