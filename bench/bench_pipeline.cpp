// Pipeline benchmark: the analysis's eligibility walk over a generated tree
// against a plain loop making the same lstat and attribute calls over the
// same tree, measured in the same run; and the memory the compressor's
// waiting list takes for a large number of queued paths. Prints figures and
// ratios; asserts nothing about time.
//
//   bench_pipeline [--files N] [--queued N] [--keep]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CRCompressionEligibility.h"
#include "CRCompressor.h"
#include "CRExclusionRules.h"
#include "CRExclusionsProcessor.h"
#include "CRExtendedAttributesHelper.h"
#include "CRPathWalk.h"
#include "CRSteppedClock.h"
#include "HFSFileLayer.h"

namespace {

using Clock = std::chrono::steady_clock;
// Reads steady_clock directly, so the stepped clock that main installs through CRClock has no
// effect on the timings.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Exits without returning to main, so the removal step at main's end does not run and whatever was
// already created stays on disk.
[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "bench_pipeline: %s\n", message.c_str());
    std::exit(1);
}

// Kilobytes of the process's resident set now and at its peak.
long statusKilobytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The field name is matched at the start of the line and must include its colon, because
        // atol starts reading right after it. For "VmRSS:   5120 kB" it skips the blanks, stops at
        // the unit and gives 5120.
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::strlen(field));
        }
    }
    // Reached when the status file cannot be read or has no such field.
    return -1;
}

// Counts gathered while generating. marked and small can overlap: file 7 carries the marker and is
// 100 bytes long, so it adds to both. Compressed files are never counted in small.
struct Tree {
    std::string root;
    size_t files = 0;
    size_t compressed = 0;
    size_t marked = 0;
    size_t small = 0;
};

// 100 folders of equal share; sizes vary, the contents are holes (only the
// status and the attributes are looked at). One file in ten carries the
// attributes of a compressed file, one in ten the uncompressable marker.
Tree generate(const std::string& root, size_t count)
{
    Tree tree{root};
    HFSFileLayer& files = HFSFileLayer::current();
    const size_t folders = 100;
    const off_t sizes[] = {100, 3000, 5000, 20000, 70000, 300000, 1000000};
    const uint8_t header[16] = {'f', 'p', 'm', 'c', 4};
    for (size_t f = 0; f < folders; ++f) {
        const std::string folder = root + "/folder-" + std::to_string(f);
        if (::mkdir(folder.c_str(), 0755) != 0) {
            fail("cannot create " + folder);
        }
        // Striding by the folder count spreads the files evenly: with 250 files, folders 0 to 49
        // get three and the rest two. All 100 folders are made even for a smaller count, which
        // main's subtraction of 101 relies on. As 100 is a multiple of 10, files in one folder
        // share their last digit, so compressed files fill folders 3, 13, 23 and so on, and marked
        // ones 7, 17, 27.
        for (size_t i = f; i < count; i += folders) {
            const std::string path = folder + "/file-" + std::to_string(i) + (i % 7 == 0 ? ".txt" : ".dat");
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) {
                fail("cannot create " + path);
            }
            // Seven sizes are taken in turn, so file 12 gets sizes[5], 300000 bytes. The .txt
            // ending also follows i % 7, which means that a .txt file is 100 bytes long unless it
            // is made as a compressed one.
            const off_t size = sizes[i % (sizeof sizes / sizeof sizes[0])];
            if (i % 10 == 3) {
                // As a compressed file looks to the layer: empty data, a
                // fork, the header and the flag.
                ::close(fd);
                ::setxattr(path.c_str(), HFSFileLayer::kForkMarkerName, "", 0, 0);
                files.setAttribute(path, CRExtendedAttributesHelper::kDecmpfsAttribute, header, sizeof header);
                files.setFlags(path, HFSFileLayer::kUFCompressed);
                ++tree.compressed;
            } else {
                // Extending an empty file this way writes no data, so the tree costs little disk
                // space whatever sizes the files report.
                if (::ftruncate(fd, size) != 0) {
                    fail("cannot size " + path);
                }
                ::close(fd);
                if (i % 10 == 7) {
                    CRExtendedAttributesHelper::setUncompressableAttributeAt(path);
                    ++tree.marked;
                }
                tree.small += size < 4096 ? 1 : 0;
            }
            ++tree.files;
        }
    }
    return tree;
}

// The plain loop: every entry's lstat, and for a regular file the attribute
// reads an eligibility decision needs (flags, fork, marker, header,
// signature).
size_t plainLoop(const std::string& folder)
{
    size_t regular = 0;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) {
        return 0;
    }
    char value[512];
    while (const dirent* entry = ::readdir(directory)) {
        // Without this skip the recursion would re-enter the same folder and climb into its
        // parent.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        const std::string path = folder + "/" + entry->d_name;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            regular += plainLoop(path);
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            continue;
        }
        ++regular;
        // Results are ignored because the cost of the call is what counts; a missing attribute
        // still takes a system call. The calls go straight to the system rather than through
        // HFSFileLayer, which keeps the baseline free of the project's own overhead.
        for (const char* name : {"user.cramble.flags", "user.cramble.rsrc", "user.com.brisvalenton.cramble.exclude",
                                 "user.com.apple.decmpfs", "user.com.brisvalenton.cramble.signature"}) {
            (void)::lgetxattr(path.c_str(), name, value, sizeof value);
        }
    }
    ::closedir(directory);
    return regular;
}

// examined counts callback calls, folders included; eligible counts just the files the walk
// collected.
struct WalkResult {
    size_t examined = 0;
    size_t eligible = 0;
};

WalkResult eligibilityWalk(const std::string& root, const CRCompressionEligibility& eligibility)
{
    WalkResult result;
    struct stat top {};
    ::lstat(root.c_str(), &top);
    std::vector<std::string> found;
    std::mutex lock;
    CRPathWalk::walkPath(root.c_str(), &found, &lock, [&](const char* path, const struct stat& status) -> uint32_t {
        ++result.examined;
        if (S_ISDIR(status.st_mode)) {
            // Folders on another device than the root are not entered. For the others 0 is
            // returned, so they are not added to the found files.
            return status.st_dev == top.st_dev ? 0 : CRPathWalk::kDoNotEnter;
        }
        // The callback's status is const, so examineFile is handed a modifiable copy.
        struct stat current = status;
        return eligibility.examineFile(path, current) == CRCompressionEligibility::Reason::Eligible
                   ? CRPathWalk::kAddFile
                   : 0;
    });
    result.eligible = found.size();
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    size_t fileCount = 100000;
    size_t queuedCount = 100000;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // An option given last without its value fails this test and ends in the usage message
        // with exit code 2.
        if (option == "--files" && i + 1 < argc) {
            fileCount = std::strtoul(argv[++i], nullptr, 10);
        } else if (option == "--queued" && i + 1 < argc) {
            queuedCount = std::strtoul(argv[++i], nullptr, 10);
        } else if (option == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: bench_pipeline [--files N] [--queued N] [--keep]\n");
            return 2;
        }
    }
    const char* base = std::getenv("TMPDIR");
    std::string root = std::string(base && *base ? base : "/tmp") + "/crambler-bench.XXXXXX";
    // mkdtemp replaces the six X characters in place, so from here on root holds the real folder
    // name.
    if (!::mkdtemp(root.data())) {
        fail("cannot create a folder for the tree");
    }

    // ---- Eligibility walk ----
    auto start = Clock::now();
    const Tree tree = generate(root, fileCount);
    std::printf("tree: %zu files in 100 folders (%zu compressed, %zu marked, %zu under 4096 bytes), made in %.1f s\n",
                tree.files, tree.compressed, tree.marked, tree.small, secondsSince(start));

    // Every file has settled: the clock stands a day after now.
    CRSteppedClock clock(double(std::time(nullptr)) + 86400);
    // CRClock now refers to a local of main, so it has to be reset before main returns.
    CRClock::setCurrent(&clock);
    CRExclusionRules rules;
    CRExclusionsProcessor user(root + "/no-paths.plist", root + "/no-extensions.plist", nullptr);
    // Nothing is ever queued here; this compressor just answers the in-process question for the
    // walk. The services below refer to it, the rules and the user exclusions by pointer or
    // reference, so all three must outlive eligibility.
    CRCompressor compressor(CRCompressor::Services{nullptr, nullptr, nullptr,
                                                   [](const std::string&) { return true; }, nullptr, nullptr});
    CRCompressionEligibility::Services services;
    services.rules = &rules;
    services.user = &user;
    services.isFileInProcess = [&](const std::string& path) { return compressor.isFileInProcess(path); };
    const CRCompressionEligibility eligibility(services);

    plainLoop(root);  // warm the caches for both
    const int rounds = 3;
    double loopSeconds = 0;
    double walkSeconds = 0;
    WalkResult walk;
    size_t looped = 0;
    // Loop and walk alternate within each round, so a slow spell of the machine tends to touch
    // both sums. The counts kept are those of the last round.
    for (int round = 0; round < rounds; ++round) {
        start = Clock::now();
        looped = plainLoop(root);
        loopSeconds += secondsSince(start);
        start = Clock::now();
        walk = eligibilityWalk(root, eligibility);
        walkSeconds += secondsSince(start);
    }
    const double loopRate = double(looped) * rounds / loopSeconds;
    // The walk also counts the root and the 100 folders, so 101 is taken off to compare files with
    // files: 100101 examined gives 100000. Change it together with the folder count in generate.
    const double walkRate = double(walk.examined - 101) * rounds / walkSeconds;
    std::printf("plain lstat+attribute loop: %.0f files/s\n", loopRate);
    std::printf("eligibility walk:           %.0f files/s (%zu eligible)\n", walkRate, walk.eligible);
    // A ratio of 0.50 means the walk takes twice as long per file as the plain loop. The goal is
    // printed and does not affect the exit code.
    std::printf("ratio walk/loop: %.2f (goal >= 0.50)\n", walkRate / loopRate);

    // ---- Queued paths ----
    std::vector<std::string> paths;
    paths.reserve(queuedCount);
    size_t pathBytes = 0;
    for (size_t i = 0; i < queuedCount; ++i) {
        // These names are not in the tree, whose files are called "file-" plus a number; they are
        // just text for the queue to hold.
        paths.push_back(root + "/folder-" + std::to_string(i % 100) + "/queued-file-number-" + std::to_string(i) +
                        ".dat");
        pathBytes += paths.back().size();
    }
    // Taken after the paths are built and before the queue exists, so the memory of paths itself
    // is left out of the difference.
    const long before = statusKilobytes("VmRSS:");
    CRCompressor queue(CRCompressor::Services{nullptr, nullptr, nullptr, [](const std::string&) { return true; },
                                              nullptr, nullptr});
    // Batches keep the temporary copies small beside the list being measured. The last one is cut
    // to what remains: 2500 paths go in as 1000, 1000 and 500.
    for (size_t i = 0; i < paths.size(); i += 1000) {
        queue.addFilesToCompress(std::vector<std::string>(paths.begin() + long(i),
                                                          paths.begin() + long(std::min(paths.size(), i + 1000))));
    }
    const long after = statusKilobytes("VmRSS:");
    std::printf("queued paths: %zu (%.1f MiB of path text)\n", queue.queuedCount(), double(pathBytes) / 1048576.0);
    // The readings are in kilobytes. A growth of 20480 over 100000 paths prints as 20.0 MiB and
    // 210 bytes per path. The peak covers the whole process, earlier phases included.
    std::printf("waiting list: %.1f MiB resident, %.0f bytes per path, %.2f x the path text; peak RSS %.1f MiB\n",
                double(after - before) / 1024.0, double(after - before) * 1024.0 / double(queuedCount),
                double(after - before) * 1024.0 / double(pathBytes), double(statusKilobytes("VmHWM:")) / 1024.0);

    CRClock::setCurrent(nullptr);
    if (!keep) {
        std::error_code ignored;
        // With an error code passed in, a failed removal does not throw and the run still ends
        // with 0.
        std::filesystem::remove_all(root, ignored);
    } else {
        std::printf("tree kept at %s\n", root.c_str());
    }
    return 0;
}
