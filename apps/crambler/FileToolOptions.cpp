/*
 * Turns the arguments of a file tool into a FileToolOptions, or into a message on stderr and no
 * result. parse looks each option up in table(), limited to the bits the command accepts, finds
 * its value and hands both to apply, which stores it or passes it to a number parser. Checks that
 * involve two options wait until the loop has seen all arguments, and only then is a --files-from
 * list read and added to the paths. workerCount is asked later, when the work starts, and settles
 * how many workers a jobs value of 0 means.
 */
#include "FileToolOptions.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "TerminalText.h"

namespace {

// Returns false whatever the message, so that a value parser can report and fail in one return
// statement. The message is escaped because it often quotes what the user typed, control
// characters included.
bool failWith(const std::string& command, const std::string& message)
{
    std::fprintf(stderr, "crambler %s: %s (see `crambler help %s`)\n", command.c_str(),
                 TerminalText::escaped(message).c_str(), command.c_str());
    return false;
}

// Takes a whole decimal number: "4x" is refused because strtol stops at the x. 0 is refused too,
// since in FileToolOptions a jobs of 0 means that none was given.
bool parseJobs(const std::string& command, const std::string& value, unsigned& jobs)
{
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would make a
    // good number look bad.
    errno = 0;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || number < 1 || number > 1024) {
        return failWith(command, "-j takes a number of workers from 1 to 1024, not '" + value + "'");
    }
    jobs = unsigned(number);
    return true;
}

// Accepts "25" and "25%" alike: strtod stops at the sign, and what is left may be nothing or
// exactly one "%".
bool parseSample(const std::string& command, const std::string& value, double& percent)
{
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    // The range is written as a negated test so that "nan" is refused: each comparison with NaN is
    // false, and number <= 0 || number > 100 would let it through.
    if (value.empty() || (*end != '\0' && std::strcmp(end, "%") != 0) || !(number > 0 && number <= 100)) {
        return failWith(command, "--sample takes a percentage above 0 and up to 100, not '" + value + "'");
    }
    percent = number;
    return true;
}

// Stores an option's value; false after a message when it is bad.
bool apply(const std::string& command, FileToolOption option, const std::string& value, FileToolOptions& options)
{
    // Giving an option again is no error: a flag stays set, a single value is replaced by the
    // later one, and exclude patterns add up.
    switch (option) {
    case kOptionRecursive: options.recursive = true; break;
    case kOptionJson: options.json = true; break;
    // Quiet and verbose clear each other, so the later one wins and parse never returns both set:
    // "-qv" is verbose, "-vq" is quiet.
    case kOptionQuiet: options.quiet = true; options.verbose = false; break;
    case kOptionVerbose: options.verbose = true; options.quiet = false; break;
    case kOptionOneFileSystem: options.oneFileSystem = true; break;
    case kOptionNoExclusions: options.noExclusions = true; break;
    case kOptionNull: options.nullSeparated = true; break;
    case kOptionDryRun: options.dryRun = true; break;
    case kOptionBytes: options.bytes = true; break;
    case kOptionSummary: options.summaryOnly = true; break;
    case kOptionJobs: return parseJobs(command, value, options.jobs);
    case kOptionSample: return parseSample(command, value, options.samplePercent);
    case kOptionExclude:
        if (value.empty()) {
            return failWith(command, "--exclude takes a pattern");
        }
        options.excludePatterns.push_back(value);
        break;
    case kOptionFilesFrom: options.filesFrom = value; break;
    }
    return true;
}

}  // namespace

const std::vector<FileToolOptionInfo>& FileToolOptions::table()
{
    // Built once, on the first call, and kept until the program ends, so parse may hold pointers
    // to its rows. A new option needs its bit in FileToolOption, a row here and a case in apply;
    // without the case it would be accepted and do nothing.
    static const std::vector<FileToolOptionInfo> options = {
        {kOptionRecursive, 'r', "recursive", nullptr, "go into folders and work on every file below them"},
        {kOptionJobs, 'j', "jobs", "N",
         "work on N files at once (default: one per processor); output keeps the order of the files"},
        {kOptionQuiet, 'q', "quiet", nullptr, "print only failures and the closing count of files done, skipped and failed (no tables)"},
        {kOptionVerbose, 'v', "verbose", nullptr,
         "also list every skipped file with its reason (by default files skipped inside folders are only "
         "counted by reason)"},
        {kOptionJson, 0, "json", nullptr, "write one JSON document on standard output, for scripts"},
        {kOptionSummary, 's', "summary", nullptr,
         "print only the totals by state, not a line per file (with --json: only the totals object)"},
        {kOptionBytes, 'b', "bytes", nullptr, "show sizes in bytes instead of KiB, MiB, GiB"},
        {kOptionOneFileSystem, 'x', "one-file-system", nullptr,
         "do not go into folders on other file systems than the folder named"},
        {kOptionExclude, 0, "exclude", "PATTERN",
         "skip files and folders whose name matches the shell pattern (a pattern with a / is matched against "
         "the whole path); may be given more than once"},
        {kOptionNoExclusions, 0, "no-exclusions", nullptr,
         "ignore the built-in exclusion rules and your own excluded folders and extensions"},
        {kOptionFilesFrom, 0, "files-from", "FILE",
         "also work on the paths listed in FILE, one a line (- reads standard input)"},
        {kOptionNull, '0', "null", nullptr, "paths in the --files-from list end with NUL, as find -print0 writes them"},
        {kOptionDryRun, 'n', "dry-run", nullptr,
         "change nothing: estimate what compressing would save, as `crambler estimate` does"},
        {kOptionSample, 0, "sample", "PERCENT",
         "share of each file's blocks to compress for the estimate (default 10; at least one block a file)"},
    };
    return options;
}

std::optional<FileToolOptions> FileToolOptions::parse(const std::string& command,
                                                      const std::vector<std::string>& arguments, uint32_t accepted)
{
    FileToolOptions options;
    const auto& known = table();
    // An option the command does not accept is not found here, just like one that does not exist,
    // so both get the "unknown option" message.
    auto byShort = [&](char name) -> const FileToolOptionInfo* {
        for (const auto& info : known) {
            if (info.shortName == name && (accepted & info.option)) {
                return &info;
            }
        }
        return nullptr;
    };
    // Only the full name matches: "--rec" is not taken for "--recursive".
    auto byLong = [&](const std::string& name) -> const FileToolOptionInfo* {
        for (const auto& info : known) {
            if (name == info.longName && (accepted & info.option)) {
                return &info;
            }
        }
        return nullptr;
    };

    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // A lone "-" and an empty argument are too short to be options and count as paths, as does
        // everything after "--".
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            options.paths.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument[1] == '-') {
            // The first "=" ends the name, so a value may hold more of them: "--exclude=a=b" gives
            // the pattern "a=b". For "--jobs=4" the sign is at index 6, and the 6 - 2 = 4
            // characters from index 2 are "jobs".
            const size_t equals = argument.find('=');
            const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const FileToolOptionInfo* info = byLong(name);
            if (!info) {
                failWith(command, "unknown option '" + argument + "'");
                return std::nullopt;
            }
            std::string value;
            if (info->argument) {
                if (equals != std::string::npos) {
                    value = argument.substr(equals + 1);
                } else if (i + 1 < arguments.size()) {
                    // The next argument is the value whatever it looks like, even with a leading
                    // dash. Advancing i keeps the loop from reading it again as an option or a
                    // path.
                    value = arguments[++i];
                } else {
                    failWith(command, "--" + name + " needs " + info->argument);
                    return std::nullopt;
                }
            } else if (equals != std::string::npos) {
                failWith(command, "--" + name + " takes no value");
                return std::nullopt;
            }
            if (!apply(command, info->option, value, options)) {
                return std::nullopt;
            }
            continue;
        }
        // A cluster of short options; one that takes a value takes the rest
        // of the cluster, or the next argument.
        for (size_t k = 1; k < argument.size(); ++k) {
            const FileToolOptionInfo* info = byShort(argument[k]);
            if (!info) {
                failWith(command, "unknown option '-" + std::string(1, argument[k]) + "'" +
                                      (argument.size() > 2 ? " in '" + argument + "'" : std::string()));
                return std::nullopt;
            }
            std::string value;
            if (info->argument) {
                if (k + 1 < argument.size()) {
                    value = argument.substr(k + 1);
                } else if (i + 1 < arguments.size()) {
                    value = arguments[++i];
                } else {
                    failWith(command, std::string("-") + info->shortName + " needs " + info->argument);
                    return std::nullopt;
                }
                // The rest of the cluster was the value, so the loop must end here: in "-vj8" the
                // j takes "8", which would otherwise be looked up as an option.
                k = argument.size();
            }
            if (!apply(command, info->option, value, options)) {
                return std::nullopt;
            }
        }
    }
    // Checked after the loop, so -0 may stand before or after --files-from.
    if (options.nullSeparated && options.filesFrom.empty()) {
        failWith(command, "-0 goes with --files-from");
        return std::nullopt;
    }
    if (!options.filesFrom.empty()) {
        auto listed = readPathList(options.filesFrom, options.nullSeparated);
        if (!listed) {
            std::fprintf(stderr, "crambler %s: cannot read the list %s: %s\n", command.c_str(),
                         TerminalText::escaped(options.filesFrom).c_str(), std::strerror(errno));
            return std::nullopt;
        }
        options.paths.insert(options.paths.end(), listed->begin(), listed->end());
    }
    // An empty list is not an error: with --files-from given, the command goes on with no files at
    // all.
    if (options.paths.empty() && options.filesFrom.empty()) {
        failWith(command, "no path given");
        return std::nullopt;
    }
    return options;
}

// The result is at least 1, whichever way it is found.
unsigned FileToolOptions::workerCount() const
{
    if (jobs > 0) {
        return jobs;
    }
    cpu_set_t set;
    // The affinity mask counts only the processors this process is allowed, which can be fewer
    // than the machine has. The call fails where the kernel's mask is larger than cpu_set_t; the
    // count from the standard library then stands in, and that may be 0 when unknown.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return unsigned(CPU_COUNT(&set));
    }
    const unsigned processors = std::thread::hardware_concurrency();
    return processors > 0 ? processors : 1;
}

// Reads the whole input into memory before splitting it, so a list coming through a pipe is
// complete before any work starts.
std::optional<std::vector<std::string>> readPathList(const std::string& file, bool nullSeparated)
{
    const bool standardInput = file == "-";
    const int fd = standardInput ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data came; it is simply tried again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // close may overwrite errno, which the caller prints as the reason.
            const int error = errno;
            if (!standardInput) {
                ::close(fd);
            }
            errno = error;
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, size_t(got));
    }
    if (!standardInput) {
        ::close(fd);
    }
    std::vector<std::string> paths;
    const char separator = nullSeparated ? '\0' : '\n';
    size_t start = 0;
    // The last entry needs no separator after it. "a\n\nb" gives "a" from 0 to 1, an empty entry
    // at 2 that is dropped, and "b" from 3 to the end at 4; start then becomes 5 and the loop
    // ends.
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            paths.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return paths;
}
