// The kernel's mount table, read one entry at a time into the reader's own
// buffer, so enumerations in several threads never share state.
#pragma once

#include <mntent.h>
#include <stdio.h>

#include <memory>

namespace kova {

struct MountTableCloser {
    void operator()(FILE *fp) const { if (fp) endmntent(fp); }
};
using UniqueMountTable = std::unique_ptr<FILE, MountTableCloser>;

inline UniqueMountTable openMountTable() { return UniqueMountTable(setmntent("/proc/mounts", "r")); }

class MountEntryReader {
public:
    explicit MountEntryReader(FILE *table) : table_(table) {}
    // The next entry, or null at the end; valid until the next call.
    const mntent *next() { return getmntent_r(table_, &entry_, line_, sizeof line_); }

private:
    FILE *table_;
    mntent entry_{};
    char line_[4096];
};

}  // namespace kova
