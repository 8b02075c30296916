// A host shell script placed over a program of a simulated machine, for the
// life of the object: how a test makes one command of the run fail or record.
#pragma once

#include <sys/stat.h>

#include <string>

#include "hvxsim/machine.h"
#include "temp_dir.h"

namespace hvxtest {

class FakeProgram {
public:
    FakeProgram(hvxsim::Machine &m, const std::string &path, const std::string &script)
    {
        writeFile(file_, "#!/bin/sh\n" + script + "\n");
        chmod(file_.c_str(), 0755);
        m.installProgram(file_, path);
    }

private:
    TempDir dir_;
    std::string file_ = dir_ / "program";
};

// A script for a cp put over the machine's own (kept as /root/cp) that acts
// when its source and destination ("$2 $3", or the words given) match the
// shell pattern: "fail"
// exits 1, "kill" kills the updater (its nearest ancestor of that name);
// any other copy is the real one.
inline std::string actingCp(const std::string &pattern, const std::string &action, const std::string &words = "$2 $3")
{
    const std::string act = action == "kill" ? "p=$$\n"
                                               "while [ \"$p\" -gt 1 ]; do\n"
                                               "  read -r comm < /proc/$p/comm\n"
                                               "  [ \"$comm\" = updater ] && { kill -KILL $p; exit 1; }\n"
                                               "  set -- $(cat /proc/$p/stat); p=$4\n"
                                               "done\n"
                                               "exit 1"
                                             : "exit 1";
    return "case \"" + words + "\" in " + pattern + ")\n" + act + ";;\nesac\nexec /root/cp \"$@\"";
}

}  // namespace hvxtest
