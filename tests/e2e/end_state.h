// The whole state a run leaves on the sample NAS, to compare with one clean
// run's or with the state before the run: every entry of both boot
// partitions, of the installed root, of the data volumes, /tmp and /var.
#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <regex>
#include <sstream>
#include <string>

#include "upgrade_nas.h"

namespace upgradetest {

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

// Entries the tests themselves put there (fillers, the stage point's
// files): never part of what a run leaves.
inline bool isScaffolding(const std::string &name)
{
    return name.rfind(".filler", 0) == 0 || name.rfind(".stagepoint", 0) == 0;
}

// Copies a tree into another ("/" for the top of either), modes kept
// (owners are root's on both); lost+found and the tests' scaffolding stay.
inline void transplant(const hvxsim::Tree &from, const std::string &src, const hvxsim::Tree &to, const std::string &dst)
{
    auto st = from.lstat(src);
    if (!st) return;
    if (S_ISDIR(st->st_mode)) {
        if (dst != "/") {
            to.mkdirs(dst, st->st_mode & 07777);
            to.chmod(dst, st->st_mode & 07777);
        }
        for (const auto &name : from.list(src))
            if (name != "lost+found" && !isScaffolding(name))
                transplant(from, (src == "/" ? "" : src) + "/" + name, to, (dst == "/" ? "" : dst) + "/" + name);
    } else if (S_ISLNK(st->st_mode)) {
        to.symlink(from.readlink(src), dst);
    } else if (S_ISREG(st->st_mode)) {
        to.write(dst, from.read(src), st->st_mode & 07777);
    }
}

// A set-aside record names devices and inode numbers, which differ from one
// machine to the next: its numbers are left out.
inline std::string withoutNumbers(const std::string &text)
{
    std::string out;
    for (char c : text)
        if (!(c >= '0' && c <= '9'))
            out += c;
        else if (out.empty() || out.back() != '#')
            out += '#';
    return out;
}

// One entry and all below it, under key: its kind and owner, a file's bytes,
// a link's target. The payload's checksum file by its first three words
// (the sample offset is chosen at random); the update log without its times;
// a set-aside record without its numbers, the image backup's without its run.
inline void collect(const hvxsim::Tree &t, const std::string &path, const std::string &key, Files &out)
{
    auto st = t.lstat(path);
    if (!st) return;
    const mode_t type = st->st_mode & S_IFMT;
    std::string entry = type == S_IFDIR ? "dir" : type == S_IFREG ? "file" : type == S_IFLNK ? "link" : "other";
    entry += " of " + std::to_string(st->st_uid) + ":";
    if (type == S_IFREG) {
        std::string content = t.read(path);
        if (key == "/volume1/checksum.kova") {
            std::istringstream in(content);
            std::string a, b, c;
            in >> a >> b >> c;
            content = a + " " + b + " " + c;
        } else if (key == "/var/log/kovaupdate.log") {
            content = withoutTimes(content);
        } else if (key.size() > 7 && key.compare(key.size() - 7, 7, "/record") == 0) {
            content = withoutNumbers(content);
        } else if (key.size() > 8 && key.compare(key.size() - 8, 8, "/.record") == 0) {
            // The image backup's record names the run, a number of its own.
            content = std::regex_replace(content, std::regex("\nrun [0-9]+\n"), "\nrun #\n");
        }
        entry += content;
    } else if (type == S_IFLNK) {
        entry += t.readlink(path);
    }
    out[key] = entry;
    if (type == S_IFDIR)
        for (const auto &name : t.list(path))
            if (!isScaffolding(name)) collect(t, (path == "/" ? "" : path) + "/" + name, key + "/" + name, out);
}

// What the machine's own root holds of the state: readable while a run is
// still going.
inline Files machineFiles(hvxsim::Machine &m)
{
    Files out;
    for (const char *dir : {"/volume1", "/volume2", "/tmp", "/var"}) collect(m.root(), dir, dir, out);
    return out;
}

// Everything; read while nothing in the machine has a partition mounted.
inline Files endState(UpdateNas &nas)
{
    Files out = machineFiles(nas.m);
    collect(nas.m.inspect("/dev/kovaboot1").tree(), "/", "kovaboot1:", out);
    collect(nas.m.inspect("/dev/kovaboot2").tree(), "/", "kovaboot2:", out);
    collect(nas.m.inspect("/dev/sda1", "ext4").tree(), "/", "root:", out);
    return out;
}

// The state without the entries whose keys begin with one of the prefixes:
// what a comparison leaves out on purpose (the update log after a second
// run, a patch directory the other machine does not have).
inline Files without(Files files, std::initializer_list<std::string> prefixes)
{
    for (auto it = files.begin(); it != files.end();) {
        bool drop = false;
        for (const auto &p : prefixes) drop = drop || it->first.rfind(p, 0) == 0;
        it = drop ? files.erase(it) : std::next(it);
    }
    return files;
}

}  // namespace upgradetest
