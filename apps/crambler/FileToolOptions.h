#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The options of the file tools. Each command accepts a subset; the same
// table gives the parser, `--help`, the manual page and the completion.
enum FileToolOption : uint32_t {
    kOptionRecursive = 1u << 0,
    kOptionJson = 1u << 1,
    kOptionJobs = 1u << 2,
    kOptionQuiet = 1u << 3,
    kOptionVerbose = 1u << 4,
    kOptionOneFileSystem = 1u << 5,
    kOptionExclude = 1u << 6,
    kOptionNoExclusions = 1u << 7,
    kOptionFilesFrom = 1u << 8,
    kOptionNull = 1u << 9,
    kOptionDryRun = 1u << 10,
    kOptionBytes = 1u << 11,
    kOptionSample = 1u << 12,
    kOptionSummary = 1u << 13,
};

struct FileToolOptionInfo {
    FileToolOption option;
    char shortName;        // 0: none
    const char* longName;  // without the dashes
    const char* argument;  // nullptr: takes none
    const char* help;
};

struct FileToolOptions {
    bool recursive = false;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    bool oneFileSystem = false;
    bool noExclusions = false;
    bool dryRun = false;
    bool bytes = false;
    bool nullSeparated = false;
    bool summaryOnly = false;
    unsigned jobs = 0;  // 0: one per processor
    double samplePercent = 10;
    std::vector<std::string> excludePatterns;
    std::string filesFrom;
    std::vector<std::string> paths;

    // Every option of the file tools, in the order help lists them.
    static const std::vector<FileToolOptionInfo>& table();

    // Short options combine ("-rv", "-j4"); long ones take "--name=value" or
    // "--name value"; "--" ends the options. Paths from --files-from come
    // after those on the command line. Nothing, after a one-line message
    // with a hint on stderr, for an option the command does not take, a bad
    // value, or no path at all.
    static std::optional<FileToolOptions> parse(const std::string& command, const std::vector<std::string>& arguments,
                                                uint32_t accepted);

    // Workers to use: jobs, or the processors this process may run on.
    unsigned workerCount() const;
};

// Reads NUL- or newline-separated paths from a file ("-": standard input);
// empty entries are dropped. Nothing when the file cannot be read (errno set).
std::optional<std::vector<std::string>> readPathList(const std::string& file, bool nullSeparated);
