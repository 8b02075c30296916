// The command line read once: the mode, the flags and settings it leaves,
// where the reading stops, and which modes need the run lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/options.h"

namespace {

// Reads the words after the program's name; argv itself is never changed.
UPDTCommandLine read(const std::vector<std::string> &words)
{
    // argv[0] carries a full path, which the reader later reports as progPath.
    std::vector<std::string> copy = {"/volume1/upd@te/updater"};
    copy.insert(copy.end(), words.begin(), words.end());
    std::vector<char *> argv;
    // The argv pointers point into copy's strings, so afterwards each slot can be checked to hold
    // the same pointer.
    for (auto &w : copy) argv.push_back(w.data());
    const std::vector<std::string> before = copy;
    // A null pointer ends argv, as it does for a real program; argc counts only the words before
    // it.
    argv.push_back(nullptr);
    UPDTCommandLine cl = UPDTCommandLineRead(static_cast<int>(argv.size() - 1), argv.data());
    // Both checks show that UPDTCommandLineRead neither permutes argv (as GNU getopt can) nor
    // writes into the words.
    for (size_t i = 0; i < copy.size(); ++i) EXPECT_EQ(argv[i], copy[i].data()) << "argv reordered at " << i;
    EXPECT_EQ(copy, before);
    return cl;
}

// Each word is bracketed, so empty words stay visible in the trace.
std::string joined(const std::vector<std::string> &words)
{
    std::string s;
    for (const auto &w : words) s += "[" + w + "]";
    return s;
}

// The first mode option ends the reading. "-h" before the unknown "-z" gives Help, but "-z" first
// refuses with '?'. A refusal records the option that caused it, such as 'k' for the upper-case
// hook word or 'r' for a 32-character volume.
TEST(CommandLineRead, ModeAndWhereTheReadingStops)
{
    struct Case {
        std::vector<std::string> words;
        UPDTMode mode;
        UPDTRefusal refusal;
        int option;
        std::string patchDir;
    } cases[] = {
        {{}, UPDTMode::Chosen, UPDTRefusal::None, 0, ""},
        {{"-h", "-z"}, UPDTMode::Help, UPDTRefusal::None, 0, ""},
        {{"-z", "-h"}, UPDTMode::Refused, UPDTRefusal::BadOption, '?', ""},
        {{"-v"}, UPDTMode::Refused, UPDTRefusal::BadOption, '?', ""},
        {{"-k", "PRE", "-h"}, UPDTMode::Refused, UPDTRefusal::BadHookWord, 'k', ""},
        {{"-v", "volume1", "-z"}, UPDTMode::Refused, UPDTRefusal::VolumeRelative, 'v', ""},
        {{"-r", std::string(32, 'r')}, UPDTMode::Refused, UPDTRefusal::VolumeTooLong, 'r', ""},
        // -d takes a relative patch directory.
        {{"-d", "upd@te"}, UPDTMode::Chosen, UPDTRefusal::None, 0, ""},
        {{"-f", "/volume1/upd@te", "-z"}, UPDTMode::Factory, UPDTRefusal::None, 0, "/volume1/upd@te"},
        {{"-x", "-b", "/volume1/upd@te"}, UPDTMode::Bios, UPDTRefusal::None, 0, "-b"},
        {{"-f/volume1/upd@te"}, UPDTMode::Factory, UPDTRefusal::None, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.words));
        UPDTCommandLine cl = read(c.words);
        EXPECT_EQ(cl.mode, c.mode);
        EXPECT_EQ(cl.refusal, c.refusal);
        EXPECT_EQ(cl.refusedOption, c.option);
        EXPECT_EQ(cl.patchDir, c.patchDir);
    }
}

// Later options overwrite earlier ones. Worked example: -v /volume2, then -r /volume3, then -d upd
// leaves volume "upd". bGroupAfterVolume is set only when -g comes after -v. Of the three -l
// values, "ger" stays, while the empty one and the one with a slash leave it unchanged.
TEST(CommandLineRead, SettingsAsTheOptionsLeaveThem)
{
    struct Case {
        std::vector<std::string> words;
        std::string volume;
        bool groupAfterVolume;
        std::string lang;
    } cases[] = {
        {{}, "/volume1", false, "enu"},
        {{"-g", "-v", "/volume2"}, "/volume2", false, "enu"},
        {{"-v", "/volume2", "-g"}, "/volume2", true, "enu"},
        {{"-v", "/volume2", "-r", "/volume3", "-d", "upd"}, "upd", false, "enu"},
        {{"-l", "ger", "-l", "", "-l", "a/b"}, "/volume1", false, "ger"},
        // The settings read before the option that ends the reading stay.
        {{"-g", "-l", "fre", "-f", "/volume1"}, "/volume1", true, "fre"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.words));
        UPDTCommandLine cl = read(c.words);
        EXPECT_EQ(cl.volume, c.volume);
        EXPECT_EQ(cl.bGroupAfterVolume, c.groupAfterVolume);
        EXPECT_EQ(cl.lang, c.lang);
    }
    // The flag options combined with -a set every flag listed, while bHookPre and bCheckOnDisk
    // stay false. The argument of -a becomes recoverRoot.
    UPDTCommandLine all = read({"-g", "-x", "-s", "-i", "-p", "-a", "/volume2", "-k", "post", "-r", "/volume3"});
    EXPECT_TRUE(all.bGroup && all.bDecompress && all.bStageS && all.bBackupAlways && all.bPreCheck &&
                all.bCheckRecover && all.bHookPost && all.bSmallUpdate);
    EXPECT_FALSE(all.bHookPre || all.bCheckOnDisk);
    EXPECT_EQ(all.progPath, "/volume1/upd@te/updater");
    EXPECT_EQ(all.recoverRoot, "/volume2");
}

// The second argument picks an installed system (true) or a network installation (false). -p and
// either hook change only a network installation. -a alone changes neither, but -a followed by -b
// changes both. Help, refused lines and -d change nothing.
TEST(CommandLineRead, WhichModesChangeTheMachine)
{
    struct Case {
        std::vector<std::string> words;
        bool installed, network;  // on an installed system, on a network installation
    } cases[] = {
        {{}, true, true},
        {{"-g"}, true, true},
        {{"-r", "/volume1"}, true, true},
        {{"-f", "/volume1"}, true, true},
        {{"-a", "/volume1", "-b", "/volume1"}, true, true},
        {{"-p"}, false, true},
        {{"-k", "pre"}, false, true},
        {{"-k", "post"}, false, true},
        {{"-a", "/volume1"}, false, false},
        {{"-d", "/volume1/upd@te"}, false, false},
        {{"-p", "-d", "/volume1/upd@te"}, false, false},
        {{"-h", "-f", "/volume1"}, false, false},
        {{"-z", "-f", "/volume1"}, false, false},
        {{"-k", "PRE"}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.words));
        UPDTCommandLine cl = read(c.words);
        EXPECT_EQ(UPDTCommandLineChangesMachine(cl, true), c.installed);
        EXPECT_EQ(UPDTCommandLineChangesMachine(cl, false), c.network);
    }
}

}  // namespace
