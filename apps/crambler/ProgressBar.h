#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// A one-line progress bar on the standard error stream, drawn only when that
// stream is a terminal, at most ten times a second.
class ProgressBar {
public:
    // wanted: false for output a script reads, where a terminal on stderr
    // (often the same one as stdout) would get the bar between its lines.
    ProgressBar(uint64_t totalFiles, uint64_t totalBytes, bool wanted = true);
    ~ProgressBar() { clear(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    bool enabled() const { return enabled_; }
    // Before starting on a file, and after finishing it.
    void start(const std::string& path);
    void finish(uint64_t bytes);
    // Removes the bar so that a line can be printed; the next update draws it
    // again.
    void clear();

private:
    void draw(bool force);

    bool enabled_ = false;
    bool shown_ = false;
    uint64_t totalFiles_;
    uint64_t totalBytes_;
    uint64_t doneFiles_ = 0;
    uint64_t doneBytes_ = 0;
    std::string current_;
    std::chrono::steady_clock::time_point lastDraw_ {};
};
