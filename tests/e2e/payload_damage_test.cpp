// A payload record that is damaged but still reads as a record (a sector
// gone bad, a restore from a backup): a run killed while staging leaves its
// record in progress, a line of it is changed, and the same patch runs again.
// Only lines that name a payload name with that name's own part are acted
// on: the user's share beside the names and the root of the system stay as
// they were, the damage is logged, and the run ends as a clean run does.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "payload_runs.h"

namespace {

using namespace payloadtest;

constexpr const char *kRecord = "/volume1/kovap@yload/record.run";
// Killed with the archive taken out of the patch, the packages next.
constexpr const char *kKilled = "rename:record.run:#6";

// The user's share on the volume, which no record of the payload names.
void share(UpdateNas &nas) { nas.m.root().write("/volume1/homes/anna/photo.jpg", "the user's photo"); }

// The lines of the record, changed by the case.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct Case {
    const char *name;
    std::vector<std::string> (*damage)(std::vector<std::string>);
    const char *logged;  // the line named in the message
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The line of the archive taken out of the patch.
size_t archiveLine(const std::vector<std::string> &l)
{
    for (size_t i = 0; i < l.size(); ++i)
        if (l[i].rfind("moved KovaUpgrade.tar.gz hda1.tgz ", 0) == 0) return i;
    ADD_FAILURE() << "no line of the archive";
    return 0;
}

const Case kCases[] = {
    {"AShareNamedAsMadeByTheRun",
     [](std::vector<std::string> l) {
         l.insert(l.end() - 1, "made homes %");
         return l;
     },
     "made homes"},
    // First a line whose source climbs out of the patch to the root of the
    // system, then the run's own line of the archive.
    {"ASourceClimbingOutOfThePatch",
     [](std::vector<std::string> l) {
         const size_t at = archiveLine(l);
         std::string climbing = l[at];
         climbing.replace(climbing.find(" hda1.tgz "), 10, " ../../outside2 ");
         l.insert(l.begin() + static_cast<long>(at), climbing);
         return l;
     },
     "moved KovaUpgrade.tar.gz"},
    {"ADuplicatedLine",
     [](std::vector<std::string> l) {
         const size_t at = archiveLine(l);
         l.insert(l.begin() + static_cast<long>(at) + 1, l[at]);
         return l;
     },
     "moved KovaUpgrade.tar.gz"},
};

class DamagedRecord : public ::testing::TestWithParam<Case> {};

TEST_P(DamagedRecord, OnlyThePayloadsNamesAreActedOn)
{
    const Case &c = GetParam();
    static const Files clean = [] {
        UpdateNas ref;
        share(ref);
        stageA(ref);
        ref.install(hvxsim::updatePatch(ref.m));
        EXPECT_EQ(runIn(ref, Mode::Move).exitCode(), 0);
        return compared(ref);
    }();
    UpdateNas nas;
    share(nas);
    stageA(nas);
    nas.install(hvxsim::updatePatch(nas.m));
    hvxsim::RunResult first = runIn(nas, Mode::Move, "", std::string(kKilled) + "=kill");
    ASSERT_TRUE(first.signaled()) << "ended with " << first.exitCode();
    std::string text;
    for (const auto &line : c.damage(lines(nas.m.root().read(kRecord)))) text += line + "\n";
    nas.m.root().write(kRecord, text, 0600);
    nas.m.clearSyslog();

    hvxsim::RunResult r = runIn(nas, Mode::Move);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode(), 0) << testing::PrintToString(nas.m.logMessages());
    EXPECT_FALSE(nas.m.root().exists("/outside2"));
    ASSERT_TRUE(nas.m.root().exists("/volume1/homes/anna/photo.jpg")) << "the user's share was removed";
    EXPECT_EQ(nas.m.root().read("/volume1/homes/anna/photo.jpg"), "the user's photo");
    EXPECT_EQ(filesDiff(compared(nas), clean), "");
    bool logged = false;
    for (const auto &m : nas.m.logMessages())
        logged = logged || m.find("is damaged: \"" + std::string(c.logged) + "\" not acted on") != std::string::npos;
    EXPECT_TRUE(logged) << testing::PrintToString(nas.m.logMessages());
    expectChecksumVerifies(nas);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedRecord, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
