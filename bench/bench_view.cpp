// View benchmark: cramblefs mounted over a generated folder, each figure
// against a baseline measured in the same run:
//   - sequential reads of compressed files through the view, against zlib's
//     uncompress() of the same blocks read from the real files;
//   - plain files through the view, against direct reads of the real files;
//   - stat of every file of a 20,000-file tree through the view, against the
//     same walk of the real tree;
//   - `git status` in a repository through the view, against the same
//     repository in a folder beside it, not under the view;
//   - untarring a tree into the view, against untarring it beside it;
//   - the view's memory while serving.
// Prints figures and ratios; asserts nothing about time.
//
//   bench_view [--mib N] [--tree-files N] [--repo-files N] [--work DIR] [--cramblefs PROGRAM]
//
// --cramblefs: another build of the view's program, to compare builds on
// the same machine in the same minutes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "BVHFSCompressedFileRepresentation.h"
#include "BVHFSCompressedImageReader.h"
#include "ViewMountState.h"

namespace {

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kLookAgainMs = 1500;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "bench_view: %s\n", message.c_str());
    std::exit(1);
}

// Word-like text that compresses about as well as documentation does.
std::vector<uint8_t> prose(size_t size, uint64_t seed)
{
    static const char* const kWords[] = {"the", "file", "is", "compressed", "in", "place", "and", "read",
                                         "through", "a", "view", "of", "its", "folder", "block", "data",
                                         "when", "every", "program", "writes", "kernel", "cache", "size"};
    std::vector<uint8_t> bytes;
    bytes.reserve(size + 16);
    uint64_t state = seed * 6364136223846793005ull + 1442695040888963407ull;
    size_t column = 0;
    while (bytes.size() < size) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const char* word = kWords[(state >> 33) % (sizeof kWords / sizeof *kWords)];
        bytes.insert(bytes.end(), word, word + std::strlen(word));
        column += std::strlen(word) + 1;
        const bool line = column > 70 || ((state >> 20) & 63) == 0;
        bytes.push_back(line ? '\n' : ' ');
        if (line) {
            column = 0;
        }
        if (((state >> 40) & 7) == 0) {  // numbers break up the repeats
            const std::string number = std::to_string((state >> 10) % 100000) + " ";
            bytes.insert(bytes.end(), number.begin(), number.end());
        }
    }
    bytes.resize(size);
    return bytes;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        fail("cannot write " + path);
    }
}

// Reads a whole file in 1 MiB requests; the bytes read.
uint64_t readWhole(const std::string& path)
{
    static std::vector<char> buffer(1 << 20);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        fail("cannot open " + path + ": " + std::strerror(errno));
    }
    uint64_t total = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) {
        total += uint64_t(n);
    }
    if (n < 0) {
        fail("cannot read " + path + ": " + std::strerror(errno));
    }
    ::close(fd);
    return total;
}

// Drops what the page cache holds of a file, so that its next read comes
// from the disk (through the view: from the view's process). Pages not yet
// written back cannot be dropped, so the file is written out first.
void dropCached(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// lstat of everything under folder, as `find -ls` walks; the entries seen.
uint64_t statTree(const std::string& folder)
{
    uint64_t count = 0;
    std::vector<std::string> pending {folder};
    while (!pending.empty()) {
        const std::string current = pending.back();
        pending.pop_back();
        DIR* entries = ::opendir(current.c_str());
        if (!entries) {
            fail("cannot list " + current);
        }
        while (dirent* entry = ::readdir(entries)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            const std::string path = current + "/" + entry->d_name;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                fail("cannot stat " + path);
            }
            ++count;
            if (S_ISDIR(st.st_mode)) {
                pending.push_back(path);
            }
        }
        ::closedir(entries);
    }
    return count;
}

const char* cramblefsProgram = CRAMBLEFS_PROGRAM;

// Runs a program in folder to its end; the seconds it took.
double runIn(const std::string& folder, const std::vector<std::string>& words)
{
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(folder.c_str()) != 0) {
            ::_exit(126);
        }
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> argv;
        for (const auto& word : words) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const double seconds = secondsSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail(words[0] + " failed in " + folder);
    }
    return seconds;
}

// A source tree as repositories hold them: folders of small text files,
// some larger.
void makeSourceTree(const std::string& root, size_t files)
{
    for (size_t i = 0; i < files; ++i) {
        const std::string sub = root + "/src" + std::to_string(i / 50) + "/m" + std::to_string(i / 10 % 5);
        if (i % 10 == 0) {
            std::filesystem::create_directories(sub);
        }
        writeFile(sub + "/file" + std::to_string(i) + ".c", prose(i % 25 == 0 ? 60000 : 1500 + i % 7 * 700, i + 7));
    }
}

struct View {
    pid_t pid = -1;
    std::string folder;

    explicit View(const std::string& where) : folder(where)
    {
        pid = ::fork();
        if (pid == 0) {
            ::execl(cramblefsProgram, cramblefsProgram, "-f", folder.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 2000 && !ViewMountState::isMountedAt(folder); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!ViewMountState::isMountedAt(folder)) {
            fail("cramblefs did not mount over " + folder);
        }
    }
    ~View()
    {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // Peak and current resident memory of the process serving the view
    // (the keeper's child), in MiB.
    std::pair<double, double> memory() const
    {
        pid_t server = pid;
        std::ifstream("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children") >> server;
        std::ifstream status("/proc/" + std::to_string(server) + "/status");
        std::string line;
        double peak = 0, now = 0;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) {
                peak = std::atof(line.c_str() + 6) / 1024.0;
            } else if (line.rfind("VmRSS:", 0) == 0) {
                now = std::atof(line.c_str() + 6) / 1024.0;
            }
        }
        return {peak, now};
    }
};

// zlib's uncompress() of every block of the compressed files, read from
// the real files beforehand: the work the view cannot avoid.
double uncompressBaseline(const std::vector<std::string>& realPaths, uint64_t& bytesOut)
{
    std::vector<std::vector<std::vector<uint8_t>>> blocks;
    for (const auto& path : realPaths) {
        const int fd = ::open(path.c_str(), O_RDONLY);
        std::optional<uint64_t> stated;
        BVHFSCompressedImageReader::statedSizeOf(fd, stated);
        BVHFSCompressedImageReader reader;
        if (fd < 0 || reader.open(fd, stated) != 0) {
            fail("not a compressed file: " + path);
        }
        auto& fileBlocks = blocks.emplace_back();
        for (uint32_t k = 0; k < reader.blockCount(); ++k) {
            std::vector<uint8_t> block(reader.blockSize(k));
            if (::pread(fd, block.data(), block.size(), reader.blockPosition(k)) != ssize_t(block.size())) {
                fail("cannot read " + path);
            }
            fileBlocks.push_back(std::move(block));
        }
        ::close(fd);
    }
    std::vector<uint8_t> out(65536);
    bytesOut = 0;
    const auto start = Clock::now();
    for (const auto& fileBlocks : blocks) {
        for (const auto& block : fileBlocks) {
            uLongf length = out.size();
            if (uncompress(out.data(), &length, block.data(), block.size()) != Z_OK) {
                fail("a block did not inflate");
            }
            bytesOut += length;
        }
    }
    return secondsSince(start);
}

void printRatio(const char* what, double viewRate, double baseRate, const char* unit, const char* goal)
{
    std::printf("%-44s view %9.1f %s   baseline %9.1f %s   ratio %.2f   (%s)\n", what, viewRate, unit, baseRate,
                unit, viewRate / baseRate, goal);
}

void printTimes(const char* what, double view, double direct, const char* goal)
{
    std::printf("%-44s view %9.3f s       direct   %9.3f s       times %.2f   (%s)\n", what, view, direct,
                view / direct, goal);
}

}  // namespace

int main(int argc, char** argv)
{
    size_t mib = 96;
    size_t treeFiles = 20000;
    size_t repoFiles = 3000;
    std::string work;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--mib" && i + 1 < argc) {
            mib = size_t(std::atol(argv[++i]));
        } else if (argument == "--tree-files" && i + 1 < argc) {
            treeFiles = size_t(std::atol(argv[++i]));
        } else if (argument == "--work" && i + 1 < argc) {
            work = argv[++i];
        } else if (argument == "--repo-files" && i + 1 < argc) {
            repoFiles = size_t(std::atol(argv[++i]));
        } else if (argument == "--cramblefs" && i + 1 < argc) {
            cramblefsProgram = argv[++i];
        } else {
            fail("usage: bench_view [--mib N] [--tree-files N] [--repo-files N] [--work DIR] [--cramblefs PROGRAM]");
        }
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        fail("no usable /dev/fuse");
    }
    if (work.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/bench-view-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            fail("cannot make a work folder");
        }
        work = pattern;
    }
    const std::string folder = std::filesystem::canonical(work).string() + "/folder";
    std::filesystem::create_directories(folder + "/compressed");
    std::filesystem::create_directories(folder + "/plain");

    // Files of 1-8 MiB, not whole blocks; the same sizes compressed and plain.
    std::vector<std::string> compressedNames, plainNames;
    uint64_t contentBytes = 0;
    for (int i = 0; contentBytes < uint64_t(mib) << 20; ++i) {
        const size_t size = size_t(1 + i % 8) * (1 << 20) + size_t(i) * 977 % 65536;
        const auto bytes = prose(size, uint64_t(i) + 1);
        const std::string name = "f" + std::to_string(i);
        writeFile(folder + "/compressed/" + name, bytes);
        writeFile(folder + "/plain/" + name, bytes);
        CRError error;
        if (!BVHFSCompressedFileRepresentation::compressInPlacePath(folder + "/compressed/" + name, &error)) {
            fail("cannot compress: " + error.description);
        }
        compressedNames.push_back(name);
        plainNames.push_back(name);
        contentBytes += size;
    }
    // The tree: 100 files a folder, every tenth file compressed.
    for (size_t i = 0; i < treeFiles; ++i) {
        const std::string sub = folder + "/tree/d" + std::to_string(i / 100);
        if (i % 100 == 0) {
            std::filesystem::create_directories(sub);
        }
        const std::string path = sub + "/f" + std::to_string(i);
        writeFile(path, prose(i % 10 == 0 ? 20000 : 300, i));
        if (i % 10 == 0) {
            BVHFSCompressedFileRepresentation::compressInPlacePath(path);
        }
    }
    // The same repository under the view and beside it; a tarball of a
    // source tree to unpack into each.
    const std::string beside = std::filesystem::canonical(work).string() + "/beside";
    for (const std::string& where : {folder, beside}) {
        makeSourceTree(where + "/repo", repoFiles);
        runIn(where + "/repo", {"git", "init", "-q"});
        runIn(where + "/repo", {"git", "add", "-A"});
        runIn(where + "/repo", {"git", "-c", "user.name=bench", "-c", "user.email=bench@localhost", "commit", "-q",
                                "-m", "tree"});
    }
    const std::string tarball = std::filesystem::canonical(work).string() + "/tree.tar";
    makeSourceTree(beside + "/packed", repoFiles);
    runIn(beside, {"tar", "-cf", tarball, "packed"});
    std::filesystem::remove_all(beside + "/packed");
    std::printf("corpus: %zu files, %.1f MiB of contents each compressed and plain; tree of %zu files; "
                "repository and tarball of %zu files\n",
                compressedNames.size(), double(contentBytes) / kMiB, treeFiles, repoFiles);

    // Beneath the view through a descriptor opened before it.
    const int realFolder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    const std::string real = "/proc/self/fd/" + std::to_string(realFolder);
    std::vector<std::string> realCompressed;
    for (const auto& name : compressedNames) {
        realCompressed.push_back(real + "/compressed/" + name);
    }

    double bestUncompress = 1e9, bestViewCompressed = 1e9, bestDirect = 1e9, bestViewPlain = 1e9;
    double bestColdDirect = 1e9, bestColdView = 1e9, bestViewAgain = 1e9;
    double bestStatDirect = 1e9, bestStatView = 1e9, bestStatViewWarm = 1e9;
    double bestGitDirect = 1e9, bestGitViewFirst = 1e9, bestGitView = 1e9;
    double bestUntarDirect = 1e9, bestUntarView = 1e9;
    uint64_t inflated = 0, statted = 0;
    double peakMemory = 0, memoryNow = 0;
    for (int round = 0; round < 3; ++round) {
        bestUncompress = std::min(bestUncompress, uncompressBaseline(realCompressed, inflated));
        for (const auto& name : plainNames) {
            readWhole(real + "/plain/" + name);  // warm
        }
        auto start = Clock::now();
        for (const auto& name : plainNames) {
            readWhole(real + "/plain/" + name);
        }
        bestDirect = std::min(bestDirect, secondsSince(start));
        statTree(real + "/tree");
        start = Clock::now();
        statted = statTree(real + "/tree");
        bestStatDirect = std::min(bestStatDirect, secondsSince(start));

        // A fresh view each round, so nothing is in its caches yet.
        View view(folder);
        start = Clock::now();
        uint64_t viewBytes = 0;
        for (const auto& name : compressedNames) {
            viewBytes += readWhole(folder + "/compressed/" + name);
        }
        bestViewCompressed = std::min(bestViewCompressed, secondsSince(start));
        if (viewBytes != contentBytes) {
            fail("the view read " + std::to_string(viewBytes) + " bytes, not " + std::to_string(contentBytes));
        }
        start = Clock::now();
        for (const auto& name : plainNames) {
            readWhole(folder + "/plain/" + name);
        }
        bestViewPlain = std::min(bestViewPlain, secondsSince(start));
        start = Clock::now();
        for (const auto& name : plainNames) {
            readWhole(folder + "/plain/" + name);
        }
        bestViewAgain = std::min(bestViewAgain, secondsSince(start));
        // From the disk: nothing cached on either side.
        for (const auto& name : plainNames) {
            dropCached(real + "/plain/" + name);
        }
        start = Clock::now();
        for (const auto& name : plainNames) {
            readWhole(real + "/plain/" + name);
        }
        bestColdDirect = std::min(bestColdDirect, secondsSince(start));
        for (const auto& name : plainNames) {
            dropCached(real + "/plain/" + name);
            dropCached(folder + "/plain/" + name);
        }
        start = Clock::now();
        for (const auto& name : plainNames) {
            readWhole(folder + "/plain/" + name);
        }
        bestColdView = std::min(bestColdView, secondsSince(start));
        start = Clock::now();
        if (statTree(folder + "/tree") != statted) {
            fail("the view shows another tree");
        }
        bestStatView = std::min(bestStatView, secondsSince(start));
        // Again a little later, as a user looks again: past what a view that
        // lets the kernel keep attributes for a second only would keep.
        std::this_thread::sleep_for(std::chrono::milliseconds(kLookAgainMs));
        start = Clock::now();
        statTree(folder + "/tree");
        bestStatViewWarm = std::min(bestStatViewWarm, secondsSince(start));
        // git status: the first in this view, then again; beside it warm.
        runIn(beside + "/repo", {"git", "status", "--porcelain"});
        bestGitDirect = std::min(bestGitDirect, runIn(beside + "/repo", {"git", "status", "--porcelain"}));
        bestGitViewFirst = std::min(bestGitViewFirst, runIn(folder + "/repo", {"git", "status", "--porcelain"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(kLookAgainMs));
        bestGitView = std::min(bestGitView, runIn(folder + "/repo", {"git", "status", "--porcelain"}));
        // Untar into each, written to the disk before the clock stops.
        for (const std::string& where : {beside, folder}) {
            std::filesystem::remove_all(where + "/untar");
            std::filesystem::create_directories(where + "/untar");
            ::sync();
            start = Clock::now();
            runIn(where + "/untar", {"tar", "-xf", tarball});
            const double took = secondsSince(start);
            double& best = where == folder ? bestUntarView : bestUntarDirect;
            best = std::min(best, took);
        }
        const auto [peak, now] = view.memory();
        peakMemory = std::max(peakMemory, peak);
        memoryNow = std::max(memoryNow, now);
    }

    const double mibContents = double(contentBytes) / kMiB;
    std::printf("\nbest of 3 rounds, a fresh view each round:\n");
    printRatio("compressed files read through the view", mibContents / bestViewCompressed,
               double(inflated) / kMiB / bestUncompress, "MiB/s", "goal >= 1.5 of zlib uncompress");
    printRatio("plain files from the disk", mibContents / bestColdView, mibContents / bestColdDirect, "MiB/s",
               "goal >= 0.7 of direct reads");
    printRatio("plain files cached beneath, first view read", mibContents / bestViewPlain, mibContents / bestDirect,
               "MiB/s", "goal >= 0.7 of direct reads");
    printRatio("plain files read again through the view", mibContents / bestViewAgain, mibContents / bestDirect,
               "MiB/s", "goal >= 0.7 of direct reads");
    std::printf("stat walks: %llu entries\n", (unsigned long long)statted);
    printTimes("stat of the tree, first walk", bestStatView, bestStatDirect, "goal <= 1.5");
    printTimes("stat of the tree, walked again 1.5 s later", bestStatViewWarm, bestStatDirect, "goal <= 1.2");
    printTimes("git status, first in a fresh view", bestGitViewFirst, bestGitDirect, "no goal");
    printTimes("git status, again 1.5 s later", bestGitView, bestGitDirect, "goal <= 1.2");
    printTimes("untar a source tree", bestUntarView, bestUntarDirect, "goal <= 3");
    std::printf("%-44s peak %6.1f MiB, at the end %.1f MiB   (goal < 20 MiB)\n", "view's memory while serving",
                peakMemory, memoryNow);
    ::close(realFolder);
    std::filesystem::remove_all(work);
    return 0;
}
