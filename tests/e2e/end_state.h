// The whole state a run leaves on the sample NAS, to compare a run made
// beside another with the same run made alone: every entry of both boot
// partitions and of the installed root, the data volumes, /tmp and /var,
// with the update log's times left out.
#pragma once

#include <sys/stat.h>

#include <string>

#include "upgrade_nas.h"

namespace upgradetest {

// Every entry under dir by path, prefixed: a file's bytes, a link's target,
// "(dir)" for a directory.
inline void collectTree(const hvxsim::Tree &t, const std::string &dir, const std::string &prefix, Files &out)
{
    if (!t.exists(dir)) return;
    for (const auto &name : t.list(dir)) {
        const std::string path = (dir == "/" ? "" : dir) + "/" + name;
        auto st = t.lstat(path);
        if (!st) continue;
        if (S_ISDIR(st->st_mode)) {
            out[prefix + path] = "(dir)";
            collectTree(t, path, prefix, out);
        } else if (S_ISLNK(st->st_mode)) {
            out[prefix + path] = "(link) " + t.readlink(path);
        } else if (S_ISREG(st->st_mode)) {
            out[prefix + path] = t.read(path);
        } else {
            out[prefix + path] = "(special)";
        }
    }
}

// The update log's lines without the time before the tab.
inline std::string withoutTimes(const std::string &log)
{
    std::string out;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size() - 1;
        std::string line = log.substr(at, end + 1 - at);
        size_t tab = line.find('\t');
        out += tab == std::string::npos ? line : line.substr(tab + 1);
        at = end + 1;
    }
    return out;
}

// Read while nothing in the machine has a partition mounted.
inline Files endState(UpdateNas &nas)
{
    Files out;
    collectTree(nas.m.inspect("/dev/kovaboot1").tree(), "/", "kovaboot1:", out);
    collectTree(nas.m.inspect("/dev/kovaboot2").tree(), "/", "kovaboot2:", out);
    collectTree(nas.m.inspect("/dev/sda1", "ext4").tree(), "/", "installed root:", out);
    for (const char *dir : {"/volume1", "/volume2", "/tmp", "/var"}) collectTree(nas.m.root(), dir, "", out);
    auto log = out.find("/var/log/kovaupdate.log");
    if (log != out.end()) log->second = withoutTimes(log->second);
    return out;
}

}  // namespace upgradetest
