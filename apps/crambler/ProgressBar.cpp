/*
 * Formats one status line as text and redraws it in place on standard error. update() passes its
 * throttle, measures the terminal and hands the figures to line(), which builds the text and
 * writes nothing itself; clear() erases what update() drew. The two share shown_, which tells
 * whether a bar is on screen, so clear() without a bar writes nothing and the first update() after
 * a clear() is drawn at once.
 */
#include "ProgressBar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "SizeText.h"
#include "TerminalText.h"
#include "Utf8Text.h"

ProgressBar::ProgressBar(uint64_t totalFiles, uint64_t totalBytes, bool wanted)
    : enabled_(wanted && ::isatty(STDERR_FILENO) == 1), totalFiles_(totalFiles), totalBytes_(totalBytes)
{
}

void ProgressBar::clear()
{
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }
}

std::string ProgressBar::line(uint64_t doneFiles, uint64_t totalFiles, uint64_t doneBytes, uint64_t totalBytes,
                              const std::string& current, int columns)
{
    // Bytes counted beyond the expected total would otherwise print more than 100%.
    doneBytes = std::min(doneBytes, totalBytes);
    const double fraction = totalBytes > 0   ? double(doneBytes) / double(totalBytes)
                            : totalFiles > 0 ? double(doneFiles) / double(totalFiles)
                                             : 1.0;
    constexpr int kWidth = 10;
    // Rounded to the nearest cell, while the percentage below is cut down: 0.96 fills all ten
    // cells (9.6 + 0.5 = 10.1) and prints 96%.
    const int filled = std::clamp(int(fraction * kWidth + 0.5), 0, kWidth);
    std::string text = "[" + std::string(size_t(filled), '#') + std::string(size_t(kWidth - filled), '.') + "]";
    char counts[128];
    std::snprintf(counts, sizeof counts, " %3d%% %llu/%llu files %s/%s ", int(fraction * 100), (unsigned long long)doneFiles,
                  (unsigned long long)totalFiles, SizeText::human(doneBytes).c_str(),
                  SizeText::human(totalBytes).c_str());
    text += counts;
    // The end of the file's name matters most: as much of the path as fits.
    const std::string name = TerminalText::escaped(current);
    // One column stays free, since a line that wraps could not be redrawn with a carriage return.
    const size_t room = size_t(columns - 1) > text.size() ? size_t(columns - 1) - text.size() : 0;
    if (room > 3 && !current.empty() && doneFiles < totalFiles) {
        text += name.size() <= room ? name : "..." + Utf8Text::tail(name, room - 3);
    }
    return text;
}

void ProgressBar::update(uint64_t doneFiles, uint64_t doneBytes, const std::string& current, bool force)
{
    if (!enabled_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!force && shown_ && now - lastDraw_ < std::chrono::milliseconds(100)) {
        return;
    }
    lastDraw_ = now;
    std::fflush(stdout);  // lines already printed go above the bar
    winsize size {};
    const int columns = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 20 ? size.ws_col : 80;
    // The erase comes after the text, to remove the end of a longer line drawn before.
    std::fprintf(stderr, "\r%s\033[K", line(doneFiles, totalFiles_, doneBytes, totalBytes_, current, columns).c_str());
    std::fflush(stderr);
    shown_ = true;
}
