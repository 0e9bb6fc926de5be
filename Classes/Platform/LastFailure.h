#pragma once

#include <string>

// What last went wrong on this thread, for a caller that got only "false"
// back and wants to tell a person why. Filled by every CRLog line and by
// code that knows the system's error at the point of failure; each thread
// keeps its own, so parallel workers never see each other's.
//
// A caller clears it before an operation and reads it after a failure.
class LastFailure {
public:
    static void clear();
    // An errno value and what was being done ("rename ... to ...").
    static void note(int error, const std::string& what);
    // A log line; an "errno: N" or "error: N" in it counts as its error.
    static void noteLogLine(const std::string& line);

    // The last error noted (0: none) and the text that came with it.
    static int error();
    static std::string what();
    // The last log line of this thread since clear(), or empty.
    static std::string lastLogLine();

    // The errno value an engine log line states, or 0.
    static int errorInLogLine(const std::string& line);
};
