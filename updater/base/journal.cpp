/*
 * Keeps a run's records as small text files in a directory held by descriptor, and works out after
 * a restart what an interrupted run left to do. A record is a version line, a kind line, one line
 * per entry (a lower-case word, then fields percent-encoded so that none holds a blank) and a
 * closing end line. Write replaces a record through a synced temporary and a rename. Commit
 * renames the in-progress record over the committed one. Settle reads the two in that order to
 * undo or to finish.
 */
#include "base/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/held_dir.h"
#include "base/log.h"
#include "qlibc_entry.h"
#include "qlibc_fd.h"

namespace {

// Parse refuses any text whose first line differs, so a change here turns every existing record
// into a damaged one.
constexpr const char *kVersionLine = "kovaupdate journal 1";
// A record is a few hundred bytes; anything far larger is none of ours.
constexpr size_t kMaxRecordBytes = 64 << 10;

// The bytes that pass through encoding unchanged; neither blank nor '%' is among them, so an
// encoded field never holds a blank, and splitting a line at blanks gives back the fields exactly.
bool Plain(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("@+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string Encode(const std::string &field)
{
    // An empty field gets its own spelling, because an empty word between two blanks is refused by
    // Decode.
    if (field.empty()) return "%";
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : field) {
        if (Plain(c)) {
            out += static_cast<char>(c);
        } else {
            // For example, "a b" becomes "a%20b", and '%' itself becomes "%25"; the hex digits are
            // upper-case only.
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

int HexDigit(char c)
{
    // Only the upper-case digits that Encode writes are accepted, so "%2f" makes the whole record
    // damaged.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decode inverts Encode and refuses anything Encode could not have written: a byte outside the
// plain set, an escape with missing or lower-case digits, or an empty word. *pOut is cleared
// first, so it may hold a partial field on failure.
bool Decode(const std::string &text, std::string *pOut)
{
    pOut->clear();
    if (text == "%") return true;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '%') {
            if (!Plain(c)) return false;
            *pOut += static_cast<char>(c);
            continue;
        }
        // An escape at i needs both i+1 and i+2 inside the text; for "ab%4" (size 4, i = 2), 4 >=
        // 4 refuses it.
        if (i + 2 >= text.size()) return false;
        const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *pOut += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Every byte of non-empty text yields at least one output byte, so only empty text ends up
    // here with nothing; it comes from two blanks in a row or a blank at the line's end.
    return !pOut->empty();
}

// The words of a line, split at single blanks.
std::vector<std::string> Words(const std::string &line)
{
    std::vector<std::string> out;
    // There is always at least one word: an empty line gives one empty word, which IsWord then
    // refuses, and "a  b" gives "a", "", "b".
    for (size_t at = 0;;) {
        size_t blank = line.find(' ', at);
        out.push_back(line.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
        if (blank == std::string::npos) return out;
        at = blank + 1;
    }
}

bool IsWord(const std::string &word)
{
    if (word.empty()) return false;
    for (char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

std::string UPDTJournalText(const std::string &kind, const UPDTJournalLines &lines)
{
    // For kind "x" and one line {"copy", {"a b", ""}}, the text is the version line, "kind x",
    // "copy a%20b %" and "end", each ending in a newline. The word is not checked here, so a word
    // IsWord refuses writes a record that Parse will not read back.
    std::string text = std::string(kVersionLine) + "\nkind " + kind + "\n";
    for (const UPDTJournalLine &l : lines) {
        text += l.word;
        for (const std::string &f : l.fields) text += " " + Encode(f);
        text += "\n";
    }
    return text + "end\n";
}

bool UPDTJournalParse(const std::string &text, const std::string &kind, UPDTJournalLines *pLines)
{
    // A missing final newline marks a record cut short; since the text ends in one, the split
    // below never produces an empty last line.
    if (!pLines || text.empty() || text.back() != '\n') return false;
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    // The version, kind and end lines are the minimum, so a record with no entries has exactly
    // three lines.
    if (lines.size() < 3 || lines[0] != kVersionLine || lines[1] != "kind " + kind || lines.back() != "end")
        return false;
    UPDTJournalLines out;
    // The bound stops before the last line, the closing "end"; an "end" or "kind" found earlier is
    // refused below.
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
        std::vector<std::string> words = Words(lines[i]);
        UPDTJournalLine l;
        l.word = words[0];
        if (!IsWord(l.word) || l.word == "end" || l.word == "kind") return false;
        for (size_t w = 1; w < words.size(); ++w) {
            std::string field;
            if (!Decode(words[w], &field)) return false;
            l.fields.push_back(field);
        }
        out.push_back(std::move(l));
    }
    *pLines = std::move(out);
    return true;
}

UPDTJournal::UPDTJournal(int dirFd, std::string shown, std::string kind, std::string inProgress, std::string committed)
    : dirFd_(dirFd), shown_(std::move(shown)), kind_(std::move(kind)), inProgress_(std::move(inProgress)),
      committed_(std::move(committed))
{
}

// dirFd_ is read from owned_ in the initializer list, which sees the opened descriptor only if
// owned_ is declared before dirFd_ in the class. When the open fails, dirFd_ is -1: Read then
// reports Absent, Remove reports true and Settle returns 0.
UPDTJournal::UPDTJournal(std::string shown, std::string kind, std::string inProgress, std::string committed)
    : owned_(UPDTDirOpenOwn(AT_FDCWD, shown.c_str())), dirFd_(owned_.get()), shown_(std::move(shown)),
      kind_(std::move(kind)), inProgress_(std::move(inProgress)), committed_(std::move(committed))
{
}

const std::string &UPDTJournal::NameOf(UPDTJournalFile which) const
{
    return which == UPDTJournalFile::InProgress ? inProgress_ : committed_;
}

// Used only in log messages; every access goes through dirFd_, never through this path.
std::string UPDTJournal::PathOf(UPDTJournalFile which) const { return shown_ + "/" + NameOf(which); }

bool UPDTJournal::DirIsOwn() const { return UPDTHeldDirIsOwn(dirFd_); }

UPDTJournalRead UPDTJournal::Read(UPDTJournalFile which, UPDTJournalLines *pLines) const
{
    const std::string &name = NameOf(which);
    if (name.empty() || dirFd_ < 0) return UPDTJournalRead::Absent;
    struct stat st;
    // Only a missing name counts as Absent; an entry that is there but cannot be opened as a
    // regular file of ours, such as a link, a directory or another user's file, comes out as
    // Damaged.
    if (fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? UPDTJournalRead::Absent : UPDTJournalRead::Damaged;
    qlibc::UniqueFd fd(UPDTHeldFileOpen(dirFd_, name.c_str()));
    std::string text;
    UPDTJournalLines lines;
    if (!fd || !qlibc::ReadAll(fd.get(), &text, kMaxRecordBytes) || !UPDTJournalParse(text, kind_, &lines))
        return UPDTJournalRead::Damaged;
    if (pLines) *pLines = std::move(lines);
    return UPDTJournalRead::Read;
}

bool UPDTJournal::Write(UPDTJournalFile which, const UPDTJournalLines &lines) const
{
    const std::string &name = NameOf(which);
    if (name.empty() || !DirIsOwn()) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to write the record %s: not a directory of ours", PathOf(which).c_str());
        return false;
    }
    const std::string text = UPDTJournalText(kind_, lines);
    // The buffer starts empty so that the cleanup below unlinks only a temporary that was actually
    // made.
    char szTemp[NAME_MAX + 1] = "";
    qlibc::UniqueFd fd(QLIBCFileCreateTempAt(dirFd_, name.c_str(), 0600, szTemp, sizeof szTemp));
    // The data is synced before the rename, so after a crash the name holds either the old record
    // or the whole new one.
    bool bDone = fd && qlibc::WriteAll(fd.get(), text.data(), text.size()) && fsync(fd.get()) == 0;
    if (fd && close(fd.release()) != 0) bDone = false;
    // renameat replaces any earlier record at the name in one step.
    bDone = bDone && renameat(dirFd_, szTemp, dirFd_, name.c_str()) == 0;
    if (!bDone) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to write the record %s [%m]", PathOf(which).c_str());
        if (szTemp[0]) unlinkat(dirFd_, szTemp, 0);
        return false;
    }
    // Syncing the directory makes the rename itself durable; if that fails, the new record stands
    // but the write still reports failure.
    if (fsync(dirFd_) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to write the record %s [%m]", PathOf(which).c_str());
        return false;
    }
    return true;
}

bool UPDTJournal::Commit() const
{
    // The rename replaces any older committed record, so after a crash exactly one of the two
    // names holds this record.
    if (inProgress_.empty() || committed_.empty() || !DirIsOwn() ||
        renameat(dirFd_, inProgress_.c_str(), dirFd_, committed_.c_str()) != 0 || fsync(dirFd_) != 0) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to commit the record %s [%m]", PathOf(UPDTJournalFile::InProgress).c_str());
        return false;
    }
    return true;
}

bool UPDTJournal::Remove(UPDTJournalFile which) const
{
    const std::string &name = NameOf(which);
    if (name.empty() || dirFd_ < 0) return true;
    struct stat st;
    // A missing record counts as removed; any other stat failure counts as a failed removal.
    if (fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    // A directory someone put at the name is no record either.
    if (unlinkat(dirFd_, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
        UPDT_LOG(LOG_ERR, "%s:%d Failed to remove the record %s [%m]", PathOf(which).c_str());
        return false;
    }
    return fsync(dirFd_) == 0;
}

int UPDTJournal::Settle(const Settler &undo, const Settler &finish) const
{
    if (dirFd_ < 0) return 0;
    // Runs for both record names before either record is read.
    for (const std::string *name : {&inProgress_, &committed_})
        if (!name->empty()) QLIBCTempsRemoveAt(dirFd_, name->c_str());

    UPDTJournalLines lines;
    const UPDTJournalRead inProgress = Read(UPDTJournalFile::InProgress, &lines);
    // An in-progress record of any state takes precedence, since it was never committed; undo gets
    // null lines when the record is damaged.
    if (inProgress != UPDTJournalRead::Absent) {
        if (inProgress == UPDTJournalRead::Damaged)
            UPDT_LOG(LOG_ERR, "%s:%d %s is not a record of ours", PathOf(UPDTJournalFile::InProgress).c_str());
        const bool bUndone = undo(inProgress == UPDTJournalRead::Read ? &lines : nullptr);
        // Because of short-circuiting, the record is removed only after a successful undo, so a
        // failed undo leaves it for the next Settle.
        return bUndone && Remove(UPDTJournalFile::InProgress) ? 0 : -1;
    }
    const UPDTJournalRead committed = Read(UPDTJournalFile::Committed, &lines);
    // With neither record present, there is nothing to settle.
    if (committed == UPDTJournalRead::Absent) return 0;
    if (committed == UPDTJournalRead::Damaged)
        UPDT_LOG(LOG_ERR, "%s:%d %s is not a record of ours", PathOf(UPDTJournalFile::Committed).c_str());
    // The committed record is not removed here; it stays at its name whatever finish returns.
    return finish(committed == UPDTJournalRead::Read ? &lines : nullptr) ? 0 : -1;
}
