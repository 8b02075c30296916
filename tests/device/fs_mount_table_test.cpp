// The mount-table functions against real mounts in a private mount namespace,
// and against a hand-written table bound over the child's /proc/self/mounts
// for entries a kernel here cannot produce (aufs, fuse type names, "corrupt").
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_run.h"
#include "kova_fs.h"
#include "qlibc_err.h"
#include "qlibc_list.h"
#include "syslog_capture.h"
#include "temp_dir.h"

namespace {

// Runs body in a forked child inside a private mount namespace: every mount
// it makes vanishes with the child. The child's failures print there and
// fail the test here.
void inPrivateMounts(const std::function<void()> &body)
{
    // runInChild forks, and privateMounts gives the child its own mount namespace. The child
    // reports back by returning a non-empty string, here when any gtest check failed inside it,
    // because the parent cannot see the child's gtest state.
    hvxtest::ChildResult r = hvxtest::runInChild(
        [&] {
            body();
            return std::string(testing::Test::HasFailure() ? "a check failed in the child" : "");
        },
        {.privateMounts = true});
    // A pass needs both exit code zero and no output from the child; the status and output are
    // printed otherwise.
    EXPECT_TRUE(r.exitCode() == 0 && r.out.empty()) << "child status " << r.status << ": " << r.out;
}

// The ASSERT returns only from this helper, but the failure still counts and reaches the parent
// through HasFailure.
void makeDir(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// Below /tmp, which the child covers with a tmpfs of its own first.
const char *const kSceneRoot = "/tmp/scene";

void coverTmp()
{
    // A fresh 1 MiB tmpfs over /tmp gives each child an empty scene root at a fixed, short path.
    ASSERT_EQ(mount("hvx-tmp", "/tmp", "tmpfs", 0, "size=1m"), 0) << strerror(errno);
    makeDir(kSceneRoot);
}

void mountTmpfs(const std::string &dir, const char *source, const char *options, unsigned long flags = 0)
{
    ASSERT_EQ(mount(source, dir.c_str(), "tmpfs", flags, options), 0) << dir << ": " << strerror(errno);
}

// The child's mount table becomes this text (in the table's own escaping).
void useMountTable(const std::string &file, const std::string &text)
{
    // The file's existence is read before writing it. The first call for a file binds it over
    // /proc/self/mounts, and later calls only rewrite it, since the bind already shows the new
    // text.
    bool bound = hvxtest::exists(file);
    hvxtest::writeFile(file, text);
    if (!bound) {
        ASSERT_EQ(mount(file.c_str(), "/proc/self/mounts", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    }
}

struct ListFree {
    // The deleter lets ListPtr free a QLIBCList through QLIBCListFree.
    void operator()(QLIBCList *p) const { QLIBCListFree(p); }
};
using ListPtr = std::unique_ptr<QLIBCList, ListFree>;

ListPtr makeList(const std::vector<std::string> &items, int32_t cbSize = 1024)
{
    QLIBCList *list = QLIBCListAlloc(cbSize);
    // Appends go through the list's address because an append may move the list into a larger
    // block; cbSize is the starting block size.
    for (const auto &item : items) EXPECT_GE(QLIBCListAppend(&list, item.c_str()), 0);
    return ListPtr(list);
}

std::vector<std::string> itemsOf(const QLIBCList *list)
{
    std::vector<std::string> out;
    // The items are copied out in list order, for comparison as plain strings.
    for (int32_t i = 0; i < list->nItem; ++i) out.push_back(QLIBCListGet(list, i));
    return out;
}

// Owns what FSInfoGetAll hands over.
struct Slots {
    FS_INFO **slots = nullptr;
    int32_t n = 0;
    ~Slots()
    {
        if (!slots) return;
        for (int32_t i = 0; i < n; ++i) FSInfoFree(slots[i]);
        free(slots);
    }
};

struct Expect {
    // The defaults describe a read-write file system reported as FS_TYPE_EXT3, the way the tmpfs
    // mounts here are reported.
    std::string device;  // empty: no record in the slot
    int32_t type = FS_TYPE_EXT3;
    int32_t status = FS_STATUS_RW;
    uint64_t cbTotal = 0;  // 0: not checked
};

void checkSlot(const FS_INFO *rec, const std::string &item, const Expect &e)
{
    SCOPED_TRACE(item);
    if (e.device.empty()) {
        EXPECT_EQ(rec, nullptr);
        return;
    }
    ASSERT_NE(rec, nullptr);
    // The stored mount path is compared with the item cut to 255 characters, so a longer mount
    // point shows as truncated.
    EXPECT_EQ(std::string(rec->szMountPath), item.substr(0, 255));
    EXPECT_EQ(std::string(rec->szDevice), e.device);
    EXPECT_EQ(rec->type, e.type);
    EXPECT_EQ(rec->status, e.status);
    if (e.cbTotal) {
        EXPECT_EQ(rec->cbTotal, e.cbTotal);
        // cbAvail equals cbTotal only on an empty file system. Rows with cbTotal 0 skip this, such
        // as the small one that holds a file and is checked on its own below.
        EXPECT_EQ(rec->cbAvail, e.cbTotal);  // all empty
    }
    // Free inodes can never exceed the total for any record.
    EXPECT_LE(rec->nFreeInodes, rec->nTotalInodes);
}

constexpr uint64_t kMiB = 1024 * 1024;

TEST(FSInfoGetAll, RealMounts)
{
    hvxtest::TempDir scratch;
    const std::string d = scratch.path();
    // A mount point longer than the record's field.
    const std::string longDir = d + "/" + std::string(120, 'l') + "/" + std::string(120, 'm') + "/end";
    ASSERT_GT(longDir.size(), 255u);
    inPrivateMounts([&] {
        // The scratch directory itself becomes a tmpfs, so every directory made next sits on it
        // and vanishes with the child's namespace.
        mountTmpfs(d, "hvx-scene", "size=16m");
        for (const char *sub : {"/small", "/ro", "/my vol", "/plain", "/stack", "/proc"}) makeDir(d + sub);
        makeDir(d + "/" + std::string(120, 'l'));
        makeDir(d + "/" + std::string(120, 'l') + "/" + std::string(120, 'm'));
        makeDir(longDir);
        mountTmpfs(d + "/small", "hvx-small", "size=1m,nr_inodes=100");
        mountTmpfs(d + "/ro", "hvx-ro", "size=2m", MS_RDONLY);
        mountTmpfs(d + "/my vol", "blank src", "size=1m");
        mountTmpfs(d + "/stack", "lower", "size=1m");
        // The second mount covers the first on the same directory, and the table lists both.
        mountTmpfs(d + "/stack", "upper", "size=3m");
        mountTmpfs(longDir, "hvx-long", "size=5m");
        // A proc mount has a magic outside the recognised set, so its slot stays empty.
        ASSERT_EQ(mount("hvx-proc", (d + "/proc").c_str(), "proc", 0, nullptr), 0) << strerror(errno);
        hvxtest::writeFile(d + "/small/f", std::string(256 * 1024, 'x'));

        struct Item {
            std::string path;
            Expect expect;
        } items[] = {
            {d + "/small", {"hvx-small", FS_TYPE_EXT3, FS_STATUS_RW, 0}},
            {d + "/ro", {"hvx-ro", FS_TYPE_EXT3, FS_STATUS_RO, 2 * kMiB}},
            {d + "/my vol", {"blank src", FS_TYPE_EXT3, FS_STATUS_RW, 1 * kMiB}},
            {d + "/plain", {}},
            {d + "/stack", {"upper", FS_TYPE_EXT3, FS_STATUS_RW, 3 * kMiB}},
            {longDir, {"hvx-long", FS_TYPE_EXT3, FS_STATUS_RW, 5 * kMiB}},
            {d + "/proc", {}},  // a magic outside the table
            {d + "/absent", {}},
            {d, {"hvx-scene", FS_TYPE_EXT3, FS_STATUS_RW, 0}},
        };
        std::vector<std::string> paths;
        for (const auto &item : items) paths.push_back(item.path);
        ListPtr list = makeList(paths);
        hvxtest::SyslogCapture log;
        Slots out;
        int count = FSInfoGetAll(list.get(), &out.slots);
        // The slot count comes from the list so Slots can free every record.
        out.n = list->nItem;
        // The stacked directory counts both of its entries.
        EXPECT_EQ(count, 7);
        ASSERT_NE(out.slots, nullptr);
        for (size_t i = 0; i < std::size(items); ++i) checkSlot(out.slots[i], items[i].path, items[i].expect);
        // No messages are expected, so dropping the proc entry is silent.
        EXPECT_TRUE(log.records().empty());

        const FS_INFO *small = out.slots[0];
        ASSERT_NE(small, nullptr);
        // The 1 MiB file system holds the 256 KiB file, so 768 KiB stays available. Of its 100
        // inodes, 98 are free.
        EXPECT_EQ(small->cbTotal, 1 * kMiB);
        EXPECT_EQ(small->cbAvail, 1 * kMiB - 256 * 1024);
        EXPECT_EQ(small->nTotalInodes, 100u);
        EXPECT_EQ(small->nFreeInodes, 98u);  // the root and the file

        // The one-path form.
        struct One {
            std::string path;
            int result;
            Expect expect;
        } ones[] = {
            {d + "/stack", 2, {"upper", FS_TYPE_EXT3, FS_STATUS_RW, 3 * kMiB}},
            {d + "/ro", 1, {"hvx-ro", FS_TYPE_EXT3, FS_STATUS_RO, 2 * kMiB}},
            {d + "/plain", 0, {}},
            {d + "/proc", 0, {}},
        };
        for (const auto &one : ones) {
            // rec starts out pointing at unrelated memory, so the check shows FSInfoGet overwrites
            // it, with null when nothing matches. The result is the number of matching entries: 2
            // for /stack.
            FS_INFO *rec = reinterpret_cast<FS_INFO *>(&out);  // must be replaced
            EXPECT_EQ(FSInfoGet(one.path.c_str(), &rec), one.result) << one.path;
            checkSlot(rec, one.path, one.expect);
            FSInfoFree(rec);
        }

        Slots none;
        ListPtr empty = makeList({});
        EXPECT_EQ(FSInfoGetAll(empty.get(), &none.slots), 0);
        // An empty list gives a count of 0 but still hands back a non-null slot array.
        EXPECT_NE(none.slots, nullptr);
    });
}

// Takes the loop device for an image and gives it back in every case.
class LoopDevice {
public:
    explicit LoopDevice(const std::string &image)
    {
        // losetup attaches the image to a free loop device and prints its name. device_ stays
        // empty if that fails, and only a named device is detached.
        std::string cmd = "losetup --find --show '" + image + "'";
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return;
        char line[256] = "";
        // strcspn stops at the newline, so the name is kept without it.
        if (fgets(line, sizeof line, p)) device_ = std::string(line, strcspn(line, "\n"));
        pclose(p);
    }
    ~LoopDevice()
    {
        if (!device_.empty()) {
            EXPECT_EQ(system(("losetup -d " + device_).c_str()), 0);
        }
    }
    const std::string &device() const { return device_; }

private:
    std::string device_;
};

TEST(FSInfoGetAll, Ext2ImageByMountType)
{
    hvxtest::TempDir scratch;
    const std::string image = scratch / "fs.img";
    ASSERT_EQ(system(("mkfs.ext2 -q -F '" + image + "' 8M >/dev/null 2>&1").c_str()), 0);
    LoopDevice loop(image);
    ASSERT_FALSE(loop.device().empty());
    const std::string mnt = scratch / "mnt";
    makeDir(mnt);
    struct Case {
        const char *fsType;
        unsigned long flags;
        int32_t type;
        int32_t status;
    } cases[] = {
        // Same magic; only the name "ext4" decides on its own.
        {"ext2", 0, FS_TYPE_EXT3, FS_STATUS_RW},
        {"ext4", 0, FS_TYPE_EXT4, FS_STATUS_RW},
        {"ext4", MS_RDONLY, FS_TYPE_EXT4, FS_STATUS_RO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fsType) + (c.flags ? " ro" : ""));
        // Each case runs in its own child, so the mount is gone before the next case mounts the
        // same device again.
        inPrivateMounts([&] {
            ASSERT_EQ(mount(loop.device().c_str(), mnt.c_str(), c.fsType, c.flags, nullptr), 0) << strerror(errno);
            FS_INFO *rec = nullptr;
            EXPECT_EQ(FSInfoGet(mnt.c_str(), &rec), 1);
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(std::string(rec->szDevice), loop.device());
            EXPECT_EQ(rec->type, c.type);
            EXPECT_EQ(rec->status, c.status);
            EXPECT_GT(rec->cbTotal, 0u);
            EXPECT_LE(rec->cbTotal, 8 * kMiB);
            EXPECT_LE(rec->cbAvail, rec->cbTotal);
            // The record's free space must match what KOVAFSGetFSAvailSize reports for the same
            // path.
            EXPECT_EQ(rec->cbAvail, KOVAFSGetFSAvailSize(mnt.c_str()));
            FSInfoFree(rec);
        });
    }
}

TEST(FSInfoGetAll, HandWrittenTable)
{
    // A short fixed root of the child's own: the table is written by hand,
    // with paths as they stand, whatever the checkout's path holds.
    const std::string d = kSceneRoot;
    const std::string longSource(300, 's');
    // items are paths below d, and slots holds one Expect per item, with an empty device meaning a
    // null slot. In each table, D/ marks the scene root. The rows show that the options ro and
    // corrupt both give read-only and that the name ext4 decides the type. fuse type names map to
    // their own types, and any other name falls back to the real file system's magic.
    struct Case {
        const char *name;
        std::string table;
        std::vector<std::string> items;  // below d
        int count;
        std::vector<Expect> slots;
        std::vector<std::string> messages;  // LOG_ERR, without the prefix
    } cases[] = {
        {"aufs is skipped", "none D/a aufs rw 0 0\n", {"/a"}, 0, {{}}, {}},
        {"status from the options and types by name or magic",
         "s1 D/a ext3 ro,relatime 0 0\n"
         "s2 D/b ext3 rw,relatime,corrupt 0 0\n"
         "s3 D/c ext3 defaults 0 0\n"
         "s4 D/d fuse.glusterfs rw 0 0\n"
         "s5 D/e fuse.gvfsd-fuse rw 0 0\n"
         "s6 D/f fuse.kovaarcbvfs rw 0 0\n"
         "s7 D/g fuseblk.ntfs rw 0 0\n"
         "s8 D/h fuse.ntfs rw 0 0\n"
         "s9 D/i ext4 rw 0 0\n"
         "s10 D/j fuse.other rw 0 0\n"
         "s11 D/proc ext4 rw 0 0\n",
         {"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h", "/i", "/j", "/proc"},
         11,
         {{"s1", FS_TYPE_EXT3, FS_STATUS_RO},
          {"s2", FS_TYPE_EXT3, FS_STATUS_RO},
          {"s3", FS_TYPE_EXT3, FS_STATUS_RW},
          {"s4", FS_TYPE_GLUSTERFS, FS_STATUS_RW},
          {"s5", FS_TYPE_GVFS, FS_STATUS_RW},
          {"s6", FS_TYPE_KOVAARCBVFS, FS_STATUS_RW},
          {"s7", FS_TYPE_NTFS, FS_STATUS_RW},
          {"s8", FS_TYPE_NTFS, FS_STATUS_RW},
          {"s9", FS_TYPE_EXT4, FS_STATUS_RW},
          {"s10", FS_TYPE_EXT3, FS_STATUS_RW},
          {"s11", FS_TYPE_EXT4, FS_STATUS_RW}},
         {}},
        {"unknown magic is dropped without a message", "p D/proc proc rw 0 0\n", {"/proc"}, 0, {{}}, {}},
        {"statfs failure", "gone D/missing ext3 rw 0 0\nok D/a ext3 rw 0 0\n", {"/missing", "/a"}, 1,
         {{}, {"ok"}}, {"Failed to statfs D/missing"}},
        {"mounted twice: the later entry", "first D/a ext3 rw 0 0\nsecond D/a ext3 ro 0 0\n", {"/a"}, 2,
         {{"second", FS_TYPE_EXT3, FS_STATUS_RO}}, {}},
        {"a dropped later entry keeps the earlier record", "first D/proc ext4 rw 0 0\nsecond D/proc proc rw 0 0\n",
         {"/proc"}, 1, {{"first", FS_TYPE_EXT4}}, {}},
        {"one item twice: the first equal item", "m D/a ext3 rw 0 0\n", {"/a", "/a"}, 1, {{"m"}, {}}, {}},
        {"items in any order", "ma D/a ext3 rw 0 0\nmb D/b ext3 rw 0 0\nmc D/c ext3 rw 0 0\n",
         {"/c", "/b", "/a"}, 3, {{"mc"}, {"mb"}, {"ma"}}, {}},
        // The scan resumes at the last match: the second /a goes to slot 2.
        {"circular scan from the last match", "a1 D/a ext3 rw 0 0\nb D/b ext3 rw 0 0\na2 D/a ext3 rw 0 0\n",
         {"/a", "/b", "/a"}, 3, {{"a1"}, {"b"}, {"a2"}}, {}},
        {"escaped blank and a long source", longSource + " D/my\\040vol ext3 rw 0 0\n", {"/my vol"}, 1,
         {{longSource.substr(0, 255)}}, {}},
    };
    inPrivateMounts([&] {
        coverTmp();
        mountTmpfs(d, "hvx-scene", "size=4m");
        for (const char *sub : {"/a", "/b", "/c", "/d", "/e", "/f", "/g", "/h", "/i", "/j", "/proc", "/my vol"})
            makeDir(d + sub);
        // d/proc really holds a proc mount, whose magic is outside the recognised set. The rows
        // naming it ext4 show the name overriding that magic.
        ASSERT_EQ(mount("hvx-proc", (d + "/proc").c_str(), "proc", 0, nullptr), 0) << strerror(errno);
        const std::string tableFile = d + "/table";
        hvxtest::SyslogCapture log;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            std::string table = c.table;
            // Replacing only the D at at+1 keeps the slash, so " D/a" becomes " /tmp/scene/a". The
            // rewritten text holds no " D/", so the loop ends.
            for (size_t at; (at = table.find(" D/")) != std::string::npos;) table.replace(at + 1, 1, d);
            useMountTable(tableFile, table);
            std::vector<std::string> paths;
            for (const auto &item : c.items) paths.push_back(d + item);
            ListPtr list = makeList(paths);
            log.clear();
            Slots out;
            EXPECT_EQ(FSInfoGetAll(list.get(), &out.slots), c.count);
            // The slot count comes from the list so Slots can free every record.
            out.n = list->nItem;
            ASSERT_NE(out.slots, nullptr);
            for (size_t i = 0; i < paths.size(); ++i) checkSlot(out.slots[i], paths[i], c.slots[i]);
            std::vector<std::string> expected;
            // Only the D of the first D/ in each message is swapped for d.
            for (std::string m : c.messages) expected.push_back(m.replace(m.find("D/"), 1, d));
            EXPECT_EQ(log.messages(), expected);
            for (const auto &r : log.records()) EXPECT_EQ(r.priority, LOG_ERR);
        }
    });
}

TEST(KOVAFSPathEnum, HandWrittenTable)
{
    // A short fixed root of the child's own: the table is written by hand,
    // with paths as they stand, whatever the checkout's path holds.
    const std::string d = kSceneRoot;
    // The table has volume1 twice, an aufs entry on volume4, and corrupt among volume3's options.
    const std::string table =
        "v1 D/volume1 ext4 rw,relatime 0 0\n"
        "u1 D/volumeUSB1/usbshare ext3 rw 0 0\n"
        "v2 D/volume2 ext4 ro,relatime 0 0\n"
        "v3 D/volume3 ext4 rw,relatime,corrupt 0 0\n"
        "o D/other ext4 rw 0 0\n"
        "a D/volume4 aufs rw 0 0\n"
        "v5 D/volume5 ext4 defaults 0 0\n"
        "v1b D/volume1 ext4 rw 0 0\n"
        "b D/my\\040vol ext4 rw 0 0\n";
    // The prefix is matched as plain text, so it takes volume1 to volume5 as well as volumeUSB1's
    // deeper mount point.
    const std::string prefix = d + "/volume";
    const std::string volume1 = d + "/volume1";
    struct Case {
        const char *name;
        std::optional<FS_PATH_FILTER> filter;
        // A null filter lists every mount except aufs. The listing follows the table's order,
        // keeps duplicates and comes after the items already in the list.
        std::vector<std::string> listed;  // below d
    } cases[] = {
        {"no filter: every mount but aufs",
         std::nullopt,
         {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume3", "/other", "/volume5", "/volume1", "/my vol"}},
        {"prefix, any state",
         FS_PATH_FILTER{prefix.c_str(), FS_PATH_FILTER_ALL},
         {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume3", "/volume5", "/volume1"}},
        // "corrupt" further on does not make a mount read-only here.
        {"prefix, read-write", FS_PATH_FILTER{prefix.c_str(), FS_PATH_FILTER_RW},
         {"/volume1", "/volumeUSB1/usbshare", "/volume3", "/volume1"}},
        {"prefix, read-only", FS_PATH_FILTER{prefix.c_str(), FS_PATH_FILTER_RO}, {"/volume2"}},
        {"prefix, both states",
         FS_PATH_FILTER{prefix.c_str(), FS_PATH_FILTER_RW | FS_PATH_FILTER_RO},
         {"/volume1", "/volumeUSB1/usbshare", "/volume2", "/volume3", "/volume1"}},
        {"no prefix, read-only", FS_PATH_FILTER{nullptr, FS_PATH_FILTER_RO}, {"/volume2"}},
        {"a whole name as prefix", FS_PATH_FILTER{volume1.c_str(), FS_PATH_FILTER_RW}, {"/volume1", "/volume1"}},
    };
    inPrivateMounts([&] {
        coverTmp();
        mountTmpfs(d, "hvx-scene", "size=1m");
        std::string text = table;
        for (size_t at; (at = text.find(" D/")) != std::string::npos;) text.replace(at + 1, 1, d);
        useMountTable(d + "/table", text);
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            // A small list that must grow, and an item that must stay.
            QLIBCList *raw = QLIBCListAlloc(512);
            ASSERT_NE(raw, nullptr);
            ASSERT_EQ(QLIBCListAppend(&raw, "kept"), 0);
            // &*c.filter passes the address of the value held in the optional.
            EXPECT_EQ(KOVAFSPathEnum(c.filter ? &*c.filter : nullptr, &raw), 0);
            // ListPtr takes raw only after the call, since the call may have moved the list to
            // another block.
            ListPtr list(raw);
            std::vector<std::string> expected{"kept"};
            for (const auto &p : c.listed) expected.push_back(d + p);
            EXPECT_EQ(itemsOf(list.get()), expected);
        }
    });
}

TEST(KOVAFSPathEnum, RealMounts)
{
    hvxtest::TempDir scratch;
    const std::string d = scratch.path();
    inPrivateMounts([&] {
        mountTmpfs(d, "hvx-scene", "size=1m");
        for (const char *sub : {"/volume1", "/volume2", "/volumeUSB1"}) makeDir(d + sub);
        mountTmpfs(d + "/volume1", "v1", "size=1m");
        mountTmpfs(d + "/volume2", "v2", "size=1m", MS_RDONLY);
        mountTmpfs(d + "/volumeUSB1", "u1", "size=1m");
        const std::string prefix = d + "/volume";
        struct Case {
            int32_t selection;
            std::vector<std::string> listed;
        } cases[] = {
            {FS_PATH_FILTER_RW, {d + "/volume1", d + "/volumeUSB1"}},
            {FS_PATH_FILTER_RO, {d + "/volume2"}},
            {FS_PATH_FILTER_ALL, {d + "/volume1", d + "/volume2", d + "/volumeUSB1"}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.selection);
            // The prefix leaves out the scene root itself and every system mount. The read-only
            // selection finds only volume2, which was mounted with MS_RDONLY.
            FS_PATH_FILTER filter{prefix.c_str(), c.selection};
            ListPtr list = makeList({});
            // The list is released to a raw pointer for the call and taken back afterwards,
            // because the call may replace it.
            QLIBCList *raw = list.release();
            EXPECT_EQ(KOVAFSPathEnum(&filter, &raw), 0);
            list.reset(raw);
            EXPECT_EQ(itemsOf(list.get()), c.listed);
        }
    });
}

TEST(KOVAFSPathEnum, FailedAppendFailsTheEnumeration)
{
    hvxtest::TempDir scratch;
    const std::string d = scratch.path();
    inPrivateMounts([&] {
        mountTmpfs(d, "hvx-scene", "size=1m");
        makeDir(d + "/volume1");
        mountTmpfs(d + "/volume1", "v1", "size=1m");
        // A full block whose size cannot be doubled: every append fails.
        QLIBCList *raw = QLIBCListAlloc(512);
        ASSERT_NE(raw, nullptr);
        ListPtr list(raw);
        // The real sizes are saved so they can be put back before ListPtr frees the list.
        const int32_t realSize = raw->cbSize, realFree = raw->cbFree;
        // 2^30 doubled is 2^31, which is past INT32_MAX, so the block cannot grow. With cbFree 0,
        // nothing fits in it either.
        raw->cbSize = INT32_MAX / 2 + 1;
        raw->cbFree = 0;
        QLIBCErrSet(0, nullptr, 0);
        FS_PATH_FILTER filter{d.c_str(), FS_PATH_FILTER_RW};
        EXPECT_EQ(KOVAFSPathEnum(&filter, &raw), -1);
        EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_OUT_OF_MEMORY);
        // The list stays where it was, with no items added, and the failure records an
        // out-of-memory code.
        EXPECT_EQ(raw, list.get());
        EXPECT_EQ(raw->nItem, 0);
        raw->cbSize = realSize;
        raw->cbFree = realFree;
    });
}

TEST(KOVAFSGetFSAvailSize, Sizes)
{
    hvxtest::TempDir scratch;
    const std::string d = scratch.path();
    inPrivateMounts([&] {
        mountTmpfs(d, "hvx-avail", "size=1m");
        makeDir(d + "/sub");
        hvxtest::writeFile(d + "/f", std::string(256 * 1024, 'x'));
        hvxtest::SyslogCapture log;
        struct Case {
            std::string path;
            uint64_t avail;
        } cases[] = {
            {d, 768 * 1024},
            {d + "/sub", 768 * 1024},
            {d + "/f", 768 * 1024},
            {d + "/absent", 0},
        };
        // The 1 MiB file system holds a 256 KiB file, leaving 768 KiB for any path on it,
        // directory or file. An absent path gives 0 without logging.
        for (const auto &c : cases) EXPECT_EQ(KOVAFSGetFSAvailSize(c.path.c_str()), c.avail) << c.path;
        EXPECT_TRUE(log.records().empty());

        // A null path also gives 0, and this time it logs one LOG_ERR line.
        EXPECT_EQ(KOVAFSGetFSAvailSize(nullptr), 0u);
        auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].priority, LOG_ERR);
        const std::string text = records[0].text;
        EXPECT_EQ(text.rfind("fs_get_fs_avail_size.cpp(", 0), 0u) << text;
        // The text must end with ")bad parameter", whose 14 characters are taken from the end.
        EXPECT_EQ(text.substr(text.size() - 14), ")bad parameter") << text;
    });
}

TEST(FSMountTable, UnreadableTable)
{
    inPrivateMounts([&] {
        // An empty /proc: the table is gone.
        mountTmpfs("/proc", "hvx-noproc", "size=64k");
        hvxtest::SyslogCapture log;
        const std::string message = "Failed to open /proc/mounts, errno=No such file or directory";
        // The error is preset to a sentinel so any change by these calls would show.
        QLIBCErrSet(0x1234, "before", 1);

        ListPtr list = makeList({"/"});
        // slots starts out pointing at unrelated memory, which shows FSInfoGetAll writes null on
        // failure.
        FS_INFO **slots = reinterpret_cast<FS_INFO **>(&log);
        EXPECT_EQ(FSInfoGetAll(list.get(), &slots), -1);
        EXPECT_EQ(slots, nullptr);
        EXPECT_TRUE(log.contains(LOG_ERR, message));

        log.clear();
        FS_INFO *rec = reinterpret_cast<FS_INFO *>(&log);
        EXPECT_EQ(FSInfoGet("/", &rec), -1);
        EXPECT_EQ(rec, reinterpret_cast<FS_INFO *>(&log));
        // FSInfoGet leaves rec as it was, and logs the open failure followed by a second message
        // naming FSInfoGetAll.
        EXPECT_EQ(log.messages(), (std::vector<std::string>{message, "FSInfoGetAll(): rgpFSInfo is NULL"}));

        log.clear();
        QLIBCList *raw = list.release();
        // The enumeration fails without touching the item already in the list, and it logs the
        // open failure at LOG_DEBUG instead of LOG_ERR.
        EXPECT_EQ(KOVAFSPathEnum(nullptr, &raw), -1);
        list.reset(raw);
        EXPECT_EQ(list->nItem, 1);
        EXPECT_TRUE(log.contains(LOG_DEBUG, message));
        // None of these records a code.
        EXPECT_EQ(QLIBCErrGet(), 0x1234);
    });
}

TEST(FSMountTable, BadArguments)
{
    // These refusals need no mounts, so this runs without a child.
    hvxtest::SyslogCapture log;
    QLIBCErrSet(0x1234, "before", 1);
    ListPtr list = makeList({"/"});
    FS_INFO **slots = reinterpret_cast<FS_INFO **>(&log);
    FS_INFO *rec = reinterpret_cast<FS_INFO *>(&log);
    QLIBCList *none = nullptr;
    struct Case {
        const char *name;
        std::function<int()> call;
        int priority;
        const char *message;
    } cases[] = {
        {"all: no list", [&] { return FSInfoGetAll(nullptr, &slots); }, LOG_ERR,
         "null input found in FSInfoGetAll()"},
        {"all: no output", [&] { return FSInfoGetAll(list.get(), nullptr); }, LOG_ERR,
         "null input found in FSInfoGetAll()"},
        {"one: no path", [&] { return FSInfoGet(nullptr, &rec); }, LOG_ERR, "bad parameter"},
        {"one: no output", [&] { return FSInfoGet("/", nullptr); }, LOG_ERR, "bad parameter"},
        {"enum: no list address", [&] { return KOVAFSPathEnum(nullptr, nullptr); }, LOG_DEBUG, "bad parameter"},
        {"enum: no list", [&] { return KOVAFSPathEnum(nullptr, &none); }, LOG_DEBUG, "bad parameter"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(c.call(), -1);
        ASSERT_EQ(log.records().size(), 1u);
        // Each refusal returns -1 and logs exactly one line at the priority in its row: LOG_ERR
        // for the info functions, LOG_DEBUG for the enumeration.
        EXPECT_TRUE(log.contains(c.priority, c.message));
    }
    EXPECT_EQ(slots, nullptr);  // FSInfoGetAll clears an output it was given
    EXPECT_EQ(rec, reinterpret_cast<FS_INFO *>(&log));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(QLIBCErrGet(), 0x1234);
    // FSInfoFree must accept null and return without effect.
    FSInfoFree(nullptr);
}

}  // namespace
