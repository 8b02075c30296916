// Partition names read from a flash directory (256-byte records) and the
// dd operands built from them: a name judged safe must come out of the shell
// as exactly the path it names, under a patch directory that may itself hold
// blanks and quotes. Input: the patch directory line, then the records.
#include <spawn.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "flash/mtd.h"
#include "flash/mtd_internal.h"
#include "base/settings.h"

extern char **environ;

namespace {

// What /bin/sh makes of the words: each printed and ended by a NUL.
std::string ShellWords(const std::vector<std::string> &words)
{
    std::string script = "printf '%s\\0'";
    for (const std::string &w : words) script += " " + w;
    int out[2];
    if (pipe(out) != 0) hvxfuzz::Fail(__FILE__, __LINE__, "pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char **>(argv), environ) != 0)
        hvxfuzz::Fail(__FILE__, __LINE__, "spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) != 0) {
        if (n < 0) continue;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hvxfuzz::RestartAfterTimerSignal();
    hvxfuzz::Input in(data, size);
    std::string dir = hvxfuzz::CString(in.line());
    if (dir.size() >= sizeof szPatchDir) dir.resize(sizeof szPatchDir - 1);
    snprintf(szPatchDir, sizeof szPatchDir, "%s", dir.c_str());
    std::string_view raw = in.rest();
    size_t count = std::min<size_t>(raw.size() / sizeof(FlashPartitionInfo), 32);
    std::vector<FlashPartitionInfo> records(count);
    if (count) memcpy(records.data(), raw.data(), count * sizeof(FlashPartitionInfo));

    std::vector<std::string> words, paths;
    for (size_t i = 0; i < count; ++i) {
        const char *name = records[i].name;
        size_t len = strnlen(name, sizeof records[i].name);
        int safe = UPDTFlashNameIsSafe(name);
        if (safe) {
            FUZZ_CHECK(len > 0 && len < sizeof records[i].name, "a name of %zu bytes judged safe", len);
            FUZZ_CHECK(!memchr(name, '/', len), "a name with a slash judged safe");
        }
        IsReservedFlashPartition(len < sizeof records[i].name ? name : "");
        if (len < sizeof records[i].name) {
            int idx = GetIdxByName(name, records.data(), static_cast<int>(count));
            FUZZ_CHECK(idx >= 0 && static_cast<size_t>(idx) <= i && strcasecmp(records[static_cast<size_t>(idx)].name, name) == 0,
                       "record %zu found at %d", i, idx);
        }
        if (!safe) continue;
        std::string path = updtflash::backupPath(name);
        FUZZ_CHECK(path == dir + "/b@ckup/mtd_" + name, "backup path [%s]", path.c_str());
        // A NUL cannot pass through an argument; such a directory names
        // another one anyway.
        if (path.find('\0') != std::string::npos) continue;
        words.push_back(updtflash::ddOperand("of", path));
        paths.push_back("of=" + path);
    }
    if (words.empty()) return 0;
    std::string expect;
    for (const std::string &p : paths) expect += p + '\0';
    std::string got = ShellWords(words);
    FUZZ_CHECK(got == expect, "the shell read the operands as [%s], not [%s]", got.c_str(), expect.c_str());
    return 0;
}
