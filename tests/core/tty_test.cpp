/*
 * Checks QLIBCTtySetup9600 on a pseudo-terminal and on descriptors that are not terminals.
 * SetupOnPty mounts a fresh devpts instance in a temp directory inside a child with private
 * mounts. There it opens ptmx, unlocks the slave and gives it chosen attributes, runs the set-up,
 * then reads the attributes back. The result and the termios bytes are returned as one string,
 * which the parent unpacks into PtyOutcome. The tests then compare flags and speeds before and
 * after.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "child_run.h"
#include "qlibc_tty.h"
#include "temp_dir.h"

namespace {

struct PtyOutcome {
    int status = -1;  // 0 when the child got a pty and ran the set-up
    // The -2 default lies outside the 0 and -1 the set-up returns, so an outcome that was never
    // unpacked stands out.
    int result = -2;  // what QLIBCTtySetup9600 returned
    struct termios after {};
};

// Runs the set-up on the slave of a pty from a devpts instance of its own,
// mounted in a private mount namespace of a child, after giving the slave
// the attributes `before`.
PtyOutcome SetupOnPty(const std::string &dir, const struct termios &before)
{
    auto ownDevpts = [&]() -> std::string {
        // With newinstance, the ptys made here live in their own devpts and not in the host's
        // /dev/pts.
        return mount("devpts", dir.c_str(), "devpts", 0, "newinstance,ptmxmode=0600") == 0 ? "" : "no devpts";
    };
    auto onSlave = [&] {
        std::string ptmx = dir + "/ptmx";
        int master = open(ptmx.c_str(), O_RDWR | O_NOCTTY);
        int unlock = 0, n = -1;
        // TIOCSPTLCK with 0 unlocks the slave, and TIOCGPTN gives the number that names it under
        // dir. Exit codes 11 to 13 tell apart which step failed.
        if (master < 0 || ioctl(master, TIOCSPTLCK, &unlock) != 0 || ioctl(master, TIOCGPTN, &n) != 0) _exit(11);
        int slave = open((dir + "/" + std::to_string(n)).c_str(), O_RDWR | O_NOCTTY);
        if (slave < 0 || tcsetattr(slave, TCSANOW, &before) != 0) _exit(12);
        int result = QLIBCTtySetup9600(slave);
        struct termios after;
        if (tcgetattr(slave, &after) != 0) _exit(13);
        // The result bytes come first and the raw termios bytes follow. The parent splits them in
        // the same order.
        return std::string(reinterpret_cast<const char *>(&result), sizeof result) +
               std::string(reinterpret_cast<const char *>(&after), sizeof after);
    };
    hvxtest::ChildResult r = hvxtest::runInChild(onSlave, {.privateMounts = true, .setup = ownDevpts});
    PtyOutcome out;
    out.status = r.exitCode();
    // Fields are unpacked only when the size matches exactly; otherwise the defaults remain.
    if (r.out.size() == sizeof out.result + sizeof out.after) {
        memcpy(&out.result, r.out.data(), sizeof out.result);
        memcpy(&out.after, r.out.data() + sizeof out.result, sizeof out.after);
    }
    return out;
}

TEST(TtySetup9600, RawEightBitsAtNineSixHundredKeepingTheRest)
{
    hvxtest::TempDir dir;
    struct termios before {};
    // The flags are mixed: CS7, two stop bits, parity, RTS/CTS, canonical mode and 38400 baud
    // should change, while the input and output flags, VMIN 5, VTIME 7, VINTR 3 and HUPCL should
    // survive.
    before.c_iflag = ICRNL | IXON;
    before.c_oflag = OPOST | ONLCR;
    before.c_cflag = CS7 | CSTOPB | PARENB | CRTSCTS | HUPCL;
    before.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    before.c_cc[VMIN] = 5;
    before.c_cc[VTIME] = 7;
    before.c_cc[VINTR] = 3;
    cfsetispeed(&before, B38400);
    cfsetospeed(&before, B38400);

    PtyOutcome out = SetupOnPty(dir.path(), before);
    ASSERT_EQ(out.status, 0);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(cfgetispeed(&out.after), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&out.after), static_cast<speed_t>(B9600));
    EXPECT_EQ(out.after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(out.after.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
    EXPECT_EQ(out.after.c_cflag & (CREAD | CLOCAL | HUPCL), static_cast<tcflag_t>(CREAD | CLOCAL | HUPCL));
    // Every local flag must be cleared, not only the ones set in before.
    EXPECT_EQ(out.after.c_lflag, 0u);
    EXPECT_EQ(out.after.c_iflag, before.c_iflag);
    EXPECT_EQ(out.after.c_oflag, before.c_oflag);
    EXPECT_EQ(out.after.c_cc[VMIN], 5);
    EXPECT_EQ(out.after.c_cc[VTIME], 7);
    EXPECT_EQ(out.after.c_cc[VINTR], 3);
}

TEST(TtySetup9600, NegativeOrNonTerminalDescriptor)
{
    hvxtest::TempDir dir;
    std::string path = dir / "plain";
    hvxtest::writeFile(path, "data");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A regular file is not an error: the call returns 0 and the file's content stays "data".
    EXPECT_EQ(QLIBCTtySetup9600(fd), 0);
    EXPECT_EQ(hvxtest::readFile(path), "data");
    close(fd);
    EXPECT_EQ(QLIBCTtySetup9600(-1), -1);
    EXPECT_EQ(QLIBCTtySetup9600(-7), -1);
}

}  // namespace
