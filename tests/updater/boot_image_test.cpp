// The boot image table and the failure paths of its operations that need no
// boot partition: each runs in a private root of its own, with a plain
// directory standing in for "/tmp/bootmnt".
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "private_root.h"
#include "boot/boot_images.h"
#include "base/settings.h"

namespace {

// Takes the run's messages and looks for one equal to the given text in full, so a message that
// only contains it does not count.
bool Has(const hvxtest::PrivateRunResult &r, const std::string &message)
{
    auto m = r.messages();
    return std::find(m.begin(), m.end(), message) != m.end();
}

// Each row of BootImageTable is checked against its expected name, patch file and required flag,
// and its runtime fields must be zero; the vendor row is the only one whose patch file name
// differs from its name.
TEST(BootImageTable, TemplateAndReset)
{
    struct Row {
        const char *name;
        const char *patchFile;
        int32_t required;
    } rows[] = {
        {"zImage", "zImage", 1},     {"rd.gz", "rd.gz", 1},         {"vendor", "vender", 0},
        {"grub_cksum.kova", "grub_cksum.kova", 1},                  {"hda1.tgz", "hda1.tgz", 0},
        {"updater", "updater", 0},   {"VERSION", "VERSION", 0},     {"checksum.kova", "checksum.kova", 0},
    };
    // Asserted rather than expected, so that a table with a different row count stops here instead
    // of letting the loop index past either array.
    ASSERT_EQ(std::size(rows), static_cast<size_t>(UPDT_BOOT_IMAGE_ROWS));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        const BootImageEntry &e = BootImageTable[i];
        EXPECT_STREQ(e.name, rows[i].name);
        EXPECT_STREQ(e.patchFile, rows[i].patchFile);
        EXPECT_EQ(e.required, rows[i].required);
        // OR-ing the unsigned fields needs only one check: any set bit in any of them fails it, so
        // a size of 4096 makes the result 4096.
        EXPECT_EQ(e.start | e.partitionSize | e.size, 0u);
        EXPECT_EQ(e.balance | e.blockDelta | e.inPatch, 0);
    }

    // A second run starts from the template again, whatever the first left.
    rgBootImage[0].inPatch = 1;
    // The table is changed in three ways: a flag, a size, and a row count cut to 3. The reset has
    // to undo every one of them.
    rgBootImage[3].size = 4096;
    cBootImage = 3;
    UPDTBootImageTableReset();
    EXPECT_EQ(cBootImage, UPDT_BOOT_IMAGE_ROWS);
    // memcmp compares the name and patchFile pointers, not the text they point to, so it passes
    // only when each row is copied from the template itself.
    EXPECT_EQ(memcmp(rgBootImage, BootImageTable, sizeof BootImageTable), 0);
}

// The system and patch records share the unique value from kSysInfo. The only thing that makes a
// read fail is what a case removes or rewrites.
const char *kSysVersion =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nproductversion=\"6.2\"\nbuildnumber=\"7500\"\n";
const char *kSysInfo = "unique=\"hvx_sim_x86_64\"\n";
const char *kPatchVersion =
    "unique=\"hvx_sim_x86_64\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
    "productversion=\"6.2\"\nbuildnumber=\"7600\"\nextractsize=\"1024\"\npackageextractsize=\"0\"\n"
    "indexdbextractsize=\"0\"\nkovahdpackimgextractsize=\"0\"\n";

// A root with the version records, a patch in "/patch" and the mount point.
void LayOut(hvxtest::PrivateRoot &root)
{
    root.withUsr();
    root.write("/etc.defaults/VERSION", kSysVersion);
    root.write("/etc.defaults/kovainfo.conf", kSysInfo);
    root.write("/patch/VERSION", kPatchVersion);
    root.write("/patch/zImage", "new zImage");
    root.write("/patch/checksum.kova", "1 10 zImage 12 300\n");
    // Every scenario that runs on this layout checks afterwards that this file still reads "old
    // zImage", meaning nothing was installed.
    root.write("/tmp/bootmnt/zImage", "old zImage");
    // 01777 gives /tmp the world-writable, sticky mode of a usual /tmp.
    root.mkdir("/tmp", 01777);
    root.mkdir("/volume1");
}

// The template with the rows of the given names in the patch.
std::vector<BootImageEntry> TableWith(const std::vector<std::string> &names)
{
    // A copy of the template, so the global table stays as it is. Only rows whose name matches
    // exactly are marked, and names missing from the table are ignored.
    std::vector<BootImageEntry> t(BootImageTable, BootImageTable + UPDT_BOOT_IMAGE_ROWS);
    for (auto &row : t)
        if (std::find(names.begin(), names.end(), row.name) != names.end()) row.inPatch = 1;
    return t;
}

// The global patch directory is set and the working directory changed to it, because the
// operations use paths such as "rd.gz" relative to it. A chdir failure returns 250, a code no
// scenario expects.
int InPatchDir(const std::function<int()> &fn)
{
    snprintf(szPatchDir, sizeof szPatchDir, "%s", "/patch");
    if (chdir(szPatchDir) != 0) return 250;
    return fn();
}

// Each unreadable record must make KOVABootDoPatch return its own code: 6 or 8 for the system
// side, 7 or 9 for the patch side. This has to happen before the checksum temp file or the mounted
// zImage changes.
TEST(BootImageInstall, UnreadableVersionRecordStopsBeforeAnyChange)
{
    struct Case {
        const char *name;
        const char *file;     // rewritten in the root
        const char *content;  // null: removed
        int code;
        const char *message;
    } cases[] = {
        {"no system VERSION", "/etc.defaults/VERSION", nullptr, 6, "Failed to get sys (/) info"},
        {"no system unique", "/etc.defaults/kovainfo.conf", "os_name=\"HVX\"\n", 8, "Failed to get sys (/) info"},
        {"no patch VERSION", "/patch/VERSION", nullptr, 7, "Failed to get patch (/patch) info"},
        {"no patch unique", "/patch/VERSION", "majorversion=\"6\"\n", 9, "Failed to get patch (/patch) info"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for every case, so a file removed by one case is present again in the next.
        hvxtest::PrivateRoot root;
        LayOut(root);
        // A known earlier content, so the check at the end can tell whether the call rewrote this
        // file.
        root.write("/tmp/checksum.kova.tmp", "earlier\n");
        // When content is null the file is removed. The unlink runs outside root.run, so it needs
        // the host path of the file.
        if (c.content)
            root.write(c.file, c.content);
        else
            unlink(root.hostPath(c.file).c_str());

        auto r = root.run([] {
            return InPatchDir([] {
                auto t = TableWith({"zImage", "checksum.kova"});
                // The last argument 0 is not the small mode, which the too-long-command cases pass
                // as 1.
                return KOVABootDoPatch(t.data(), static_cast<int>(t.size()), 0);
            });
        });
        EXPECT_EQ(r.exitCode, c.code);
        EXPECT_TRUE(Has(r, c.message));
        EXPECT_EQ(root.read("/tmp/checksum.kova.tmp"), "earlier\n");
        EXPECT_EQ(root.read("/tmp/bootmnt/zImage"), "old zImage");
    }
}

// Rows are marked in table order. The vendor row's file "vender" cannot be stat'ed in either
// arrangement, so init stops there and the rows before it keep what it already set.
TEST(BootImageInit, FailedStatusOfThePartitionFileStopsInit)
{
    struct Case {
        const char *name;
        std::function<void(hvxtest::PrivateRoot &)> arrange;
        const char *message;
    } cases[] = {
        {"a link loop", [](hvxtest::PrivateRoot &r) { r.symlink("vender", "/tmp/bootmnt/vender"); },
         "Failed to stat file /tmp/bootmnt/vender"},
        {"a mount point that is no directory",
         [](hvxtest::PrivateRoot &r) {
             // The file goes first so the directory is empty and rmdir succeeds. A plain file then
             // stands where the directory was, so no path under it can be stat'ed.
             unlink(r.hostPath("/tmp/bootmnt/zImage").c_str());
             rmdir(r.hostPath("/tmp/bootmnt").c_str());
             r.write("/tmp/bootmnt", "");
         },
         "Failed to stat file /tmp/bootmnt/vender"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::PrivateRoot root;
        LayOut(root);
        // 5000 bytes take more than one 4096-byte block: on such a filesystem st_blocks is 16 and
        // the row size is 16 * 512 = 8192.
        root.write("/patch/rd.gz", std::string(5000, 'r'));
        c.arrange(root);

        auto r = root.run([] {
            return InPatchDir([] {
                std::vector<BootImageEntry> t(BootImageTable, BootImageTable + UPDT_BOOT_IMAGE_ROWS);
                int rc = KOVABootInitPatch(t.data(), static_cast<int>(t.size()));
                // The rows before the failing one keep what this call set.
                struct stat st;
                // Relative to /patch, where InPatchDir moved the working directory.
                EXPECT_EQ(stat("rd.gz", &st), 0);
                EXPECT_EQ(t[1].inPatch, 1);
                // The size is the allocated space, counted in 512-byte units by st_blocks, not
                // st_size.
                EXPECT_EQ(t[1].size, static_cast<uint64_t>(st.st_blocks) * 512);
                EXPECT_GE(t[1].size, 5000u);
                EXPECT_EQ(t[2].inPatch, 0);
                EXPECT_EQ(t[3].inPatch, 0);  // not reached
                // A return of -1 becomes exit 0 and anything else becomes 1, so the exit-code
                // check reads as "init returned -1".
                return rc == -1 ? 0 : 1;
            });
        });
        // grub_cksum.kova is missing too, but vendor comes first.
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(Has(r, c.message));
    }
}

// A command too long for its buffer is refused rather than run cut short.
TEST(BootImageCommands, TooLongCommandIsRefused)
{
    // Static, so the capture-less lambdas below can use it. At 5000 bytes it is longer than the
    // 4095 named in the expected message.
    static const std::string longName(5000, 'x');
    struct Case {
        const char *name;
        std::function<int()> call;
        std::vector<std::string> messages;
    } cases[] = {
        {"backup of a required row",
         [] {
             BootImageEntry row = {longName.c_str(), longName.c_str(), 0, 0, 0, 0, 0, 1, 1};
             return KOVABootBackupPatch(&row, 1);
         },
         {"command refused: longer than 4095 bytes", "fail to backup images. "}},
        {"copy of an image in small mode",
         [] {
             // Here only the patch file is long. In the next case only the name is long, so each
             // case puts the length into a different command.
             BootImageEntry row = {"zImage", longName.c_str(), 0, 0, 0, 0, 0, 1, 1};
             return KOVABootDoPatch(&row, 1, 1);
         },
         {"command refused: longer than 4095 bytes", "fail to install patch."}},
        {"checksum lines of an image",
         [] {
             BootImageEntry row = {longName.c_str(), "zImage", 0, 0, 0, 0, 0, 1, 1};
             return KOVABootDoPatch(&row, 1, 0);
         },
         {"command refused: longer than 4095 bytes", "Fail to get checksum. []"}},
        // Each path fits, the two together do not; cut short, the copy would
        // land in a directory on the way to the target. No backup could
        // have saved such a file, and none is put back.
        {"restore of a deeply nested file",
         [] {
             // Eleven levels of 200 characters make a relative path of 11 * 201 + 1 = 2212 bytes.
             // With the volume at /volume1, the source is 2232 and the target 2225 bytes, each
             // under 4096 but 4457 together.
             const std::string part(200, 'd');
             const std::string backup = std::string(szVolume) + "/kovab@ckup";
             std::string nested;
             for (int i = 0; i < 11; ++i) {
                 nested += part + "/";
                 std::filesystem::create_directories(backup + "/" + nested);
                 std::filesystem::create_directories("/tmp/bootmnt/" + nested);
             }
             nested += "f";
             hvxtest::writeFile(backup + "/" + nested, "saved");
             hvxtest::writeFile("/tmp/bootmnt/" + nested, "installed");
             BootImageEntry row = {nested.c_str(), nested.c_str(), 0, 0, 0, 0, 0, 1, 0};
             int rc = KOVABootRollbackPatch(&row, 1);
             // The installed file keeps its content, so no restore ran.
             EXPECT_EQ(hvxtest::readFile("/tmp/bootmnt/" + nested), "installed");
             // Nothing landed on the way either: each directory holds only
             // the next one (the last only the file).
             std::string dir = "/tmp/bootmnt";
             for (int i = 0; i < 11; ++i) {
                 dir += "/" + part;
                 // Counts the entries of one level; "." and ".." are not listed.
                 auto entries = std::distance(std::filesystem::directory_iterator(dir), {});
                 EXPECT_EQ(entries, 1) << "level " << i;
             }
             return rc;
         },
         {"no record of this run's backup in /volume1/kovab@ckup"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hvxtest::PrivateRoot root;
        LayOut(root);
        // Captures by reference so the lambda reaches this case's call, which then runs inside the
        // private root.
        auto r = root.run([&] { return InPatchDir(c.call); });
        // Only the low eight bits of the returned -1 survive as the exit status.
        EXPECT_EQ(r.exitCode, 255);  // -1
        for (const auto &m : c.messages) EXPECT_TRUE(Has(r, m)) << m;
        EXPECT_EQ(root.read("/tmp/bootmnt/zImage"), "old zImage");
    }
}

}  // namespace
