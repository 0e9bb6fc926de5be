/*
 * Keeps one record per thread, which note() and noteLogLine() fill and the getters copy out. A log
 * line reaches the error fields only when errorInLogLine() finds a number in it, so a plain line
 * leaves an earlier error standing.
 */
#include "LastFailure.h"

#include <cctype>
#include <cstdlib>

namespace {

struct Record {
    int error = 0;
    std::string what;
    std::string logLine;
};

thread_local Record t_record;

}  // namespace

void LastFailure::clear() { t_record = Record{}; }

void LastFailure::note(int error, const std::string& what)
{
    t_record.error = error;
    t_record.what = what;
}

void LastFailure::noteLogLine(const std::string& line)
{
    t_record.logLine = line;
    if (const int error = errorInLogLine(line); error != 0) {
        t_record.error = error;
        t_record.what = line;
    }
}

int LastFailure::error() { return t_record.error; }
std::string LastFailure::what() { return t_record.what; }
std::string LastFailure::lastLogLine() { return t_record.logLine; }

int LastFailure::errorInLogLine(const std::string& line)
{
    for (const char* key : {"errno: ", "error: "}) {
        const size_t at = line.find(key);
        if (at == std::string::npos) {
            continue;
        }
        const char* digits = line.c_str() + at + std::char_traits<char>::length(key);
        if (std::isdigit(static_cast<unsigned char>(*digits))) {
            const long value = std::strtol(digits, nullptr, 10);
            // Zero and values from 4096 up are not taken as errors: "errno: 5000" goes on to the
            // second key, while "error: 13" gives 13.
            if (value > 0 && value < 4096) {
                return int(value);
            }
        }
    }
    return 0;
}
