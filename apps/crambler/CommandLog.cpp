// `crambler log [-n LINES] [-f]`: what the helper logged, from the log it
// keeps: its own file, or the journal where the user manager runs it.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "CommandRegistry.h"
#include "HelperConnection.h"
#include "SystemLog.h"
#include "TerminalText.h"

namespace {

constexpr size_t kDefaultLines = 50;

const char* kUsage = "usage: crambler log [-n LINES] [-f]\n";

// The last count lines of the file, after those of the older one when the
// file alone has fewer.
std::deque<std::string> lastLines(const std::string& file, size_t count)
{
    std::deque<std::string> lines;
    for (const std::string& path : {file + ".1", file}) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
            if (lines.size() > count) {
                lines.pop_front();
            }
        }
    }
    return lines;
}

void print(const std::string& line) { std::printf("%s\n", TerminalText::escaped(line).c_str()); }

// Prints what is added to the file until interrupted, from offset on; a file
// begun anew (rotated) is read from its start.
[[noreturn]] void follow(const std::string& file, std::streamoff offset)
{
    struct stat known {};
    ::stat(file.c_str(), &known);
    std::string partial;
    for (;;) {
        struct stat now {};
        if (::stat(file.c_str(), &now) == 0) {
            if (now.st_ino != known.st_ino || now.st_dev != known.st_dev || now.st_size < offset) {
                known = now;
                offset = 0;
                partial.clear();
            }
            if (now.st_size > offset) {
                std::ifstream in(file, std::ios::binary);
                in.seekg(offset);
                std::string added(size_t(now.st_size - offset), '\0');
                in.read(added.data(), std::streamsize(added.size()));
                added.resize(size_t(in.gcount()));
                offset += std::streamoff(added.size());
                partial += added;
                for (size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
                    print(partial.substr(0, end));
                    partial.erase(0, end + 1);
                }
                std::fflush(stdout);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

// The journal's lines of the helper's service, through journalctl.
int showJournal(size_t count, bool following)
{
    const std::string lines = std::to_string(count);
    std::vector<const char*> argv = {"journalctl", "--user", "--unit", "crambler-helper.service", "--no-pager",
                                     "--lines", lines.c_str()};
    if (following) {
        argv.push_back("--follow");
    }
    argv.push_back(nullptr);
    std::fflush(stdout);
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    std::fprintf(stderr, "crambler: the helper logs to the journal, and journalctl could not be run\n");
    return kExitFailure;
}

int runLog(const std::vector<std::string>& arguments)
{
    size_t count = kDefaultLines;
    bool following = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "-f" || arguments[i] == "--follow") {
            following = true;
        } else if ((arguments[i] == "-n" || arguments[i] == "--lines") && i + 1 < arguments.size()) {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(arguments[++i].c_str(), &end, 10);
            if (arguments[i].empty() || *end != '\0' || arguments[i][0] == '-') {
                std::fprintf(stderr, "crambler: -n needs a number of lines\n%s", kUsage);
                return kExitUsage;
            }
            count = size_t(value);
        } else {
            std::fputs(kUsage, stderr);
            return kExitUsage;
        }
    }
    const std::string file = SystemLog::userStateFile("helper.log");
    // A running helper says where it logs; one that is not running left its
    // file, if it kept one.
    if (const auto status = helperStatus(nullptr); status && status->value("log").toString() == "journal") {
        return showJournal(count, following);
    }
    struct stat st {};
    if (file.empty() || ::stat(file.c_str(), &st) != 0) {
        if (::access("/usr/bin/journalctl", X_OK) == 0 || ::access("/bin/journalctl", X_OK) == 0) {
            return showJournal(count, following);
        }
        std::fprintf(stderr, "crambler: the helper has not logged anything yet (%s does not exist)\n",
                     file.empty() ? "its log file" : file.c_str());
        return kExitFailure;
    }
    for (const std::string& line : lastLines(file, count)) {
        print(line);
    }
    std::fflush(stdout);
    if (following) {
        follow(file, std::streamoff(st.st_size));
    }
    return kExitSuccess;
}

const bool registeredLog = CommandRegistry::add(
    {"log", "log [-n LINES] [-f]", "show the helper's last log lines (-f: keep showing new ones)", runLog});

}  // namespace
