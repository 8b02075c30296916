// The control channel between a test and its machine's init: one message per
// packet of a SOCK_SEQPACKET pair, descriptors passed alongside.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "hvxsim/fd.h"

namespace hvxsim::wire {

enum class Op : uint32_t {
    // init -> test
    Ready = 1,  // fds: machine root directory
    Reply,      // num[0] result, num[1] errno, strings/fds per request
    Exit,       // num[0] pid, num[1] wait status
    InitPid,    // from the holder: num[0] the init's pid on the host
    // test -> init
    Mount,      // str: source, target (machine path), type, data; num[0] flags
    MountHost,  // as Mount, but the target is a host path outside the machine
    Umount,     // str: target (machine or host path); num[0] flags, num[1] 1 = host path
    Bind,       // str: source, machine target; num[0] 1 = read-only, num[1] 1 = source in the machine
    Loop,       // fds: backing file; str: machine node; num[0] offset, num[1] size, num[2] read-only;
                // reply num[0] loop number, num[2] device number
    Detach,     // str: machine node of a loop device: the init lets go of it and removes the node
    MountNode,  // as Mount, from inside the machine's root, so its mount table names the node
    Spawn,      // str: argv..., then "", env..., then cwd; fds: stdin, stdout, stderr; reply num[0] pid
    SemHold,    // num[0] key, num[1] create; fds: stdout for "held\n"; reply num[0] pid
    Kill,       // num[0] pid, num[1] signal, num[2] 1 = whole process group
    SemInfo,    // num[0] key; reply num[0] 1 = exists, num[1] value, num[2] waiting, num[3] last pid
    Sync,       // drain every recorder before the reply
    OpenDir,    // str: host path; reply fds: the directory
};

struct Message {
    Message() = default;
    explicit Message(Op o) : op(o) {}
    Op op{};
    int64_t num[4] = {0, 0, 0, 0};
    std::vector<std::string> str;
    std::vector<int> fds;  // sent: borrowed; received: owned by the receiver
};

// Both return false on failure (errno set); recv also on end of stream.
bool send(int sock, const Message &msg);
bool recv(int sock, Message &msg);

}  // namespace hvxsim::wire
