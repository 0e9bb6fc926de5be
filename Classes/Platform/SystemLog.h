#pragma once

#include <functional>
#include <string>

// Stands in for the platform's plain log call: one line, no levels. Lines go
// to the standard error stream unless a program sends them elsewhere (the
// helper runs as a user service, whose stderr is the journal; a command-line
// tool keeps its terminal for its own output). Tests may capture the lines.
// Every line is also this thread's last failure (LastFailure).
void CRLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

class SystemLog {
public:
    using Sink = std::function<void(const std::string& line)>;
    using Namer = std::function<std::string(const std::string& line)>;
    // Rewrites every line before it goes anywhere: a program that reaches
    // files through its own descriptors names them as users know them.
    static void setNamer(Namer namer);
    // Replaces the destination of every line; an empty sink restores stderr.
    static void setSinkForTesting(Sink sink);

    // Lines go to the system log (syslog, which the journal reads) under
    // this name when a system log listens, else appended to fallbackFile,
    // made (with its folders) when the first line comes. Answers where they
    // go: "system log" or the file's path; empty when there is neither, and
    // the lines are then dropped rather than printed.
    static std::string sendToSystemLog(const std::string& identity, const std::string& fallbackFile);
};
