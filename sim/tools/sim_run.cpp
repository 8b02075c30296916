// Runs a program on the sample NAS and shows what it left:
//   sim_run [--program HOSTFILE] [--fake-clock] [--] ARGS...
//   sim_run --demo [--fail-verify] [--program HOSTFILE] [--] ARGS...
// The program (default: the built updater) is the patch's program file,
// started as /volume1/upd@te/updater ARGS in real time.
//
// Plain: the sample patch; the program's output goes to the terminal, then
// the progress file, the update log and syslog follow.
//
// --demo: a patch that installs (boot images, a BIOS image, an xz system
// archive, packages). While the update runs its progress is shown as a bar
// on a terminal, a line per change otherwise; then the result, the second
// boot partition before and after, the staged payload and the update log.
// --fail-verify ships a zImage one byte off its checksum line: the
// verification fails five times and the rollback restores the partition.
//
// The exit status is the program's.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hvxsim/sample.h"
#include "hvxsim/update.h"

namespace {

using Files = std::map<std::string, std::string>;

int finish(const hvxsim::RunResult &r)
{
    if (r.timedOut) {
        fprintf(stderr, "sim_run: the program ran out of time\n");
        return 124;
    }
    if (r.signaled()) {
        fprintf(stderr, "sim_run: the program was killed by signal %d\n", r.signal());
        return 128 + r.signal();
    }
    return r.exitCode();
}

int plainRun(const std::string &program, bool fakeClock, const std::vector<std::string> &args)
{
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
    return finish(r);
}

const char *stageName(char stage)
{
    switch (stage) {
    case 'A': return "analysis";
    case 'P': return "flash update";
    case 'C': return "post-action";
    case 'R':
    case 'S': return "done";
    default: return "";
    }
}

// One progress text, shown as it changes: a bar that redraws itself on a
// terminal, a line per change otherwise.
class ProgressView {
public:
    explicit ProgressView(bool tty) : tty_(tty) {}

    void show(const std::string &raw)
    {
        std::string text = raw.substr(0, raw.find_last_not_of(' ') + 1);
        if (text.empty() || text == last_) return;
        last_ = text;
        char stage = text[0];
        int value = atoi(text.c_str() + 2);
        // A negative value is the run's failure code; R and S carry the
        // result, not a share of the work.
        bool failed = value < 0, finished = !failed && (stage == 'R' || stage == 'S');
        std::string state = failed     ? "failed with code " + std::to_string(-value)
                            : finished ? "complete"
                                       : "running";
        if (!tty_) {
            printf("progress %-10s %-12s (%s)\n", text.c_str(), stageName(stage), state.c_str());
            fflush(stdout);
            return;
        }
        if (finished) shownValue_ = 100;
        else if (!failed) shownValue_ = std::min(value, 100);
        const int width = 40;
        std::string bar(static_cast<size_t>(shownValue_ * width / 100), '#');
        bar.resize(width, '.');
        std::string tail = failed || finished ? state : std::to_string(value) + "%";
        // Padded over the tail of a longer line before it.
        printf("\r  %c %-13s [%s] %-24s", stage, stageName(stage), bar.c_str(), tail.c_str());
        fflush(stdout);
    }
    void end()
    {
        if (tty_ && !last_.empty()) printf("\n");
    }

private:
    bool tty_;
    std::string last_;
    int shownValue_ = 0;  // the bar of a failure stays where the run stopped
};

Files bootFiles(hvxsim::Machine &m)
{
    Files out;
    hvxsim::Machine::Mounted p = m.inspect("/dev/kovaboot2");
    for (const auto &name : p.tree().list("/")) {
        auto st = p.tree().lstat("/" + name);
        if (st && S_ISREG(st->st_mode)) out[name] = p.tree().read("/" + name);
    }
    return out;
}

void showFiles(const char *title, const Files &files, const Files *before)
{
    printf("--- %s\n", title);
    for (const auto &[name, content] : files) {
        const char *mark = "";
        if (before) {
            auto it = before->find(name);
            mark = it == before->end() ? "  (new)" : it->second != content ? "  (changed)" : "";
        }
        printf("  %-18s %8zu bytes  crc %-10s%s\n", name.c_str(), content.size(), hvxsim::checksumWord(content).c_str(),
               mark);
    }
    if (before)
        for (const auto &[name, content] : *before)
            if (!files.count(name)) printf("  %-18s (removed)\n", name.c_str());
}

int demoRun(const std::string &program, bool failVerify, const std::vector<std::string> &args)
{
    hvxsim::Machine m;
    printf("Building the sample NAS (installed 6.2-7500) and the patch (6.2-7600)...\n");
    hvxsim::sampleNas(m);
    hvxsim::UpdatePatchSpec want;
    if (failVerify) want.leaveOut = {"zImage"};
    hvxsim::Patch patch = hvxsim::updatePatchFiles(m, want);
    patch.program(program);
    std::string good = hvxsim::updateImages().at("zImage");
    if (failVerify) {
        std::string changed = good;
        changed[changed.size() / 3] ^= 0x20;
        patch.file("zImage", changed, false);
    }
    hvxsim::sealUpdatePatch(patch);
    if (failVerify) patch.checksumText(patch.checksumFile() + hvxsim::checksumLine("zImage", good) + "\n");

    hvxsim::Command c;
    c.program = m.installPatch(patch);
    c.args = args;
    c.fakeClock = false;
    // The recorder keeps every progress text, also those that a poll of the
    // file would miss.
    hvxsim::installHooks(m);
    c.preload = {hvxsim::kHooksLib};
    c.timeLimit = std::chrono::minutes(10);
    Files before = bootFiles(m);
    printf("Running %s%s in real time%s\n", c.program.c_str(), args.empty() ? "" : " with options",
           failVerify ? " (this patch's zImage does not match its checksum line)" : "");

    ProgressView view(isatty(STDOUT_FILENO));
    hvxsim::Process p = m.start(c);
    size_t shown = 0;
    auto showNew = [&] {
        std::vector<std::string> seen = hvxsim::progressSeen(m);
        for (; shown < seen.size(); ++shown) view.show(seen[shown]);
    };
    while (p.running()) {
        showNew();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    hvxsim::RunResult r = p.wait();
    showNew();
    view.end();

    printf("--- result: exit status %d%s\n", r.exitCode(),
           r.exitCode() == 0 ? " (the update is complete)" : " (the update failed)");
    if (!r.out.empty() || !r.err.empty()) {
        printf("--- output of the program and its commands\n");
        printf("%s%s", r.out.c_str(), r.err.c_str());
    }
    Files after = bootFiles(m);
    showFiles("second boot partition before", before, nullptr);
    showFiles("second boot partition after", after, &before);
    if (after == before) printf("  (the same files, byte for byte)\n");

    printf("--- staged payload on /volume1\n");
    bool any = false;
    for (const auto &name : m.root().list("/volume1")) {
        if (name.rfind("KovaUpgrade", 0) != 0 && name != "checksum.kova") continue;
        any = true;
        auto st = m.root().lstat("/volume1/" + name);
        if (st && S_ISDIR(st->st_mode)) {
            printf("  %s/\n", name.c_str());
            for (const auto &inner : m.root().list("/volume1/" + name)) printf("    %s\n", inner.c_str());
        } else {
            printf("  %-32s %10lld bytes\n", name.c_str(), st ? static_cast<long long>(st->st_size) : 0LL);
        }
    }
    if (!any) printf("  (none)\n");
    if (m.root().exists("/volume1/checksum.kova"))
        printf("  checksum.kova: %s", m.root().read("/volume1/checksum.kova").c_str());
    printf("--- the updater's syslog lines on verification and rollback\n");
    for (const auto &rec : m.syslog()) {
        const std::string &t = rec.text;
        for (const char *word : {"verify", "rollback", "Restor", "Copying file", "Removing file"})
            if (t.find(word) != std::string::npos) {
                printf("  %s\n", t.c_str());
                break;
            }
    }
    printf("--- update log (/var/log/kovaupdate.log)\n%s", m.root().read("/var/log/kovaupdate.log").c_str());
    return finish(r);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string program = hvxsim::updaterPath();
    bool fakeClock = false, demo = false, failVerify = false;
    std::vector<std::string> args;
    int i = 1;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
            program = argv[++i];
        } else if (strcmp(argv[i], "--fake-clock") == 0) {
            fakeClock = true;
        } else if (strcmp(argv[i], "--demo") == 0) {
            demo = true;
        } else if (strcmp(argv[i], "--fail-verify") == 0) {
            failVerify = true;
        } else if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else {
            break;
        }
    }
    for (; i < argc; ++i) args.push_back(argv[i]);

    try {
        return demo ? demoRun(program, failVerify, args) : plainRun(program, fakeClock, args);
    } catch (const std::exception &e) {
        fprintf(stderr, "sim_run: %s\n", e.what());
        return 125;
    }
}
