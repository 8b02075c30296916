// The flash driver's and power commands' records, and how the flash driver
// answers.
#include "hvxsim/periphery.h"

#include <cstdio>
#include <sstream>

#include "machine_impl.h"

namespace hvxsim {

using detail::kMtdAnswers;
using detail::kMtdEraseSize;
using detail::kMtdLayout;
using detail::kMtdLog;
using detail::kPowerLog;

namespace {

// Any other character is taken as an uppercase letter without a check, so 'G' gives 16.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

std::string unhexText(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(hexDigit(text[i]) * 16 + hexDigit(text[i + 1]));
    return out;
}

}  // namespace

// Each record is pid, device, request in hex and bytes as hex pairs or "-"; reading stops at the
// first record that does not parse.
std::vector<MtdRequest> mtdRequests(Machine &m)
{
    std::vector<MtdRequest> out;
    if (!m.root().exists(kMtdLog)) return out;
    std::istringstream in(m.root().read(kMtdLog));
    std::string request, bytes;
    MtdRequest r;
    while (in >> r.pid >> r.device >> request >> bytes) {
        r.request = std::stoul(request, nullptr, 16);
        r.bytes = bytes == "-" ? "" : unhexText(bytes);
        out.push_back(r);
    }
    return out;
}

// One line per partition: its size, a space, its data length.
void setMtdLayout(Machine &m, const std::vector<std::pair<int32_t, int32_t>> &partitions)
{
    std::string text;
    for (const auto &[size, datalen] : partitions) text += std::to_string(size) + " " + std::to_string(datalen) + "\n";
    m.root().write(kMtdLayout, text);
}

void setMtdEraseSize(Machine &m, uint32_t bytes) { m.root().write(kMtdEraseSize, std::to_string(bytes) + "\n"); }

// Drops any earlier answer for the same request, judged by the hex number at the start of each
// line, and appends the new one; empty lines are kept, and a line not starting with hex makes
// stoul throw.
void setMtdFailure(Machine &m, unsigned long request, int result, int error)
{
    std::string kept;
    if (m.root().exists(kMtdAnswers)) {
        std::istringstream in(m.root().read(kMtdAnswers));
        for (std::string line; std::getline(in, line);)
            if (line.empty() || std::stoul(line, nullptr, 16) != request) kept += line + "\n";
    }
    char line[64];
    snprintf(line, sizeof line, "%lx %d %d\n", request, result, error);
    m.root().write(kMtdAnswers, kept + line);
}

// One string per line; no log file gives an empty list.
std::vector<std::string> powerCalls(Machine &m)
{
    std::vector<std::string> out;
    if (!m.root().exists(kPowerLog)) return out;
    std::istringstream in(m.root().read(kPowerLog));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace hvxsim
