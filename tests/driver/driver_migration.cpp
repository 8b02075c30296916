// Driver actions for the post-action of the upgrade run: the migration backup
// and the payload staging, with the settings the run gives them.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "driver_actions.h"
#include "payload/payload.h"
#include "base/settings.h"

namespace {

using hvxdriver::print;

int act(char **argv, int argc, int i)
{
    std::string a = argv[i];
    auto has = [&](int n) { return i + n < argc; };
    if (a == "backup") return print(a, UPDTMigrationBackup()), 1;
    if (a == "stage") return print(a, UPDTPayloadStage()), 1;
    if (a == "decompress" && has(1)) return bDecompress = atoi(argv[i + 1]), print(a, bDecompress), 2;
    // The four extract sizes of the patch's version record, in KB.
    if (a == "extract" && has(4)) {
        stPatchVersion.extractsize = atoll(argv[i + 1]);
        stPatchVersion.packageextractsize = atoll(argv[i + 2]);
        stPatchVersion.indexdbextractsize = atoll(argv[i + 3]);
        stPatchVersion.kovahdpackimgextractsize = atoll(argv[i + 4]);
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
