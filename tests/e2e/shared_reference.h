// The end state that rows of a table compare with, computed once for all the
// rows that share it. Each row runs in a process of its own under ctest, so
// the first row that needs a reference computes it and leaves it in the
// directory named by HVX_TEST_REFERENCES, which a setup test empties at the
// start of every ctest run: a reference never outlives the binaries that
// made it. The other rows wait for it there. Without that directory (the
// binary run by hand) a reference is kept for the process.
//
//   upgradetest::SharedReference ref("Move-earlier-SamePatch");
//   if (ref.claimed()) ref.store(computeIt(), failed);   // before the row's own work
//   ... the row's own runs ...
//   upgradetest::Outcome want = ref.get(computeIt);      // stored, waited for, or computed
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "hvxsim/fd.h"
#include "upgrade_nas.h"

namespace upgradetest {

struct Outcome {
    int code = 0;
    Files end;
};

class SharedReference {
public:
    explicit SharedReference(const std::string &key) : key_(key)
    {
        const char *dir = getenv("HVX_TEST_REFERENCES");
        if (!dir || !*dir) return;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        path_ = std::string(dir) + "/" + key;
        lock_.reset(open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        claimed_ = lock_ && !read() && flock(lock_.get(), LOCK_EX | LOCK_NB) == 0 && !read();
        if (lock_ && !claimed_) flock(lock_.get(), LOCK_UN);
    }

    // Whether this row computes the reference: no row stored it yet and
    // none is computing it now. Without the directory, when this process
    // has not computed it yet.
    bool claimed() const { return path_.empty() ? !local().count(key_) : claimed_; }

    // Leaves the reference for the other rows (computed by a claim) and
    // lets them go on. Not stored when its computation failed a check:
    // each row then computes it for itself and fails the same way.
    void store(const Outcome &o, bool failed)
    {
        kept_ = o;
        if (failed) {
            release();
            return;
        }
        if (path_.empty()) {
            local()[key_] = o;
            return;
        }
        std::string tmp = path_ + ".new";
        {
            hvxsim::Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            std::string text = serialise(o);
            for (size_t done = 0; fd && done < text.size();) {
                ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
        }
        if (rename(tmp.c_str(), path_.c_str()) != 0) unlink(tmp.c_str());
        release();
    }

    // The reference: this row's own, the one another row stored (waited for
    // while that row computes it), or, when none could be had, computed here.
    Outcome get(const std::function<Outcome()> &compute)
    {
        if (kept_) return *kept_;
        if (path_.empty()) {
            auto it = local().find(key_);
            if (it != local().end()) return it->second;
            return local()[key_] = compute();
        }
        if (auto o = read()) return *o;
        if (lock_) {
            while (flock(lock_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
            std::optional<Outcome> o = read();
            flock(lock_.get(), LOCK_UN);
            if (o) return *o;
        }
        return compute();
    }

private:
    static std::map<std::string, Outcome> &local()
    {
        static std::map<std::string, Outcome> kept;
        return kept;
    }

    void release()
    {
        if (claimed_) flock(lock_.get(), LOCK_UN);
        claimed_ = false;
    }

    static std::string serialise(const Outcome &o)
    {
        std::string out = "hvx reference 1 " + std::to_string(o.code) + " " + std::to_string(o.end.size()) + "\n";
        for (const auto &[name, content] : o.end)
            out += std::to_string(name.size()) + " " + std::to_string(content.size()) + "\n" + name + content;
        return out;
    }

    // The stored reference, whole, or nothing.
    std::optional<Outcome> read() const
    {
        hvxsim::Fd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return std::nullopt;
        std::string text;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            text.append(buf, static_cast<size_t>(n));
        }
        std::istringstream in(text);
        std::string magic, kind, version;
        Outcome o;
        size_t count = 0;
        if (!(in >> magic >> kind >> version >> o.code >> count) || magic != "hvx" || kind != "reference" ||
            version != "1" || in.get() != '\n')
            return std::nullopt;
        for (size_t i = 0; i < count; ++i) {
            size_t nameSize = 0, contentSize = 0;
            if (!(in >> nameSize >> contentSize) || in.get() != '\n') return std::nullopt;
            std::string name(nameSize, '\0'), content(contentSize, '\0');
            if (!in.read(name.data(), static_cast<std::streamsize>(nameSize)) ||
                !in.read(content.data(), static_cast<std::streamsize>(contentSize)))
                return std::nullopt;
            o.end[name] = content;
        }
        if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
        return o;
    }

    std::string key_, path_;
    hvxsim::Fd lock_;
    bool claimed_ = false;
    std::optional<Outcome> kept_;
};

}  // namespace upgradetest
