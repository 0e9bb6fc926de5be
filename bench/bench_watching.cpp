// Watching benchmark: setting up the event stream's watches over a large
// tree (one watch per folder, each added before the folder is read), against
// a plain recursive walk doing the same directory reads and stat calls in
// the same run; the memory the watches take in the process; a queue overflow
// and the rescan that follows it; and how many deliveries a burst of changes
// becomes. Prints figures and ratios; asserts nothing about time.
//
//   bench_watching [--folders N] [--files N] [--runs N] [--keep]
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FileSystemEventStream.h"

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Bytes of the heap in use: what the stream keeps per watch.
size_t heapInUse() { return mallinfo2().uordblks; }

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return 0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The same reads and stat calls as the stream's walk, without watches.
size_t plainWalk(const std::string& top)
{
    size_t folders = 0;
    struct stat rootStatus {};
    ::lstat(top.c_str(), &rootStatus);
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
        const std::string folder = std::move(pending.back());
        pending.pop_back();
        ++folders;
        const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (descriptor < 0) {
            continue;
        }
        DIR* listing = ::fdopendir(descriptor);
        while (const dirent* entry = ::readdir(listing)) {
            if ((entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) || !std::strcmp(entry->d_name, ".") ||
                !std::strcmp(entry->d_name, "..")) {
                continue;
            }
            struct stat status {};
            if (::fstatat(descriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) &&
                status.st_dev == rootStatus.st_dev) {
                pending.push_back(folder + "/" + entry->d_name);
            }
        }
        ::closedir(listing);
    }
    return folders;
}

// Sets a kernel setting for one scope, when permitted.
struct KernelSetting {
    KernelSetting(std::string path, const std::string& value) : path_(std::move(path))
    {
        std::ifstream(path_) >> old_;
        std::ofstream out(path_);
        out << value << "\n";
        out.flush();
        applied_ = bool(out);
    }
    ~KernelSetting()
    {
        if (applied_) {
            std::ofstream(path_) << old_ << "\n";
        }
    }
    std::string path_, old_;
    bool applied_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    int folders = 10000;
    int files = 100000;
    int runs = 3;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--folders" && i + 1 < argc) {
            folders = std::atoi(argv[++i]);
        } else if (option == "--files" && i + 1 < argc) {
            files = std::atoi(argv[++i]);
        } else if (option == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (option == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: bench_watching [--folders N] [--files N] [--runs N] [--keep]\n");
            return 2;
        }
    }
    const char* base = std::getenv("TMPDIR");
    std::string top = std::string(base && *base ? base : "/tmp") + "/bench-watching.XXXXXX";
    if (!::mkdtemp(top.data())) {
        std::perror("mkdtemp");
        return 1;
    }

    // The tree: 1% of the folders at the top, the rest below them, the
    // files spread evenly.
    auto start = Clock::now();
    const int upper = std::max(1, folders / 100);
    std::vector<std::string> all;
    for (int i = 0; i < upper; ++i) {
        all.push_back(top + "/top" + std::to_string(i));
    }
    for (int i = upper; i < folders - 1; ++i) {
        all.push_back(all[size_t(i % upper)] + "/sub" + std::to_string(i));
    }
    for (const std::string& folder : all) {
        ::mkdir(folder.c_str(), 0755);
    }
    for (int i = 0; i < files; ++i) {
        const std::string path = all[size_t(i) % all.size()] + "/file" + std::to_string(i) + ".txt";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::write(fd, "some text\n", 10);
            ::close(fd);
        }
    }
    std::printf("tree: %zu folders, %d files under %s (made in %.1f s)\n", all.size() + 1, files, top.c_str(),
                secondsSince(start));
    std::printf("watch limit (fs.inotify.max_user_watches): ");
    std::fflush(stdout);
    std::system("cat /proc/sys/fs/inotify/max_user_watches");

    FileSystemEventIds ids;
    ids.useMarkFile({}, 1);
    std::vector<double> walkTimes, watchTimes;
    size_t watchBytes = 0;
    long peakKiB = 0;
    size_t watches = 0;
    for (int run = 0; run < runs; ++run) {
        start = Clock::now();
        const size_t walked = plainWalk(top);
        walkTimes.push_back(secondsSince(start));
        (void)walked;

        const size_t before = heapInUse();
        start = Clock::now();
        {
            FileSystemEventStream stream({top}, FileSystemEventStream::kDefaultLatency, ids);
            stream.open(1);
            watchTimes.push_back(secondsSince(start));
            watchBytes = heapInUse() - before;
            peakKiB = std::max(peakKiB, residentKiB());
            watches = stream.watchCount();
            if (!stream.notFullyWatchedRoots().empty()) {
                std::printf("the watch limit was reached: not every folder is watched\n");
            }
        }
    }
    const double walk = median(walkTimes), watch = median(watchTimes);
    std::printf("plain walk (baseline):   %8.1f ms\n", walk * 1e3);
    std::printf("watch setup:             %8.1f ms   ratio %.2f x the walk; %zu watches\n", watch * 1e3, watch / walk,
                watches);
    std::printf("heap kept by the stream: %.0f KiB (%.0f bytes per watch; the kernel's own share is not in it); "
                "process resident: %ld KiB\n",
                watchBytes / 1024.0, watches ? double(watchBytes) / double(watches) : 0.0, peakKiB);

    // A queue overflow: a small queue, more changes than it holds, then the
    // rescan that watches again what may have been missed.
    {
        std::unique_ptr<FileSystemEventStream> stream;
        {
            KernelSetting small("/proc/sys/fs/inotify/max_queued_events", "1024");
            stream = std::make_unique<FileSystemEventStream>(std::vector<std::string>{top},
                                                             FileSystemEventStream::kDefaultLatency, ids);
            stream->open(1);
            if (!small.applied_) {
                std::printf("overflow: skipped (cannot lower fs.inotify.max_queued_events here)\n");
                stream.reset();
            }
        }
        if (stream) {
            for (int i = 0; i < 5000; ++i) {
                const std::string path = all[size_t(i) % all.size()] + "/burst" + std::to_string(i);
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                ::close(fd);
            }
            start = Clock::now();
            stream->readEvents(2);
            const double rescan = secondsSince(start);
            const auto events = stream->takeDueEvents(10);
            const bool rescanAsked = std::any_of(events.begin(), events.end(), [&](const FileSystemEvent& event) {
                return event.path == top && (event.flags & FileSystemEventStream::kMustScanSubDirs);
            });
            std::printf("overflow: read and rescan %.1f ms (ratio %.2f x the walk); root rescan asked: %s; %zu "
                        "watches\n",
                        rescan * 1e3, rescan / walk, rescanAsked ? "yes" : "NO", stream->watchCount());
        }
    }

    // A burst of changes: one delivery, one event per folder touched.
    {
        FileSystemEventStream stream({top}, FileSystemEventStream::kDefaultLatency, ids);
        stream.open(1);
        const int touched = std::min<int>(1000, int(all.size()));
        start = Clock::now();
        for (int i = 0; i < files / 10; ++i) {
            const std::string path = all[size_t(i % touched)] + "/file" + std::to_string(i % touched) + ".txt";
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            ::write(fd, "x", 1);
            ::close(fd);
            if (i % 500 == 0) {
                stream.readEvents(2);  // as the main loop would, while the queue fills
            }
        }
        stream.readEvents(2);
        const auto events = stream.takeDueEvents(10);
        std::printf("burst: %d writes in %d folders -> %zu events in one delivery (%.1f ms with reading)\n",
                    files / 10, touched, events.size(), secondsSince(start) * 1e3);
    }

    if (!keep) {
        std::error_code error;
        std::filesystem::remove_all(top, error);
    }
    return 0;
}
