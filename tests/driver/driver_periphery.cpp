// Driver actions for the power-on schedule and the EuP bits, the flash
// partitions and the reboot replacement.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "driver_actions.h"
#include "kova_external.h"
#include "qlibc_err.h"

namespace {

using hvxdriver::print;

// "HH:MM/MASK", the mask in C notation; numbers beyond a byte are kept as
// the byte they wrap to, so a test can hand over any byte.
POWER_ON_SCHEDULE_ENTRY entry(const char *text)
{
    unsigned h = 0, m = 0, mask = 0;
    sscanf(text, "%u:%u/%i", &h, &m, &mask);
    return {static_cast<uint8_t>(m), static_cast<uint8_t>(h), static_cast<uint8_t>(mask)};
}

// The result, and for a failure the code it recorded: "rc code". (The
// error state is not cleared by successes.)
std::string withCode(int rc)
{
    return rc == 0 ? "0" : std::to_string(rc) + " " + std::to_string(QLIBCErrGet());
}

int act(char **argv, int argc, int i)
{
    std::string a = argv[i];
    auto has = [&](int n) { return i + n < argc; };
    // schedule ENABLED COUNT N ENTRY...: N entries follow (the count may
    // differ from N); "schedule null" passes no record.
    if (a == "schedule" && has(1) && strcmp(argv[i + 1], "null") == 0)
        return print(a, withCode(KOVAExternalAutoPowerOnHwSet(nullptr))), 2;
    if (a == "schedule" && has(3)) {
        int n = atoi(argv[i + 3]);
        if (n < 0 || n > POWER_ON_SCHEDULE_MAX || !has(3 + n)) return 0;
        POWER_ON_SCHEDULE s;
        memset(&s, 0, sizeof s);
        s.enabled = atoi(argv[i + 1]);
        s.count = atoi(argv[i + 2]);
        for (int k = 0; k < n; ++k) s.entries[k] = entry(argv[i + 4 + k]);
        return print(a, withCode(KOVAExternalAutoPowerOnHwSet(&s))), 4 + n;
    }
    if (a == "eup" && has(1)) return print(a, KOVAExternalSuperioEupControl(atoi(argv[i + 1]))), 2;
    return 0;
}

const bool registered = hvxdriver::addActions(act);

}  // namespace
