// Driver actions for the board's identity, the BIOS device and UART2.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "driver_actions.h"
#include "kova_external.h"

namespace {

using hvxdriver::print;

int act(char **argv, int argc, int i)
{
    std::string a = argv[i];
    auto has = [&](int n) { return i + n < argc; };
    if (a == "hwversion" && has(1)) {
        // The buffer starts as '#' so the test sees what the call wrote.
        std::string buf(static_cast<size_t>(atoi(argv[i + 1])), '#');
        int r = KOVAHwVersionGet(buf.empty() ? nullptr : buf.data(), buf.size());
        std::string text = buf.substr(0, strnlen(buf.data(), buf.size()));
        for (size_t p; (p = text.find('\n')) != std::string::npos;) text.replace(p, 1, "\\n");
        return print(a, std::to_string(r) + " " + text), 2;
    }
    return 0;
}

const bool registered = hvxdriver::addActions(act);

}  // namespace
