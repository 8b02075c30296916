// Runs a program on the sample NAS with the sample patch and shows what it
// left: sim_run [--program HOSTFILE] [--fake-clock] [--] ARGS...
// The program (default: the built updater) is the patch's program file,
// started as /volume1/upd@te/updater ARGS in real time; its output goes to
// the terminal, then the progress file, the update log and syslog follow.
// The exit status is the program's.
#include <stdio.h>
#include <string.h>

#include <exception>
#include <string>
#include <vector>

#include "hvxsim/sample.h"

int main(int argc, char **argv)
{
    std::string program = hvxsim::updaterPath();
    bool fakeClock = false;
    std::vector<std::string> args;
    int i = 1;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
            program = argv[++i];
        } else if (strcmp(argv[i], "--fake-clock") == 0) {
            fakeClock = true;
        } else if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else {
            break;
        }
    }
    for (; i < argc; ++i) args.push_back(argv[i]);

    try {
        hvxsim::Machine m;
        hvxsim::sampleNas(m);
        hvxsim::Patch patch = hvxsim::samplePatch();
        patch.program(program);
        hvxsim::Command c;
        c.program = m.installPatch(patch);
        c.args = args;
        c.fakeClock = fakeClock;
        c.passOutput = true;
        c.timeLimit = std::chrono::minutes(10);
        hvxsim::RunResult r = m.run(c);

        auto show = [&](const char *title, const std::string &path) {
            if (m.root().exists(path)) printf("--- %s (%s)\n%s\n", title, path.c_str(), m.root().read(path).c_str());
        };
        show("progress", "/tmp/update.progress");
        show("update log", "/var/log/kovaupdate.log");
        printf("--- syslog\n");
        for (const auto &rec : m.syslog()) printf("<%d> %s\n", rec.priority, rec.text.c_str());
        if (r.timedOut) {
            fprintf(stderr, "sim_run: the program ran out of time\n");
            return 124;
        }
        if (r.signaled()) {
            fprintf(stderr, "sim_run: the program was killed by signal %d\n", r.signal());
            return 128 + r.signal();
        }
        return r.exitCode();
    } catch (const std::exception &e) {
        fprintf(stderr, "sim_run: %s\n", e.what());
        return 125;
    }
}
