#include "HelpText.h"

#include <map>
#include <sstream>

#include "CommandRegistry.h"
#include "FileToolOptions.h"

namespace {

struct Section {
    std::string title;
    std::string body;  // paragraphs separated by blank lines; "  " starts an indented line
};

// What each command does, beyond its one-line summary.
const std::map<std::string, std::string>& descriptions()
{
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
         "several names counts once in the totals."},
        {"cat",
         "Writes the files' contents to standard output one after another, uncompressing compressed files; of a "
         "file changed outside the view, what was written. A stripped copy is written as the image it holds, as "
         "the view shows it; `crambler expand` turns it back into its contents. "
         "\"-\" copies standard input; \"./-\" names a file called \"-\"."},
        {"config",
         "Without arguments, lists the shared settings; with a KEY, prints it; with KEY on|off, sets it in "
         "\"defaults.plist\" and tells the helper."},
        {"exclude",
         "Adds, removes or lists your excluded folders, or with --ext your excluded file extensions. The helper "
         "and the file tools never compress what they exclude."},
        {"folders",
         "Tells the helper to watch folders, or to stop watching them. Each path must be a folder.\n\n"
         "While the helper watches a folder, it mounts the folder's view over it (see `crambler mount`), so that "
         "every program reads and writes its files as if nothing were compressed; removing the folder takes the "
         "view off. --no-view keeps a folder without a view: its files are only stored compressed, and read "
         "through `crambler cat`. The choice is kept in \"defaults.plist\" (\"foldersWithoutView\"); adding the "
         "folder again without --no-view gives it a view."},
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
        {"messages", "Prints every message between the programs as it arrives, until interrupted."},
        {"quit", "Asks the helper to finish the file in progress and quit."},
        {"check-updates", "Asks the helper to look for a newer version now."},
    };
    return texts;
}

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

const char* kExitCodes =
    "0  every file was done or skipped\n"
    "1  at least one file failed, or the operation failed\n"
    "2  the command line was wrong; nothing was done";
const char* kNotHeardCode =
    "\n3  the settings were saved, but the helper did not hear of the change (it is not running, or there is no "
    "session bus); it reads them when it next starts";

bool isFileTool(const Command& command) { return command.fileOptions != 0 || command.name == "cat"; }
bool talksToHelper(const std::string& name)
{
    return name == "config" || name == "exclude" || name == "folders" || name == "quit" || name == "check-updates";
}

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
    std::istringstream words(text);
    std::string out(indent, ' '), word;
    size_t column = indent;
    bool first = true;
    while (words >> word) {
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

std::vector<Section> sectionsOf(const Command& command)
{
    std::vector<Section> sections;
    auto description = descriptions().find(command.name);
    sections.push_back({"", description != descriptions().end() ? description->second : command.summary});
    if (command.fileOptions != 0) {
        std::string options;
        for (const auto& info : FileToolOptions::table()) {
            if (command.fileOptions & info.option) {
                options += "  " + optionName(info) + "\n" + info.help + "\n";
            }
        }
        sections.push_back({"Options", options});
    }
    if (command.name == "compress" || command.name == "estimate") {
        sections.push_back({"What is skipped", kSkipRules});
    }
    if (talksToHelper(command.name)) {
        sections.push_back({"When the helper is not running",
                            "The change is saved first; the command then says whether the helper heard of it. "
                            "Without a session bus, or with no helper listening, it exits with status 3."});
    }
    sections.push_back(
        {"Exit status", std::string(kExitCodes) + (talksToHelper(command.name) ? kNotHeardCode : "")});
    return sections;
}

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
        bool afterOption = false;
        while (std::getline(lines, line)) {
            if (line.empty()) {
                out += "\n";
            } else if (line.rfind("  ", 0) == 0) {
                out += line + "\n";
                afterOption = true;
            } else if (section.title == "Exit status") {
                out += wrapped(line, 2);
            } else {
                out += wrapped(line, afterOption ? 6 : section.title.empty() ? 0 : 2);
            }
        }
    }
    return out;
}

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
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
        out = "\\&" + out;
    }
    return out;
}

}  // namespace

std::string HelpText::overview()
{
    std::string out = "usage: crambler COMMAND [ARGUMENTS]\n\nFile tools:\n";
    auto list = [&](bool files) {
        for (const auto& command : CommandRegistry::all()) {
            if (isFileTool(command) == files) {
                std::string line = wrapped(command.summary, 16);
                line.replace(0, 2 + command.name.size(), "  " + command.name);
                out += line;
            }
        }
    };
    list(true);
    out += "\nSettings and the helper:\n";
    list(false);
    out += "\n" + wrapped("`crambler help COMMAND` (or `crambler COMMAND --help`) explains a command, its options, "
                          "what it skips and its exit status; `man crambler` has them all.",
                          0);
    return out;
}

std::string HelpText::forCommand(const Command& command)
{
    return "usage: crambler " + command.usage + "\n" + command.summary + "\n" + plainText(sectionsOf(command));
}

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
            if (section.title == "Exit status") {
                continue;  // one section for all, below
            }
            if (!section.title.empty()) {
                out += ".PP\n.B " + roffEscaped(section.title) + "\n";
            }
            std::istringstream lines(section.body);
            std::string line;
            while (std::getline(lines, line)) {
                if (line.empty()) {
                    continue;
                }
                if (line.rfind("  ", 0) == 0) {
                    out += ".TP\n.B " + roffEscaped(line.substr(2)) + "\n";
                } else {
                    out += (section.title == "Options" ? "" : ".PP\n") + roffEscaped(line) + "\n";
                }
            }
        }
    }
    out += ".SH EXIT STATUS\n";
    std::istringstream codes(std::string(kExitCodes) + kNotHeardCode);
    std::string line;
    while (std::getline(codes, line)) {
        out += ".TP\n.B " + line.substr(0, 1) + "\n" + roffEscaped(line.substr(3)) + "\n";
    }
    out += ".SH FILES\n.TP\n.I ~/.local/share/Crambler\nthe helper's folder: history, settings, exclusion lists\n"
           ".TP\n.I ~/.local/state/crambler/crambler.log\nthe log of the file tools when no system log listens "
           "($XDG_STATE_HOME when set)\n";
    return out;
}

std::string HelpText::bashCompletion()
{
    std::string commands, cases;
    for (const auto& command : CommandRegistry::all()) {
        commands += (commands.empty() ? "" : " ") + command.name;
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
        cases += "        " + command.name + ") options=\"" + words + " --help\" ;;\n";
    }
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
           "        config) COMPREPLY=($(compgen -W \"active visible runAtLogin checkUpdates on off\" -- \"$current\")); return ;;\n"
           "        exclude) COMPREPLY=($(compgen -W \"add remove list --ext\" -- \"$current\") $(compgen -f -- \"$current\")); return ;;\n"
           "        folders) COMPREPLY=($(compgen -W \"add remove list --no-view\" -- \"$current\") $(compgen -d -- \"$current\")); return ;;\n"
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
