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

}  // namespace hvxtest
