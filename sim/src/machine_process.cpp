// Programs in the machine: started by the init, their ends reported on the
// control channel, their output in anonymous files.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "hvxsim/machine.h"
#include "machine_impl.h"
#include "wire.h"

namespace hvxsim {

using detail::Clock;
using detail::memFile;
using detail::readFrom;
using detail::sysFail;

// A timed-out run never counts as an exit, even when the program ended by itself before the kill
// reached it; a negative status counts as neither an exit nor a signal.
bool RunResult::exited() const { return !timedOut && status >= 0 && WIFEXITED(status); }
int RunResult::exitCode() const { return exited() ? WEXITSTATUS(status) : -1; }
bool RunResult::signaled() const { return status >= 0 && WIFSIGNALED(status); }
int RunResult::signal() const { return signaled() ? WTERMSIG(status) : 0; }

// Sends program, argv, environment, working directory and three descriptors to the init in one
// Spawn message; the reply's first number is the new pid, or negative with an errno in the second.
Process Machine::start(const Command &cmd)
{
    if (cmd.program.empty() || cmd.program[0] != '/')
        throw std::invalid_argument("a program is started by its absolute path");
    std::vector<std::string> argv = {cmd.argv0.value_or(cmd.program)};
    argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
    std::vector<std::string> env = {"PATH=/sbin:/bin:/usr/sbin:/usr/bin"};
    std::string preload;
    auto add = [&](bool wanted, const char *lib) {
        std::string path = std::string(detail::kPreloadDir) + "/" + lib;
        if (!wanted || !root().exists(path)) return;
        preload += (preload.empty() ? "" : ":") + path;
    };
    add(cmd.fakeClock, detail::kClockLib);
    add(cmd.biosStandIn, detail::kBiosLib);
    add(cmd.biosStandIn, detail::kMtdLib);
    for (const auto &path : cmd.preload) preload += (preload.empty() ? "" : ":") + path;
    if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
#ifdef SIM_SANITIZED
    // Sanitizer runtimes refuse to start behind a preloaded library otherwise.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    env.push_back("UBSAN_OPTIONS=print_stacktrace=1");
#endif
    // The caller's entries are appended after PATH and LD_PRELOAD, so those defaults are sent even
    // when cmd.env names them too.
    env.insert(env.end(), cmd.env.begin(), cmd.env.end());

    Fd in = memFile("stdin");
    // The input goes into an anonymous file that is rewound, so the program reads it from the
    // start; an empty input leaves an empty file.
    if (!cmd.input.empty() && (write(in.get(), cmd.input.data(), cmd.input.size()) !=
                                   static_cast<ssize_t>(cmd.input.size()) ||
                               lseek(in.get(), 0, SEEK_SET) != 0))
        sysFail("cannot write the standard input");
    // With passOutput the program writes straight to the test's own stdout and stderr: nothing is
    // captured and out_ and err_ stay empty.
    Fd out = cmd.passOutput ? Fd(dup(1)) : memFile("stdout");
    Fd err = cmd.passOutput ? Fd(dup(2)) : memFile("stderr");

    wire::Message req(wire::Op::Spawn);
    // The counts let the receiver split str: program, then num[0] argv entries, then num[1]
    // environment entries, then cwd. Two arguments and three variables give 1 + 3 + 3 + 1 = 8
    // strings.
    req.num[0] = static_cast<int64_t>(argv.size());
    req.num[1] = static_cast<int64_t>(env.size());
    req.str.push_back(cmd.program);
    req.str.insert(req.str.end(), argv.begin(), argv.end());
    req.str.insert(req.str.end(), env.begin(), env.end());
    req.str.push_back(cmd.cwd);
    req.fds = {in.get(), out.get(), err.get()};
    wire::Message rep = impl_->call(req);
    if (rep.num[0] < 0) sysFail("cannot start " + cmd.program + " in the machine", static_cast<int>(rep.num[1]));

    Process p;
    p.machine_ = this;
    p.pid_ = static_cast<pid_t>(rep.num[0]);
    p.limit_ = cmd.timeLimit;
    if (!cmd.passOutput) {
        p.out_ = std::move(out);
        p.err_ = std::move(err);
    }
    return p;
}

RunResult Machine::sh(const std::string &script, std::chrono::milliseconds limit)
{
    Command c;
    c.program = "/bin/sh";
    c.args = {"-c", script};
    c.timeLimit = limit;
    return run(c);
}

// The source loses its machine and pid, so its destructor's finish() does nothing.
Process::Process(Process &&o) noexcept
    : machine_(o.machine_), pid_(o.pid_), limit_(o.limit_), out_(std::move(o.out_)), err_(std::move(o.err_)),
      reaped_(o.reaped_), result_(std::move(o.result_))
{
    o.machine_ = nullptr;
    o.pid_ = -1;
}

Process &Process::operator=(Process &&o) noexcept
{
    if (this != &o) {
        // The program this object held is killed and reaped before it takes over the other one.
        finish();
        machine_ = std::exchange(o.machine_, nullptr);
        pid_ = std::exchange(o.pid_, -1);
        limit_ = o.limit_;
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        reaped_ = o.reaped_;
        result_ = std::move(o.result_);
    }
    return *this;
}

Process::~Process() { finish(); }

// A program still running when its Process goes away is killed and waited for up to ten seconds;
// errors are swallowed since this runs in the destructor and the move assignment.
void Process::finish() noexcept
{
    if (!machine_ || pid_ <= 0 || reaped_) return;
    try {
        kill(SIGKILL);
        wait(10s);
    } catch (...) {
        // The machine is gone, and the program with it.
    }
}

bool Process::running()
{
    if (reaped_) return false;
    auto &m = *machine_->impl_;
    // Drains every pending message without waiting, so an end already reported shows up in exits.
    while (m.pump(0ms)) {
    }
    return !m.exits.count(pid_);
}

void Process::kill(int sig, bool group)
{
    if (reaped_) return;
    wire::Message req(wire::Op::Kill);
    req.num[0] = pid_;
    req.num[1] = sig;
    req.num[2] = group ? 1 : 0;
    machine_->impl_->call(req);  // a program that just ended is no failure
}

std::string Process::out() const { return out_ ? readFrom(out_.get(), 0) : result_.out; }

// Pumps the channel at most a second at a time until this pid's end is reported. At the deadline
// it kills the whole group and allows ten more seconds; a second expiry throws. The exit is
// removed from exits, so later calls return the stored result.
RunResult Process::wait(std::optional<std::chrono::milliseconds> limit)
{
    if (reaped_) return result_;
    auto &m = *machine_->impl_;
    auto deadline = Clock::now() + limit.value_or(limit_);
    bool timedOut = false;
    while (!m.exits.count(pid_)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            if (timedOut) throw std::runtime_error("program " + std::to_string(pid_) + " cannot be killed");
            timedOut = true;
            kill(SIGKILL, true);
            deadline = Clock::now() + 10s;
            continue;
        }
        m.pump(std::min(left, std::chrono::milliseconds(1000)));
    }
    result_.status = m.exits[pid_];
    m.exits.erase(pid_);
    result_.timedOut = timedOut;
    // Both outputs are read whole from offset 0, then closed; out() afterwards returns the stored
    // copy.
    if (out_) result_.out = readFrom(out_.get(), 0);
    if (err_) result_.err = readFrom(err_.get(), 0);
    out_.reset();
    err_.reset();
    reaped_ = true;
    return result_;
}

}  // namespace hvxsim
