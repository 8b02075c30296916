// The payload staging in a simulated NAS, with the real clock: the archive
// decompressed onto the volume (-x) against "xz -cd" and the checksum tool
// over the result run by the shell alone; the archive moved (patch directory
// and volume on one file system) against "mv" and the checksum tool alone;
// and the move itself. The staging polls its decompressing child once a
// second, each wait ending early when the child ends: "extra_s" shows what
// is left of it. The argument is the decompressed size in MiB. Run as root.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_archive.h"
#include "bench_pair.h"
#include "hvxsim/machine.h"
#include "hvxsim/patch.h"

namespace {

using hvxbench::Archive;

const std::string kPatch = "/volume1/upd@te";
const char kDriver[] = "/root/hvx_driver";

struct Nas {
    std::unique_ptr<hvxsim::Machine> m;
    int mib = 0;
};

std::map<int, Nas> gNas;

// One machine per size, made on first use, the archive in the patch.
hvxsim::Machine *Machine(int mib)
{
    Nas &nas = gNas[mib];
    if (nas.m) return nas.m.get();
    std::string archive = Archive(mib);
    if (archive.empty()) return nullptr;
    nas.m = std::make_unique<hvxsim::Machine>();
    nas.mib = mib;
    hvxsim::Machine &m = *nas.m;
    struct stat st;
    stat(archive.c_str(), &st);
    m.addVolume("/volume1", static_cast<uint64_t>(mib) * 2 * (1 << 20) + static_cast<uint64_t>(st.st_size));
    m.installProgram(HVX_DRIVER, kDriver);
    m.root().mkdirs(kPatch);
    int in = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    hvxsim::Fd out = m.root().open(kPatch + "/hda1.tgz", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(1 << 20);
    for (ssize_t n; in >= 0 && (n = read(in, buf.data(), buf.size())) > 0;)
        if (write(out.get(), buf.data(), static_cast<size_t>(n)) != n) return nullptr;
    if (in >= 0) close(in);
    return nas.m.get();
}

hvxsim::Command Cmd(std::string program, std::vector<std::string> args)
{
    hvxsim::Command c;
    c.program = std::move(program);
    c.args = std::move(args);
    c.timeLimit = std::chrono::minutes(10);
    c.fakeClock = false;  // the once-a-second poll as it is
    c.biosStandIn = false;
    return c;
}

bool Shell(hvxsim::Machine &m, const std::string &script)
{
    hvxsim::RunResult r = m.run(Cmd("/bin/sh", {"-c", script}));
    return r.exited() && r.exitCode() == 0;
}

bool Stage(hvxsim::Machine &m, const std::vector<std::string> &settings)
{
    std::vector<std::string> args = {"volume", "/volume1", "patchdir", kPatch};
    args.insert(args.end(), settings.begin(), settings.end());
    args.push_back("stage");
    hvxsim::RunResult r = m.run(Cmd(kDriver, args));
    return r.exited() && r.exitCode() == 0 && r.out.find("stage=0\n") != std::string::npos;
}

// Both sides start from the archive in the patch and nothing on the volume.
void Reset(hvxsim::Machine &m)
{
    if (m.root().exists("/volume1/KovaUpgrade.tar.gz"))
        Shell(m, "/bin/mv -f /volume1/KovaUpgrade.tar.gz " + kPatch + "/hda1.tgz");
    m.root().remove("/volume1/KovaUpgrade.tar");
    m.root().remove("/volume1/checksum.kova");
}

template <class Subject, class Baseline>
void WithReset(benchmark::State &state, hvxsim::Machine *m, Subject subject, Baseline baseline)
{
    if (!m) {
        state.SkipWithError("could not build the machine or the archive");
        return;
    }
    hvxbench::Paired(state, subject, baseline, false, [m] { Reset(*m); });
}

void BM_StageDecompress(benchmark::State &state)
{
    int mib = static_cast<int>(state.range(0));
    hvxsim::Machine *m = Machine(mib);
    std::string kb = std::to_string(int64_t{mib} * 1024);
    WithReset(
        state, m, [&] { return Stage(*m, {"extract", kb, "0", "0", "0", "decompress", "1"}); },
        [&] {
            return Shell(*m, "/usr/bin/xz -cd " + kPatch +
                                 "/hda1.tgz > /volume1/KovaUpgrade.tar && cd /volume1 && /usr/bin/cksum -o 3 "
                                 "KovaUpgrade.tar > /dev/null");
        });
}

void BM_StageMove(benchmark::State &state)
{
    hvxsim::Machine *m = Machine(static_cast<int>(state.range(0)));
    WithReset(
        state, m, [&] { return Stage(*m, {"extract", "0", "0", "0", "0"}); },
        [&] {
            return Shell(*m, "/bin/mv -f " + kPatch +
                                 "/hda1.tgz /volume1/KovaUpgrade.tar.gz && cd /volume1 && /usr/bin/cksum -o 3 "
                                 "KovaUpgrade.tar.gz > /dev/null");
        });
}

// The move alone against a shell that does nothing: extra_s is the move.
void BM_MoveAlone(benchmark::State &state)
{
    hvxsim::Machine *m = Machine(static_cast<int>(state.range(0)));
    WithReset(
        state, m, [&] { return Shell(*m, "/bin/mv -f " + kPatch + "/hda1.tgz /volume1/KovaUpgrade.tar.gz"); },
        [&] { return Shell(*m, "true"); });
}

BENCHMARK(BM_StageDecompress)->Apply(hvxbench::PairedRuns)->Iterations(2)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageMove)->Apply(hvxbench::PairedRuns)->Iterations(4)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveAlone)->Apply(hvxbench::PairedRuns)->Iterations(10)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    int rc = 0;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        rc = 1;
    }
    gNas.clear();
    benchmark::Shutdown();
    return rc;
}
