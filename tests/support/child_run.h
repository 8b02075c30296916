// Runs a piece of a test in a forked child, whose process state (identity,
// limits, signal dispositions, mounts, root) the test may change freely, and
// brings back the text the piece returns.
//
//   auto r = hvxtest::runInChild([] { return std::to_string(callUnderTest()); });
//   ASSERT_EQ(r.exitCode(), 0);
//   EXPECT_EQ(r.out, "0");
//
// With privateMounts the child first gets a mount namespace of its own with
// every mount private, so whatever the set-up and the body mount dies with
// the child and never reaches the host:
//
//   auto r = hvxtest::runInChild(body, {.privateMounts = true, .setup = [] {
//       return mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) == 0 ? "" : "no tmpfs";
//   }});
#pragma once

#include <functional>
#include <string>

namespace hvxtest {

struct ChildOptions {
    bool privateMounts = false;
    // Runs in the child before the body: "" when done, else what failed; the
    // body is then skipped and that text comes back instead.
    std::function<std::string()> setup = nullptr;
    // A child still running then is killed (SIGKILL). A guard against a hang,
    // not a timing check: under a fully loaded suite a slow body must still
    // end here, while a hang is reported before the test's own limit.
    int timeoutSeconds = 240;
};

// The child's exit code when the private mounts or the set-up failed, the
// set-up or body threw, or the text could not be sent; 0 otherwise (unless
// the body ended the child itself).
inline constexpr int kChildFailed = 125;

struct ChildResult {
    std::string out;        // the body's text, or why it did not run
    int status = -1;        // the child's wait status
    bool timedOut = false;  // killed after the time limit

    int exitCode() const;  // -1 when the child did not exit by itself
};

ChildResult runInChild(const std::function<std::string()> &body, const ChildOptions &options = {});

// In the child: its end of the pipe the text goes back through, for a body
// that closes descriptors or starts processes of its own which must not hold
// it (the parent reads until every copy is closed). -1 outside a child.
int childAnswerFd();

// Writes all of text to fd, retrying interrupted writes; false when it could
// not. For what a body sends through childAnswerFd() itself.
bool writeAll(int fd, const std::string &text);

}  // namespace hvxtest
