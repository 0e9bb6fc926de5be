#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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
    // Replaces the destination of every line; an empty sink restores stderr.
    static void setSinkForTesting(Sink sink);

    // Lines go to the system log (syslog, which the journal reads) under
    // this name when a system log listens, else appended to fallbackFile,
    // made (with its folders) when the first line comes. Answers where they
    // go: "system log" or the file's path; empty when there is neither, and
    // the lines are then dropped rather than printed.
    static std::string sendToSystemLog(const std::string& identity, const std::string& fallbackFile);

    // A log of its own that is always kept: lines appended to file (made
    // with its folders, 0600, at once), which is renamed to "<file>.1" (the
    // one older file kept) and begun anew once it passes maxBytes. The
    // standard error stream goes there too, so that what the runtime prints
    // as a process dies (a fatal signal's line, a sanitizer's report) lands
    // beside the program's own lines. False when the file cannot be made.
    static bool sendToRotatedFile(const std::string& identity, const std::string& file, uint64_t maxBytes);
    // Lines go to the standard error stream again (the start's destination).
    static void sendToStandardError();
    // The file lines go to, or empty when they go elsewhere.
    static std::string logFile();
    // Whether the standard error stream is the journal's (systemd names the
    // stream it connects in JOURNAL_STREAM).
    static bool standardErrorIsJournal();
    // "$XDG_STATE_HOME/crambler/<name>", else "~/.local/state/crambler/<name>";
    // empty without either.
    static std::string userStateFile(const std::string& name);

    // Every line goes through it before it is written (an empty one writes
    // lines as they are): a program that reaches files through its own
    // descriptors names them as users know them. It must not log.
    static void setLineRewriter(std::function<std::string(const std::string&)> rewriter);

    // The last line that told of a failure (those that begin with "*" or
    // "="), and when, in seconds since 1970.
    struct Entry {
        std::string line;
        double time = 0;
    };
    static std::optional<Entry> lastFailureLine();

    // Async-signal-safe: text and a line break, in one write, to the
    // standard error stream (the log file where one is kept).
    static void writeFromSignalHandler(const char* text);
};
