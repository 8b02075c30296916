/*
 * Splits text into whitespace-separated words, or into lines on newlines, where a last line
 * without a newline is kept and no empty trailing entry appears.
 */
#include "hvxsim/text.h"

#include <sstream>

namespace hvxsim {

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::vector<std::string> lines(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace hvxsim
