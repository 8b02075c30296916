#include "run/options.h"

#include <string.h>
#include <unistd.h>

#include <vector>

#include "base/settings.h"

namespace {

constexpr const char *kOptionString = "hgxspv:ir:d:a:f:b:k:l:";

// -d, -v and -r name a directory: cut to the setting's size it would be
// another one. The data volume of -v and -r must be absolute as well: the
// run changes directories and its children start in "/", so a relative one
// would name a different directory at each step.
UPDTRefusal CheckVolume(int option, const char *szArg)
{
    if (strlen(szArg) >= sizeof szVolume) return UPDTRefusal::VolumeTooLong;
    if (option != 'd' && szArg[0] != '/') return UPDTRefusal::VolumeRelative;
    return UPDTRefusal::None;
}

void Refuse(UPDTCommandLine &cl, UPDTRefusal why, int option)
{
    cl.mode = UPDTMode::Refused;
    cl.refusal = why;
    cl.refusedOption = option;
}

void SetVolume(UPDTCommandLine &cl, int option, const char *szArg)
{
    if (UPDTRefusal why = CheckVolume(option, szArg); why != UPDTRefusal::None) return Refuse(cl, why, option);
    cl.volume = szArg;
    cl.bGroupAfterVolume = false;
}

}  // namespace

UPDTCommandLine UPDTCommandLineRead(int argc, char *const *argv)
{
    UPDTCommandLine cl;
    // getopt reorders what it reads; -f and -b take their directory from
    // the reordered words, as a reading of argv itself would.
    std::vector<char *> args(argv, argv + argc);
    args.push_back(nullptr);
    optind = 0;  // a fresh scan, also when getopt ran before in this process

    for (int c; cl.mode == UPDTMode::Chosen && (c = getopt(argc, args.data(), kOptionString)) != -1;) {
        switch (c) {
        case 'h':
            cl.mode = UPDTMode::Help;
            break;
        case 'g':
            cl.bGroup = true;
            cl.bGroupAfterVolume = true;
            break;
        case 'x':
            cl.bDecompress = true;
            break;
        case 's':
            cl.bStageS = true;
            break;
        case 'p':
            cl.bPreCheck = true;
            cl.progPath = argc > 0 ? args[0] : "";
            break;
        case 'v':
            SetVolume(cl, c, optarg);
            break;
        case 'i':
            cl.bBackupAlways = true;
            break;
        case 'r':
            cl.bSmallUpdate = true;
            SetVolume(cl, c, optarg);
            break;
        case 'd':
            cl.bCheckOnDisk = true;
            SetVolume(cl, c, optarg);
            break;
        case 'a':
            cl.bCheckRecover = true;
            cl.recoverRoot = optarg;
            break;
        case 'f':
        case 'b':
            // The second word, whatever stands before it: "-x -f DIR" names
            // "-f", and "-fDIR" alone has no second word.
            cl.mode = c == 'f' ? UPDTMode::Factory : UPDTMode::Bios;
            cl.patchDir = argc > 2 ? args[2] : "";
            break;
        case 'k':
            if (strcmp(optarg, "pre") == 0)
                cl.bHookPre = true;
            else if (strcmp(optarg, "post") == 0)
                cl.bHookPost = true;
            else
                Refuse(cl, UPDTRefusal::BadHookWord, c);
            break;
        case 'l':
            // The language names a folder of interface texts later on.
            if (optarg[0] && !strchr(optarg, '/')) cl.lang = optarg;
            break;
        default:
            Refuse(cl, UPDTRefusal::BadOption, c);
            break;
        }
    }
    optind = 0;
    return cl;
}

bool UPDTCommandLineChangesMachine(const UPDTCommandLine &cl, bool bInstalled)
{
    switch (cl.mode) {
    case UPDTMode::Factory:
    case UPDTMode::Bios:
        return true;
    case UPDTMode::Help:
    case UPDTMode::Refused:
        return false;
    case UPDTMode::Chosen:
        break;
    }
    if (cl.bCheckOnDisk || cl.bCheckRecover) return false;
    // Elsewhere the upgrade runs in their place.
    return !(bInstalled && (cl.bPreCheck || cl.bHookPre || cl.bHookPost));
}
