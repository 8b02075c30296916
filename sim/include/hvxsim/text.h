// Small helpers for asserting on program output.
#pragma once

#include <string>
#include <vector>

namespace hvxsim {

std::vector<std::string> words(const std::string &text);  // split at blanks and line feeds
std::vector<std::string> lines(const std::string &text);  // without their line feeds

}  // namespace hvxsim
