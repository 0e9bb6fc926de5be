/*
 * Produces the program's help in its several forms: the command list, one command's help, the
 * manual page and the bash completion script. The texts live in tables keyed by command name,
 * while names, usage, summaries and file options come from CommandRegistry and FileToolOptions.
 * sectionsOf gathers what there is to say about a command into titled sections of lightly
 * marked-up text; plainText and manualPage each render those same sections, so a change to the
 * markup or to a section title must be matched in both. The completion script is built from the
 * registry and the option table directly.
 */
#include "HelpText.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "CommandRegistry.h"
#include "FileToolOptions.h"

namespace {

// One titled part of a command's help. The two renderers read the body line by line, so a
// paragraph must be one long line. In "Options" an indented line is an option and the line after
// it is its help; in "Exit status" each line is a code, two spaces and its meaning. Both titles
// are compared as strings while rendering. An empty title marks the opening description.
struct Section {
    std::string title;
    std::string body;  // paragraphs separated by blank lines; "  " starts an indented line
};

// What each command does, beyond its one-line summary.
const std::map<std::string, std::string>& descriptions()
{
    // Built on the first call and kept. The keys must equal the registry's command names: a
    // command without an entry here is described by its summary instead. "\n\n" separates
    // paragraphs, and a single line may be as long as it likes, since wrapping happens at output.
    static const std::map<std::string, std::string> texts = {
        {"compress",
         "Compresses each file in place: its contents become 64 KiB zlib blocks in a resource fork, with a "
         "\"com.apple.decmpfs\" header and the compressed flag, in the file's own inode. The file keeps its name, "
         "owner, mode, times and attributes, and reads back byte for byte through `crambler cat`.\n\n"
         "A file whose compressed copy would not free at least one allocation unit is left as it is and marked "
         "uncompressable, so that neither this command nor the helper tries it again until it changes.\n\n"
         "Paths named on the command line are always reported; files found inside folders are reported when they "
         "are compressed or fail, and otherwise counted by reason in the summary (-v lists them)."},
        {"expand",
         "Turns compressed files back into plain files in place, and repairs a file whose compression was "
         "interrupted (its image and header are there but not its flag). A compressed file that a program wrote "
         "behind its compression's back keeps what was written: bytes appended to its image follow the image's "
         "contents, bytes that are no image any more are its contents as they stand. A stripped copy (a "
         "compressed image without its attributes) is expanded from the image. Damaged files are left as they "
         "are, and other files that are not compressed are skipped. Exclusion rules do not apply: a compressed "
         "file can always be expanded."},
        {"estimate",
         "Estimates what `crambler compress` would save, without changing anything: it skips the same files, "
         "then compresses an evenly spread sample of each file's blocks (--sample percent of them, at least one) "
         "and scales the result up. The summary states the sampling error: the true saving lies within the margin "
         "given about 19 times in 20. `crambler compress --dry-run` is the same command."},
        {"info",
         "Shows each file's state (plain, compressed, interrupted; changed outside the view: a compressed file "
         "that a program appended to or rewrote; stripped copy: a compressed image without its attributes; or "
         "damaged: a compressed file whose header, block table or blocks do not hold together, which cat and "
         "expand refuse), size, disk usage, 512-byte blocks and "
         "the ratio of disk usage to size, with the helper's markers; then a table of totals by state. A file with "
         "several names counts once in the totals. With --summary only the table is printed: `crambler info -r -s "
         "FOLDER` shows what a whole tree holds and saves."},
        {"cat",
         "Writes the files' contents to standard output one after another, uncompressing compressed files; of a "
         "file changed outside the view, what was written. A stripped copy is written as the image it holds, as "
         "the view shows it; `crambler expand` turns it back into its contents. "
         "\"-\" copies standard input; \"./-\" names a file called \"-\"."},
        {"config",
         "Without arguments, lists the shared settings; with a KEY, prints it (on or off); with KEY on|off, sets "
         "it in \"defaults.plist\" and tells the helper.\n\n"
         "Keys: active (the helper watches and compresses at all), visible (its status item shows), runAtLogin, "
         "checkUpdates (it looks for a newer version by itself), ignoreSystemLoad (off by default: the helper "
         "holds back while the processors or the disks are busy with other work; on, it compresses as if the "
         "machine were idle, for a machine that is never quiet; `crambler status` shows it)."},
        {"exclude",
         "Adds, removes or lists your excluded folders, or with --ext your excluded file extensions. The helper "
         "and the file tools never compress what they exclude."},
        {"folders",
         "Tells the helper to watch folders, or to stop watching them. Each path must be a folder.\n\n"
         "While the helper watches a folder, it mounts the folder's view over it (see `crambler mount`), so that "
         "every program reads and writes its files as if nothing were compressed. --no-view keeps a folder without "
         "a view: its files are only stored compressed, and read through `crambler cat`. The choice is kept in "
         "\"defaults.plist\" (\"foldersWithoutView\"); adding the folder again without --no-view gives it a view.\n\n"
         "A folder is refused, with the reason, when the helper could not work in it: its file system keeps no user "
         "extended attributes, you cannot write in it, it is mounted read-only, it is on a network or virtual file "
         "system a view cannot be mounted over (unless --no-view), or it lies inside a watched folder.\n\n"
         "Removing a folder gives its files back: the helper expands them (paused on battery and under load, like "
         "compression; `crambler status` shows how far it is) and takes the view off once the last one is plain. A "
         "folder removed while the helper is not running is expanded when it starts. --keep-compressed leaves the "
         "files compressed: they then read as their contents only through `crambler mount` or `crambler cat`. "
         "Removing a folder that is not watched fails. `folders list --paths` prints every watched folder and every "
         "folder still being expanded, one a line."},
        {"mount",
         "Mounts the view of a folder over the folder itself, for use without the helper: through it every program "
         "reads compressed files as their contents, and a program that writes to one first gets it expanded. The "
         "real files stay where they are. Returns once the view is in place; a view that died is detached first. "
         "Where a systemd user manager runs, the view is the service cramblefs@FOLDER.service (the folder escaped "
         "as by `systemd-escape --path`); otherwise cramblefs runs on its own."},
        {"unmount",
         "Takes the view off a folder. It detaches lazily: programs with files open through the view keep them "
         "until they close them, and a busy folder does not make the command fail. The helper mounts the views of "
         "the folders it watches again when it next starts; remove the folder, or add it with --no-view, to keep "
         "it without one."},
        {"history", "Lists the watched folders the helper's history database holds: progress, last sweep, savings."},
        {"log",
         "Shows the last lines the helper logged (50 unless -n says otherwise), real paths beneath a view named by "
         "their folder's own path; -f keeps showing new lines until interrupted. The helper logs to the journal "
         "where the user manager runs it (shown through journalctl), else to $XDG_STATE_HOME/crambler/helper.log "
         "(~/.local/state/crambler/helper.log), kept below 1 MiB with the one older file helper.log.1."},
        {"messages", "Prints every message between the programs as it arrives, until interrupted."},
        {"quit",
         "Asks the helper to finish the file in progress and quit. Nothing is saved and no setting changes: the "
         "helper starts again at the next login, or with `crambler start`."},
        {"check-updates", "Asks the helper to look for a newer version now. Nothing is saved."},
        {"status",
         "Asks the running helper what it is doing; it never starts one.\n\n"
         "State: idle (nothing to do), waiting (files are queued or folders are being looked through; a file is "
         "compressed only once it has been left alone for 30 s, and the helper looks again every 5 s), "
         "compressing (a file is being compressed; its path follows), or paused (by `crambler pause`, the status "
         "item or the battery). \"Load: held back\" means it waits for the processors and disks to be quiet "
         "(see `crambler config ignoreSystemLoad`). Sizes are in KiB, MiB and GiB (1024 bytes to the KiB).\n\n"
         "With --json, one JSON object: running (true or false; when false, error says why and nothing else "
         "follows), pid, version, active (the setting), state (as above), currentFile (a path or null), "
         "filesWaiting (files queued or in the running batch), analysesRunning (folders being looked through), "
         "ignoreSystemLoad (the setting), heldBackByLoad (waiting for a quiet machine now), totalSavings (bytes), "
         "and folders: an array of objects with path, watched (the helper watches it now), progress (percent of "
         "the first look through it), view (its view is mounted), savings (bytes)."},
        {"pause", "Asks the running helper to stop watching and compressing until `crambler resume`; the file in "
                  "progress is finished first."},
        {"resume", "Asks the running helper to watch and compress again after a pause."},
        {"start",
         "Starts the helper unless it runs: through the session bus's activation (and the user unit where a user "
         "manager runs), else the installed helper program, detached. Waits up to 15 s for it to answer."},
    };
    return texts;
}

// Shown for compress and estimate alike, because both skip the same files. It holds two
// paragraphs, separated by a blank line.
const char* kSkipRules =
    "A file is skipped, and the reason given, when it is: a symbolic link found inside a folder (one named on the "
    "command line is followed); not a regular file; already compressed; an interrupted compression (expand repairs "
    "it); carrying a resource fork or a \"com.apple.decmpfs\" attribute; one of several hard links; smaller than "
    "4096 bytes; marked uncompressable and unchanged since; being worked on by another crambler run or the helper; "
    "or excluded.\n\n"
    "Exclusions are the helper's own: the built-in rules (system and package folders, version-control folders such "
    "as .git, caches, the trash, the helper's own folders; an administrator may add "
    "/etc/crambler/SystemCompressionRules.plist), your excluded folders and extensions (`crambler exclude`), and "
    "--exclude patterns. The reason names the rule. --no-exclusions ignores all but --exclude.";

// The meanings for commands without an entry in ownExitCodes. manualPage cuts these lines at fixed
// positions, so each code must be one character followed by two spaces.
const char* kExitCodes =
    "0  every file was done or skipped\n"
    "1  at least one file failed, or the operation failed\n"
    "2  the command line was wrong; nothing was done";
// Starts with a newline because it is appended to a list whose last line has none; the same goes
// for kUsageCode.
const char* kNotHeardCode =
    "\n3  the settings were saved, but the helper did not hear of the change (it is not running, or there is no "
    "session bus); it reads them when it next starts";
const char* kUsageCode = "\n2  the command line was wrong; nothing was done";

// What each command's exit status means, where it is not a file tool's.
const std::map<std::string, std::string>& ownExitCodes()
{
    // These entries leave out status 2, and status 3 where it applies: exitCodesOf appends both. A
    // line written here for either would show up twice.
    static const std::map<std::string, std::string> codes = {
        {"cat", "0  every file was written out\n1  a file could not be read or written out; the others were"},
        {"status", "0  the helper answered\n1  no helper answered: it is not running, there is no session bus, "
                   "or it did not answer within 10 s (--json still prints the object, with running false)"},
        {"pause", "0  the helper is paused\n1  no helper answered (it is not running, or there is no session bus)"},
        {"resume", "0  the helper runs again\n1  no helper answered (it is not running, or there is no session bus)"},
        {"start", "0  a helper runs and answers (started now or already running)\n"
                  "1  it could not be started, or did not answer within 15 s"},
        {"quit", "0  the helper heard and quits after the file in progress\n"
                 "1  nobody heard: the helper is not running, or there is no session bus"},
        {"check-updates", "0  the helper heard and looks now\n"
                          "1  nobody heard: the helper is not running, or there is no session bus"},
        {"mount", "0  the view is mounted\n1  it could not be mounted (the reason is given)"},
        {"unmount", "0  the view was taken off\n1  no view was mounted there, or it could not be taken off"},
        {"history", "0  the history was listed\n1  the history database cannot be read"},
        {"messages", "130  interrupted (Ctrl-C): it listens until then\n1  there is no session bus to listen on"},
        {"config", "0  done: the value was printed, or set and heard by the helper\n"
                   "1  the settings file is damaged or cannot be written; nothing was changed"},
        {"exclude", "0  done: listed, or changed and heard by the helper\n"
                    "1  a path was refused or the list cannot be written; nothing was changed"},
        {"folders", "0  done: listed, or sent and heard by the helper\n"
                    "1  a path was refused (nothing was sent), nobody heard (no session bus, or no helper could be "
                    "started), the history cannot be read, or the settings cannot be written"},
    };
    return codes;
}

// A command without its own entry gets the general codes as they are. Otherwise its own lines come
// first, then the usage error, then status 3 for the commands that save a setting before telling
// the helper. So config lists 0, 1, 2 and 3, while folders, which saves no list itself, stops at
// 2.
std::string exitCodesOf(const std::string& name)
{
    const auto own = ownExitCodes().find(name);
    if (own == ownExitCodes().end()) {
        return kExitCodes;
    }
    std::string codes = own->second + kUsageCode;
    if (name == "config" || name == "exclude") {
        codes += kNotHeardCode;
    }
    return codes;
}

// The options of the commands that are not file tools, as their parsers take them.
const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& ownOptions()
{
    // Pairs of an option as typed and its help text. sectionsOf looks here just when a command has
    // no file options, so an entry for a command with file options would not be shown.
    static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> options = {
        {"status", {{"--json", "print one JSON object (its fields are above) instead of the text"}}},
        {"history", {{"--json", "print the entries as one JSON document, for scripts"}}},
        {"folders", {{"--no-view", "with add: keep the folders stored compressed, with no view mounted over them"}}},
        {"exclude", {{"--ext", "work on the excluded file extensions (such as mp4, without the dot) instead of "
                               "the excluded folders"}}},
    };
    return options;
}

// cat is named outright so that it is listed among the file tools even if it takes none of the
// shared options.
bool isFileTool(const Command& command) { return command.fileOptions != 0 || command.name == "cat"; }
// The commands that save a setting and then tell the helper.
bool talksToHelper(const std::string& name) { return name == "config" || name == "exclude" || name == "folders"; }

// Gives an option as help shows it: short name j, long name jobs and argument N become "-j, --jobs
// N". Without a short name or an argument that part is left out.
std::string optionName(const FileToolOptionInfo& info)
{
    std::string text;
    if (info.shortName) {
        text = std::string("-") + info.shortName + ", ";
    }
    text += std::string("--") + info.longName;
    if (info.argument) {
        text += std::string(" ") + info.argument;
    }
    return text;
}

// Wraps a paragraph at width columns after indent spaces.
std::string wrapped(const std::string& text, size_t indent, size_t width = 79)
{
    // Reading word by word turns any run of blanks into one space, so text whose spacing matters
    // must not pass through here. The output starts with the indent even when there are no words,
    // and callers rely on that to write a name or a code over those leading spaces.
    std::istringstream words(text);
    std::string out(indent, ' '), word;
    size_t column = indent;
    bool first = true;
    while (words >> word) {
        // The 1 is the space before the word: at column 70 a word of 8 characters ends at 79 and
        // still fits, one of 9 starts a new line. A word wider than the whole line is not split,
        // and the test on first keeps it from leaving an empty line above it.
        if (!first && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            first = true;
        }
        if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
    }
    return out + "\n";
}

// Decides what is said about a command and in which order, for the terminal and the manual page
// alike. Nothing is wrapped or escaped yet, since the two outputs need that done differently.
std::vector<Section> sectionsOf(const Command& command)
{
    std::vector<Section> sections;
    auto description = descriptions().find(command.name);
    // The untitled section must come first: it continues the heading that each renderer has
    // already printed.
    sections.push_back({"", description != descriptions().end() ? description->second : command.summary});
    if (command.fileOptions != 0) {
        std::string options;
        for (const auto& info : FileToolOptions::table()) {
            // fileOptions is a set of bits, one for each option the command accepts. The options
            // appear in the order of the table, not in an order chosen by the command.
            if (command.fileOptions & info.option) {
                // The two leading spaces mark the line as an option for the renderers; the help
                // follows as one unindented line, to be wrapped later.
                options += "  " + optionName(info) + "\n" + info.help + "\n";
            }
        }
        sections.push_back({"Options", options});
    } else if (const auto own = ownOptions().find(command.name); own != ownOptions().end()) {
        std::string options;
        for (const auto& [name, help] : own->second) {
            options += "  " + name + "\n" + help + "\n";
        }
        sections.push_back({"Options", options});
    }
    if (command.name == "compress" || command.name == "estimate") {
        sections.push_back({"What is skipped", kSkipRules});
    }
    // folders has to be tested before talksToHelper, which answers true for it as well. Its text
    // differs because nothing is saved when no helper hears the command, whereas config and
    // exclude save first.
    if (command.name == "folders") {
        sections.push_back({"When the helper is not running",
                            "add starts it first. The helper keeps the list of folders itself: when no helper "
                            "hears the command (there is no session bus, or none could be started), no folder "
                            "is added or removed and it exits with status 1."});
    } else if (talksToHelper(command.name)) {
        sections.push_back({"When the helper is not running",
                            "The change is saved first; the command then says whether the helper heard of it. "
                            "Without a session bus, or with no helper listening, it exits with status 3."});
    }
    // Every command gets this section, since exitCodesOf falls back on the general codes.
    sections.push_back({"Exit status", exitCodesOf(command.name)});
    return sections;
}

// Renders sections for the terminal. A title gets a blank line above it and a colon; the untitled
// section gets just the blank line.
std::string plainText(const std::vector<Section>& sections)
{
    std::string out;
    for (const auto& section : sections) {
        if (!section.title.empty()) {
            out += "\n" + section.title + ":\n";
        } else {
            out += "\n";
        }
        std::istringstream lines(section.body);
        std::string line;
        // Set by the first option line and kept until the section ends, so that the help texts are
        // indented by 6 columns, beneath their options. It starts anew for each section.
        bool afterOption = false;
        while (std::getline(lines, line)) {
            if (line.empty()) {
                // An empty line in the body is kept as the gap between paragraphs. A newline at
                // the very end of a body adds none, because getline reports no further line after
                // it.
                out += "\n";
            } else if (line.rfind("  ", 0) == 0) {
                // Passed on unwrapped, because wrapping would drop the two leading spaces and
                // could break an option from its argument.
                out += line + "\n";
                afterOption = true;
            } else if (section.title == "Exit status") {
                // "CODE  meaning", its continuation lines under the meaning.
                const size_t gap = std::min(line.find("  "), line.size());
                // When a line holds no double space, gap was limited to its length: the whole line
                // is the code and the meaning is empty, where an unlimited position would make the
                // next substr throw.
                const std::string code = line.substr(0, gap);
                // The meaning is wrapped at column 7 and its first 7 spaces are then replaced by
                // the code, padded to the same width: "0" takes 2 + 1 + 4 columns, "130" takes 2 +
                // 3 + 2. Continuation lines keep the indent and so line up. A code of five or more
                // characters gets one space and pushes its first line to the right.
                out += wrapped(line.substr(std::min(gap + 2, line.size())), 7)
                           .replace(0, 7, "  " + code + std::string(code.size() < 5 ? 5 - code.size() : 1, ' '));
            } else {
                // Option help goes to column 6, the opening description to column 0, and
                // paragraphs of a titled section to column 2.
                out += wrapped(line, afterOption ? 6 : section.title.empty() ? 0 : 2);
            }
        }
    }
    return out;
}

// Makes text literal for roff. A backslash would start an escape sequence, and a bare hyphen may
// be typeset as a typographic one, which breaks options copied from the page: "-r" becomes "\-r".
// Text that already holds roff markup must not pass through here, or its escapes would be printed.
std::string roffEscaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // A line starting with a dot or an apostrophe is read as a roff request and would vanish from
    // the page. The zero-width "\&" in front prevents that: ".git" becomes "\&.git". Only the
    // start of the text is checked, so callers hand over one line at a time.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
        out = "\\&" + out;
    }
    return out;
}

}  // namespace

std::string HelpText::overview()
{
    std::string out = "usage: crambler COMMAND [ARGUMENTS]\n\nFile tools:\n";
    // Appends to out through its reference, so the headings and the two calls must stay in the
    // order they are to be read. Each call goes through the whole registry and takes one of the
    // two groups; a command thus lands in exactly one.
    auto list = [&](bool files) {
        for (const auto& command : CommandRegistry::all()) {
            if (isFileTool(command) == files) {
                std::string line = wrapped(command.summary, 16);
                // Overwrites as many of the 16 leading spaces as it inserts, so the summary stays
                // in its column. "check-updates" takes 2 + 13 = 15 and leaves one space; a longer
                // name would touch the summary or overwrite its start, and needs a wider indent
                // above.
                line.replace(0, 2 + command.name.size(), "  " + command.name);
                out += line;
            }
        }
    };
    list(true);
    out += "\nSettings and the helper:\n";
    list(false);
    out += "\nOptions:\n"
           "  --help        this list (also -h and `crambler help`)\n"
           "  --version     print crambler's version\n";
    out += "\n" + wrapped("`crambler help COMMAND` (or `crambler COMMAND --help`) explains a command, its options, "
                          "what it skips and its exit status; `man crambler` has them all.",
                          0);
    return out;
}

std::string HelpText::forCommand(const Command& command)
{
    return "usage: crambler " + command.usage + "\n" + command.summary + "\n" + plainText(sectionsOf(command));
}

// Writes the page as roff source with the man macros. Fixed text is escaped by hand in the
// literals, and text from the tables goes through roffEscaped. CRAMBLE_VERSION must be defined as
// a string literal, since it is joined with its neighbours at compile time.
std::string HelpText::manualPage()
{
    std::string out = ".TH CRAMBLER 1 \"\" \"crambler " CRAMBLE_VERSION "\" \"User Commands\"\n"
                      ".SH NAME\ncrambler \\- compress files in place into a transparent\\-compression layout\n"
                      ".SH SYNOPSIS\n.B crambler\n.I COMMAND\n[\\fIARGUMENTS\\fR]\n"
                      ".SH DESCRIPTION\nThe command\\-line front end of Crambler: file tools that compress, expand, "
                      "estimate, inspect and print files, and the commands that change the helper's settings.\n"
                      ".SH COMMANDS\n";
    for (const auto& command : CommandRegistry::all()) {
        out += ".SS \"" + roffEscaped("crambler " + command.usage) + "\"\n";
        for (const auto& section : sectionsOf(command)) {
            if (!section.title.empty()) {
                // A bold paragraph rather than a heading macro, because the command itself already
                // is a subsection and these parts belong below it.
                out += ".PP\n.B " + roffEscaped(section.title) + "\n";
            }
            std::istringstream lines(section.body);
            std::string line;
            while (std::getline(lines, line)) {
                // Paragraphs are separated by .PP here, so the blank lines that plainText keeps
                // would just add extra space.
                if (line.empty()) {
                    continue;
                }
                if (section.title == "Exit status") {
                    const size_t gap = std::min(line.find("  "), line.size());
                    // .TP takes the next line as its tag and indents what follows, which gives the
                    // code and its meaning the same layout as on the terminal. The limits on gap
                    // work as in plainText.
                    out += ".TP\n.B " + roffEscaped(line.substr(0, gap)) + "\n" +
                           roffEscaped(line.substr(std::min(gap + 2, line.size()))) + "\n";
                } else if (line.rfind("  ", 0) == 0) {
                    // The two marker spaces are dropped, and .TP does the indenting in their
                    // place.
                    out += ".TP\n.B " + roffEscaped(line.substr(2)) + "\n";
                } else {
                    // Help in "Options" must follow its tag directly: a .PP would end the indented
                    // paragraph and move the text back to the margin.
                    out += (section.title == "Options" ? "" : ".PP\n") + roffEscaped(line) + "\n";
                }
            }
        }
    }
    out += ".SH EXIT STATUS\nEach command above lists what its status means. In general:\n";
    // The newline that opens kNotHeardCode separates it from the last general code, so the loop
    // sees the statuses 0 to 3 on lines of their own.
    std::istringstream codes(std::string(kExitCodes) + kNotHeardCode);
    std::string line;
    while (std::getline(codes, line)) {
        // Cuts by position: "2  the command" gives "2" and the text from the fourth character on.
        // A code of two digits would be cut in half here, although the sections above would show
        // it properly.
        out += ".TP\n.B " + line.substr(0, 1) + "\n" + roffEscaped(line.substr(3)) + "\n";
    }
    // Written as finished roff: \fB and \fR switch to bold and back. That is why it does not go
    // through roffEscaped, which would print them as text.
    out += ".SH REMOVING CRAMBLER\n"
           "Without Crambler's programs a compressed file cannot be read: give the files back before removing "
           "them. The package's removal (\\fBapt remove crambler\\fR) and \\fBscripts/uninstall.sh\\fR (for an "
           "install from the sources) do it: they stop the helper and the views, expand every file of every "
           "watched folder of every user, and only then remove the programs; files that cannot be brought back "
           "(damaged, or with several names) are listed and the programs stay. By hand: \\fBcrambler quit\\fR, "
           "then \\fBcrambler unmount\\fR and \\fBcrambler expand \\-r\\fR for each folder that "
           "\\fBcrambler folders list\\fR shows.\n";
    out += ".SH FILES\n.TP\n.I ~/.local/share/Crambler\nthe helper's folder: history, settings, exclusion lists\n"
           ".TP\n.I ~/.local/state/crambler/crambler.log\nthe log of the file tools when no system log listens "
           "($XDG_STATE_HOME when set)\n";
    return out;
}

// Command names and file options come from the registry and the option table, so additions there
// are completed without further work. Config keys, subcommands and the options of the other
// commands are spelled out in the script's text and have to be changed there by hand.
std::string HelpText::bashCompletion()
{
    std::string commands, cases;
    for (const auto& command : CommandRegistry::all()) {
        commands += (commands.empty() ? "" : " ") + command.name;
        // The name is offered as a command all the same; what follows it is completed by a
        // hand-written case of the script, or as file names when there is none.
        if (command.fileOptions == 0) {
            continue;
        }
        std::string words;
        for (const auto& info : FileToolOptions::table()) {
            if (command.fileOptions & info.option) {
                words += std::string(words.empty() ? "" : " ") + "--" + info.longName;
                if (info.shortName) {
                    words += std::string(" -") + info.shortName;
                }
            }
        }
        // Makes one branch of the script's case. An option with long name jobs and short name j
        // adds "--jobs -j" to the words, and --help is added for every command here. The branch
        // just sets options; whether they are offered depends on the word being typed, which the
        // script tests afterwards.
        cases += "        " + command.name + ") options=\"" + words + " --help\" ;;\n";
    }
    // The order of the script's tests matters. The first word is a command, and after help comes a
    // command name. Then the previous word is checked, so that the value of --jobs or --sample is
    // not completed with options or files. The cases that return answer by themselves; for the
    // rest, a word starting with a dash gets the options and any other gets file names.
    return "# bash completion for crambler\n"
           "_crambler()\n{\n"
           "    local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD-1]} options=\"\"\n"
           "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
           "        COMPREPLY=($(compgen -W \"" + commands + " help --help --version\" -- \"$current\"))\n"
           "        return\n    fi\n"
           "    if [ \"${COMP_WORDS[1]}\" = help ]; then\n"
           "        COMPREPLY=($(compgen -W \"" + commands + "\" -- \"$current\"))\n"
           "        return\n    fi\n"
           "    case \"$previous\" in\n"
           "        --files-from) COMPREPLY=($(compgen -f -- \"$current\")); return ;;\n"
           "        -j|--jobs|--sample|--exclude) return ;;\n"
           "    esac\n"
           "    case \"${COMP_WORDS[1]}\" in\n" + cases +
           "        config) COMPREPLY=($(compgen -W \"active visible runAtLogin checkUpdates ignoreSystemLoad on off\" -- \"$current\")); return ;;\n"
           "        exclude) COMPREPLY=($(compgen -W \"add remove list --ext\" -- \"$current\") $(compgen -f -- \"$current\")); return ;;\n"
           "        folders) COMPREPLY=($(compgen -W \"add remove list --no-view --keep-compressed --paths\" -- \"$current\") $(compgen -d -- \"$current\")); return ;;\n"
           "        mount|unmount) COMPREPLY=($(compgen -d -- \"$current\")); return ;;\n"
           "    esac\n"
           "    if [[ \"$current\" == -* && -n \"$options\" ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$current\"))\n"
           "    else\n"
           "        COMPREPLY=($(compgen -f -- \"$current\"))\n"
           "    fi\n"
           "}\n"
           "complete -o filenames -F _crambler crambler\n";
}
