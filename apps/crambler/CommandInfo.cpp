// crambler info [-r] [--json] PATH...
//
// Per file: its state, the helper's markers, its size, the space it occupies
// and the ratio of the two; for folders, totals by state.
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "CommandRegistry.h"
#include "FileExamination.h"
#include "FileToolOptions.h"
#include "FileToolReport.h"
#include "FileWalk.h"
#include "JsonText.h"
#include "SizeText.h"
#include "TerminalText.h"

namespace {

// As wide as the longest state, "changed outside the view".
constexpr int kStateWidth = 24;

// Given both to the parser in runInfo and to the registry below, so that the options accepted and
// the options registered stay the same.
constexpr uint32_t kOptions =
    kOptionRecursive | kOptionJson | kOptionBytes | kOptionFilesFrom | kOptionNull | kOptionSummary;
// Set by runInfo right after parsing, before the first size is printed, and read by sizeText().
bool g_bytes = false;

std::string sizeText(uint64_t bytes) { return g_bytes ? std::to_string(bytes) : SizeText::human(bytes); }

// runInfo keeps one of these for files held in an image and one for the others, and sums the two
// field by field: a field added here must be added to that sum too.
struct Totals {
    uint64_t files = 0;
    uint64_t size = 0;
    uint64_t allocated = 0;

    void add(const FileExamination& file)
    {
        ++files;
        size += file.logicalSize();
        allocated += file.allocatedSize();
    }
};

// Space occupied per byte of contents: 4096 allocated for 16384 bytes gives 0.25, and a tiny file
// can be far above 1. An empty file has no ratio, which NaN expresses.
double ratioOf(uint64_t allocated, uint64_t size)
{
    return size > 0 ? double(allocated) / double(size) : std::numeric_limits<double>::quiet_NaN();
}

constexpr const char* kRepairHint = "interrupted compression: `crambler expand` repairs it";
constexpr const char* kAppendedHint = "bytes appended to its image: `crambler expand` keeps them after its contents";
constexpr const char* kRewrittenHint = "its bytes were rewritten: `crambler expand` keeps them as its contents";
constexpr const char* kStrippedCopyHint = "a compressed image without its attributes: `crambler expand` expands it";

// Whose contents are held in an image, for the totals.
bool heldInImage(const FileExamination& file)
{
    // A rewritten file may still carry the compressed flag, but its bytes are now its contents, so
    // it counts as plain. One with appended bytes still has its image and goes on to the test
    // below.
    if (file.contents && file.contents->kind == BVCompressedFileCheck::Kind::Rewritten) {
        return false;
    }
    return file.compressed || file.interrupted() || file.strippedCopy();
}

// Returns null when there is nothing to advise, which callers must test for. The order matters: a
// change outside the view is reported ahead of a stripped copy or an interruption, as it decides
// what `crambler expand` keeps.
const char* hintOf(const FileExamination& file)
{
    if (file.changedOutsideView()) {
        // contents is used without a test, so changedOutsideView() may hold only for a file whose
        // contents were checked.
        return file.contents->kind == BVCompressedFileCheck::Kind::Appended ? kAppendedHint : kRewrittenHint;
    }
    if (file.strippedCopy()) {
        return kStrippedCopyHint;
    }
    return file.interrupted() ? kRepairHint : nullptr;
}

// The first state that fits wins, so the order is a ranking: a damaged file is "damaged" even if
// its compressed flag is set. Callers deal with file.error first, since a file that could not be
// examined has no state.
const char* stateOf(const FileExamination& file)
{
    if (!file.isRegular()) {
        return "other";
    }
    if (file.damaged) {
        return "damaged";
    }
    if (file.changedOutsideView()) {
        return "changed outside the view";
    }
    if (file.strippedCopy()) {
        return "stripped copy";
    }
    return file.compressed ? "compressed" : file.interrupted() ? "interrupted" : "plain";
}

const char* markerOf(const FileExamination& file)
{
    // Without a default case, compilers can warn when a marker is added but not named here. The
    // return after the switch covers values outside the enumeration.
    switch (file.marker) {
    case FileExamination::Marker::None: return "none";
    case FileExamination::Marker::Valid: return "valid";
    case FileExamination::Marker::Stale: return "stale";
    }
    return "none";
}

// Each unit is used until the next one reaches two: 119 s stays in seconds, 120 s becomes "2 min
// ago", 7200 s "2.0 h ago" and 172800 s "2.0 days ago". A negative age means that the recorded
// time is later than the clock's.
std::string ageText(double seconds)
{
    char text[32];
    if (seconds < 0) {
        return "in the future";
    }
    if (seconds < 120) {
        std::snprintf(text, sizeof text, "%.0f s ago", seconds);
    } else if (seconds < 7200) {
        std::snprintf(text, sizeof text, "%.0f min ago", seconds / 60);
    } else if (seconds < 172800) {
        std::snprintf(text, sizeof text, "%.1f h ago", seconds / 3600);
    } else {
        std::snprintf(text, sizeof text, "%.1f days ago", seconds / 86400);
    }
    return text;
}

// What else there is to say about a file, for the text form.
std::string notesOf(const FileExamination& file)
{
    std::vector<std::string> notes;
    if (!file.isRegular()) {
        notes.push_back(file.isSymbolicLink() ? "symbolic link" : "not a regular file");
    }
    if (const char* hint = hintOf(file)) {
        notes.push_back(hint);
    }
    // Only a file that is flagged or interrupted is expected to have this header; for others its
    // absence is normal and not worth a note.
    if ((file.compressed || file.interrupted()) && !file.headerSize) {
        notes.push_back("no valid \"com.apple.decmpfs\" header");
    }
    // The opposite case: on a file that is neither flagged nor interrupted, a fork or the
    // attribute below is unexpected enough to mention.
    if (!file.compressed && !file.interrupted() && file.status.hasResourceFork) {
        notes.push_back("resource fork");
    }
    if (!file.compressed && !file.interrupted() && file.hasDecmpfs) {
        notes.push_back("\"com.apple.decmpfs\" attribute");
    }
    if (file.marker == FileExamination::Marker::Valid) {
        notes.push_back("uncompressable (marker valid)");
    } else if (file.marker == FileExamination::Marker::Stale) {
        notes.push_back("uncompressable marker stale");
    }
    if (file.signature) {
        notes.push_back("signature: compressed " + ageText(file.signature->age()) + " at " +
                        SizeText::human(file.signature->uncompressedSize()));
    }
    std::string text;
    // The first note opens the parenthesis and later ones follow a comma; it is closed only if
    // there was a note. Two notes give "  (resource fork, uncompressable marker stale)", none
    // gives an empty string.
    for (const auto& note : notes) {
        text += (text.empty() ? "  (" : ", ") + note;
    }
    return text.empty() ? text : text + ")";
}

void printJsonFile(const std::string& path, const FileExamination& file, bool first)
{
    // The comma is written before an object, not after it, so the list never ends in one. The
    // caller must clear first once an object is out.
    std::printf("%s\n{%s", first ? "" : ",", JsonText::field("path", path).c_str());
    if (file.error != 0) {
        std::printf(",\"state\":\"error\",\"error\":%s}", JsonText::quote(std::strerror(file.error)).c_str());
        return;
    }
    // State and marker are fixed words of this program and go between plain quotes; path, hint and
    // error text pass through JsonText, which quotes them.
    std::printf(",\"state\":\"%s\",\"size\":%llu,\"allocated\":%llu,\"allocatedBlocks\":%llu,\"ratio\":%s",
                stateOf(file), (unsigned long long)file.logicalSize(), (unsigned long long)file.allocatedSize(),
                (unsigned long long)file.allocatedBlocks(),
                JsonText::number(ratioOf(file.allocatedSize(), file.logicalSize())).c_str());
    if (const char* hint = hintOf(file)) {
        std::printf(",\"hint\":%s", JsonText::quote(hint).c_str());
    }
    std::printf(",\"resourceFork\":%s,\"decmpfs\":%s,\"marker\":\"%s\",\"signature\":",
                file.status.hasResourceFork ? "true" : "false", file.hasDecmpfs ? "true" : "false", markerOf(file));
    if (file.signature) {
        std::printf("{\"lastCompressed\":%s,\"uncompressedSize\":%llu,\"age\":%s}",
                    JsonText::number(file.signature->lastCompressed()).c_str(),
                    (unsigned long long)file.signature->uncompressedSize(),
                    JsonText::number(file.signature->age()).c_str());
    } else {
        std::printf("null");
    }
    std::printf("}");
}

void printTextFile(const std::string& path, const FileExamination& file)
{
    if (file.error != 0) {
        // stdout is buffered and stderr is not: without the flush the error could appear ahead of
        // rows printed before it.
        std::fflush(stdout);
        std::fprintf(stderr, "crambler info: %s: %s\n", TerminalText::escaped(path).c_str(),
                     std::strerror(file.error));
        return;
    }
    // The column widths repeat those of the heading in runInfo; change both together.
    std::printf("%-*s %12s %12s %8llu %7s  %s%s\n", kStateWidth, stateOf(file), sizeText(file.logicalSize()).c_str(),
                sizeText(file.allocatedSize()).c_str(), (unsigned long long)file.allocatedBlocks(),
                SizeText::percent(file.allocatedSize(), file.logicalSize()).c_str(),
                TerminalText::escaped(path).c_str(), notesOf(file).c_str());
}

// The ratio is that of the sums, not the mean of the files' ratios: files of 100 and 900 bytes
// occupying 50 and 100 give 150 / 1000 = 0.15.
std::string jsonTotals(const Totals& totals)
{
    return "{\"files\":" + JsonText::number(totals.files) + ",\"size\":" + JsonText::number(totals.size) +
           ",\"allocated\":" + JsonText::number(totals.allocated) +
           ",\"ratio\":" + JsonText::number(ratioOf(totals.allocated, totals.size)) + "}";
}

int runInfo(const std::vector<std::string>& arguments)
{
    const auto options = FileToolOptions::parse("info", arguments, kOptions);
    if (!options) {
        return kExitUsage;
    }
    g_bytes = options->bytes;
    const auto entries = FileWalk::collect(options->paths, options->recursive);
    Totals compressed, plain;
    // A file with several names occupies its space once.
    std::set<std::pair<dev_t, ino_t>> counted;
    bool failed = false;
    bool first = true;
    const bool eachFile = !options->summaryOnly;
    if (options->json) {
        // Opens the object that the totals close at the end; with --summary there is no list, so
        // the totals are its only member.
        std::printf(eachFile ? "{\"files\":[" : "{");
    } else if (eachFile) {
        std::printf("%-*s %12s %12s %8s %7s  %s\n", kStateWidth, "STATE", "SIZE", "DISK USAGE", "BLOCKS", "RATIO", "PATH");
    }
    for (const auto& entry : entries) {
        if (entry.kind == FileWalkEntry::Kind::ReplacementFile) {
            // Counted neither as a compressed nor as a plain file: it is the
            // engine's, the file it stands for is counted under its own name.
            std::fflush(stdout);
            std::fprintf(stderr, "crambler info: %s: skipped: %s\n", TerminalText::escaped(entry.path).c_str(),
                         FileWalk::kReplacementReason);
            continue;
        }
        if (entry.kind == FileWalkEntry::Kind::FolderArgument) {
            // A folder named without -r becomes an entry of the JSON list; in the text and summary
            // forms, which have no place for it, it is named on stderr. Neither makes the command
            // fail.
            if (options->json && eachFile) {
                std::printf("%s\n{%s,\"state\":\"folder\",\"hint\":\"use -r\"}", first ? "" : ",",
                            JsonText::field("path", entry.shown).c_str());
                first = false;
                continue;
            }
            std::fflush(stdout);
            std::fprintf(stderr, "crambler info: %s: is a folder (use -r)\n",
                         TerminalText::escaped(entry.shown).c_str());
            continue;
        }
        FileExamination file;
        if (entry.kind == FileWalkEntry::Kind::Unreadable) {
            // The walk's error is put into an otherwise empty examination, so that the code below
            // treats it like a file whose examination failed.
            file.error = entry.error;
        } else {
            file = FileExamination::of(entry.path);
        }
        failed = failed || file.error != 0;
        // The insertion comes last, so only readable regular files enter the set. The device is
        // part of the key because inode numbers are unique only within one file system. A file met
        // under two names gets two rows but is added once.
        if (file.error == 0 && file.isRegular() && counted.insert({file.status.st.st_dev, file.status.st.st_ino}).second) {
            // An interrupted file's contents are a compressed image.
            (heldInImage(file) ? compressed : plain).add(file);
        }
        if (!eachFile) {
            // Counted above; a file that cannot be read is still named.
            if (file.error != 0) {
                std::fflush(stdout);
                std::fprintf(stderr, "crambler info: %s: %s\n", TerminalText::escaped(entry.shown).c_str(),
                             std::strerror(file.error));
            }
        } else if (options->json) {
            printJsonFile(entry.shown, file, first);
        } else {
            printTextFile(entry.shown, file);
        }
        first = false;
    }
    // Each counted file went into exactly one of the two groups, so their sum counts nothing
    // twice.
    Totals total = compressed;
    total.files += plain.files;
    total.size += plain.size;
    total.allocated += plain.allocated;
    if (options->json) {
        std::printf("%s\"totals\":{\"compressed\":%s,\"plain\":%s,\"total\":%s}}\n", eachFile ? "\n]," : "",
                    jsonTotals(compressed).c_str(), jsonTotals(plain).c_str(), jsonTotals(total).c_str());
    } else if (!eachFile || entries.size() > 1 || (options->recursive && FileWalk::containsFolder(options->paths))) {
        if (eachFile) {
            std::printf("\n");
        }
        // Interrupted files, stripped copies and files with appended bytes are part of the
        // "compressed" row, as heldInImage() sorts them.
        FileToolReport::printStateTable({{"compressed", {compressed.files, compressed.size, compressed.allocated}},
                                         {"plain", {plain.files, plain.size, plain.allocated}}},
                                        options->bytes);
    }
    std::fflush(stdout);
    // Only files that could not be examined make the command fail; skipped replacement files and
    // folders without -r do not.
    return failed ? kExitFailure : kExitSuccess;
}

const bool registered = CommandRegistry::add(
    {"info", "info [OPTIONS] PATH...", "show files' compressed state, markers, sizes and ratios; totals by state (--summary: only those)",
     runInfo, kOptions});

}  // namespace
