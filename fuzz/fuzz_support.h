// Shared pieces of the fuzz harnesses: a private set of mounts, so that
// code with fixed paths ("/tmp/cksum.tmp", "/var/log/...", "/sbin/sfdisk")
// never touches the host, a reader of the raw input, and a check that
// aborts with a message (a finding for the fuzzer, a failure for the replay).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace hvxfuzz {

// Enters a mount namespace of the process's own with tmpfs on /tmp and
// /var/log. Must run before any thread starts (LLVMFuzzerInitialize).
// Aborts when it cannot: a harness never falls back to the host's paths.
void EnterPrivateMounts();
// /usr as an overlay whose changes live in the private /tmp, for code whose
// fixed paths lie below /usr; the host's /usr is never written.
void OverlayUsr();
// Makes root (a directory of the private /tmp) the process's root, with
// the host's /proc and /usr (and the usual links into it) bound inside and
// the working directory bound at its own path, so the fuzzer's corpus and
// findings paths keep working. Before any thread starts.
void EnterRoot(const std::string &root);
// A tmpfs over an existing directory of the private namespace.
void MountTmpfs(const char *szDir);
// Binds a host file over an existing file of the private namespace.
void BindFile(const char *szSource, const char *szTarget);

// libFuzzer's timer signal interrupts system calls; the program itself
// installs no handler, so its reads never see EINTR. Call at the start of
// each input, since the fuzzer sets the handler after initialisation.
void RestartAfterTimerSignal();

// Writes a whole file (created or truncated); aborts on failure.
void WriteFile(const std::string &path, std::string_view data, unsigned mode = 0644);
void MakeDir(const std::string &path);
// Removes a tree below path (path included); missing is fine.
void RemoveTree(const std::string &path);

// The raw input, read front to back; reads past the end give 0 and "".
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(reinterpret_cast<const char *>(data)), n_(size) {}
    uint8_t byte();
    // Up to the next line feed (not included) or the end.
    std::string_view line();
    // Everything not read yet.
    std::string_view rest();
    bool empty() const { return n_ == 0; }

private:
    const char *p_;
    size_t n_;
};

// Descriptors open in the process now: a parser that returns with more
// than it started with leaks one per call.
int OpenFdCount();

// The text up to its first NUL, as a C caller would see it.
inline std::string CString(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

[[noreturn]] void Fail(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace hvxfuzz

#define FUZZ_CHECK(cond, ...)                                            \
    do {                                                                 \
        if (!(cond)) ::hvxfuzz::Fail(__FILE__, __LINE__, __VA_ARGS__);   \
    } while (0)
