// Driver actions for the post-action of the upgrade run: the migration backup
// and the payload staging, with the settings and the input the run gives
// them.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "driver_actions.h"
#include "payload/payload.h"
#include "payload/recovery_patch.h"

namespace {

using hvxdriver::print;

// What the run would pass to the staging: set by "decompress" and "extract".
UPDTPayloadInput input{};

int act(char **argv, int argc, int i)
{
    std::string a = argv[i];
    auto has = [&](int n) { return i + n < argc; };
    if (a == "backup") return print(a, UPDTMigrationBackup()), 1;
    if (a == "stage") return print(a, UPDTPayloadStage(input)), 1;
    if (a == "decompress" && has(1)) return input.bDecompress = atoi(argv[i + 1]) != 0, print(a, input.bDecompress), 2;
    // The four extract sizes of the patch's version record, in KB.
    if (a == "extract" && has(4)) {
        input.extractsize = atoll(argv[i + 1]);
        input.packageextractsize = atoll(argv[i + 2]);
        input.indexdbextractsize = atoll(argv[i + 3]);
        input.kovahdpackimgextractsize = atoll(argv[i + 4]);
        return print(a, 1), 5;
    }
    // The kernel then reaps every child itself, so a wait for one fails.
    if (a == "reapchildren") return signal(SIGCHLD, SIG_IGN), print(a, 1), 1;
    if (a == "cwd") {
        char *szCwd = getcwd(nullptr, 0);
        print(a, szCwd ? szCwd : "?");
        free(szCwd);
        return 1;
    }
    return 0;
}

const bool registered = hvxdriver::addActions(act);

}  // namespace
