#pragma once

#include <functional>
#include <string>

// Stands in for the platform's plain log call: one line, no levels, to the
// standard error stream (the journal, when the helper runs as a user
// service). Tests may capture the lines instead.
void CRLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

class SystemLog {
public:
    using Sink = std::function<void(const std::string& line)>;
    // Replaces the destination of every line; an empty sink restores stderr.
    static void setSinkForTesting(Sink sink);
};
