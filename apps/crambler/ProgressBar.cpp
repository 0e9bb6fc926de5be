#include "ProgressBar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "SizeText.h"
#include "TerminalText.h"
#include "Utf8Text.h"

ProgressBar::ProgressBar(uint64_t totalFiles, uint64_t totalBytes, bool wanted)
    : enabled_(wanted && ::isatty(STDERR_FILENO) == 1), totalFiles_(totalFiles), totalBytes_(totalBytes)
{
}

void ProgressBar::start(const std::string& path)
{
    current_ = TerminalText::escaped(path);
    draw(false);
}

void ProgressBar::finish(uint64_t bytes)
{
    ++doneFiles_;
    doneBytes_ += bytes;
    draw(doneFiles_ == totalFiles_);
}

void ProgressBar::clear()
{
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }
}

void ProgressBar::draw(bool force)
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
    const double fraction = totalBytes_ > 0 ? double(doneBytes_) / double(totalBytes_)
                            : totalFiles_ > 0 ? double(doneFiles_) / double(totalFiles_)
                                              : 1.0;
    constexpr int kWidth = 24;
    const int filled = int(fraction * kWidth + 0.5);
    std::string line = "[" + std::string(size_t(filled), '#') + std::string(size_t(kWidth - filled), ' ') + "]";
    char counts[128];
    std::snprintf(counts, sizeof counts, " %3d%%  %llu/%llu files  %s/%s  ", int(fraction * 100 + 0.5),
                  (unsigned long long)doneFiles_, (unsigned long long)totalFiles_,
                  SizeText::human(doneBytes_).c_str(), SizeText::human(totalBytes_).c_str());
    line += counts;
    // The tail of the current path, as much as the terminal has room for.
    const size_t room = size_t(columns - 1) > line.size() ? size_t(columns - 1) - line.size() : 0;
    if (room > 3 && doneFiles_ < totalFiles_) {
        line += current_.size() <= room ? current_ : "..." + Utf8Text::tail(current_, room - 3);
    }
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    shown_ = true;
}
