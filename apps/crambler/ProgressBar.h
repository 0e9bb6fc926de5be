#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// A one-line progress bar on the standard error stream, drawn only when that
// stream is a terminal, at most ten times a second. Bytes are the bytes
// files occupy on disk, so a large sparse file does not hold the bar still;
// the bar moves within a large file as its bytes are worked through.
class ProgressBar {
public:
    // wanted: false for output a script reads, where a terminal on stderr
    // (often the same one as stdout) would get the bar between its lines.
    ProgressBar(uint64_t totalFiles, uint64_t totalBytes, bool wanted = true);
    ~ProgressBar() { clear(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    bool enabled() const { return enabled_; }
    // Where the run is: files finished, bytes worked through (finished files
    // and the parts of files in progress), and a file in progress.
    void update(uint64_t doneFiles, uint64_t doneBytes, const std::string& current, bool force = false);
    // Removes the bar so that a line can be printed; the next update draws it
    // again.
    void clear();

    // The line drawn for a terminal this many columns wide (for tests of its
    // layout).
    static std::string line(uint64_t doneFiles, uint64_t totalFiles, uint64_t doneBytes, uint64_t totalBytes,
                            const std::string& current, int columns);

private:
    bool enabled_ = false;
    bool shown_ = false;
    uint64_t totalFiles_;
    uint64_t totalBytes_;
    std::chrono::steady_clock::time_point lastDraw_ {};
};
