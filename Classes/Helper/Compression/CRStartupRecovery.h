#pragma once

class CRFileInProcessWatchdog;

// The start-up repair of a file whose swap the previous run left unfinished:
// asks the engine to return the file named by the watchdog to a good state,
// logs the outcome and empties the watchdog, so each record is tried once.
// Runs on the main thread before any compression starts.
class CRStartupRecovery {
public:
    // Answers false only when a named file could not be recovered.
    static bool checkIntegrityOfPreviousRun(CRFileInProcessWatchdog& watchdog);
    static bool checkIntegrityOfPreviousRun();
};
