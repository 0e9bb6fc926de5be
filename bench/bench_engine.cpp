// Engine benchmark: building compressed images, `crambler compress`,
// `crambler cat` and `crambler expand` on a generated corpus, each against
// raw zlib over the same 64 KiB blocks measured in the same run; the block
// codec's levels against zlib level 5 in speed and image size; `compress
// -j 2` against one worker and against raw zlib on two threads;
// `crambler estimate` against `compress`, with the estimate's error; and
// the peak memory of compressing a large file. Prints figures and ratios;
// asserts nothing about time.
//
//   bench_engine [--corpus-mib N] [--big-mib N] [--text-folder DIR]... [--keep]
//
// --text-folder takes the corpus from real files (headers, documentation)
// under DIR instead of generating it: files of at least 4096 bytes, the
// smallest the tools compress, up to --corpus-mib in all.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BVBlockCodec.h"
#include "BVHFSCompressedFileRepresentation.h"
#include "BVHFSCompressedImageReader.h"
#include "HFSFileLayer.h"

// Handed to posix_spawn, so that the TMPDIR main sets reaches every child.
extern char** environ;

namespace {

// The size of the blocks the baselines compress and of their output buffers too, so a block whose
// compressed form is larger than this counts as one that does not fit.
constexpr size_t kBlock = 65536;
constexpr double kMiB = 1024.0 * 1024.0;
// The work folder is under /dev/shm, which the built-in exclusion rules keep
// out (/dev/): the benchmark means it.
constexpr const char* kEverywhere = "--no-exclusions";

using Clock = std::chrono::steady_clock;
// The clock is a steady one, so a change of the system time during a run does not disturb a
// figure.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Ends the whole program, so callers go on without an error path of their own; the work folder
// stays behind.
[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "bench_engine: %s\n", message.c_str());
    std::exit(1);
}

// xorshift64*: fast and deterministic.
struct Random {
    uint64_t state;
    // A state of zero would yield zeros forever; the added 1 lets seed 0 start from state 1.
    explicit Random(uint64_t seed) : state(seed * 2685821657736338717ull + 1) {}
    uint64_t next()
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 2685821657736338717ull;
    }
    // n must not be zero, as it is the divisor.
    size_t below(size_t n) { return size_t(next() % n); }
};

// ---- Corpus -------------------------------------------------------------------

enum class Kind { Text, Binary, Mixed, Noise };
// These names become part of the corpus file names and label the shares in the report.
const char* nameOf(Kind kind)
{
    switch (kind) {
    case Kind::Text: return "text";
    case Kind::Binary: return "binary";
    case Kind::Mixed: return "mixed";
    case Kind::Noise: return "incompressible";
    }
    return "";
}

// Prose-like bytes: words of a skewed vocabulary, punctuation, lines.
std::vector<uint8_t> textPool(size_t size, Random& random)
{
    std::vector<std::string> words;
    for (int i = 0; i < 3000; ++i) {
        std::string word;
        // Words have 2 to 10 letters.
        const size_t length = 2 + random.below(9);
        for (size_t k = 0; k < length; ++k) {
            word += char('a' + random.below(26));
        }
        words.push_back(word);
    }
    std::vector<uint8_t> pool;
    pool.reserve(size);
    size_t column = 0;
    while (pool.size() < size) {
        // Skewed: small indices far more often, as in real text.
        const size_t index = size_t(double(words.size()) * std::pow(double(random.below(1000000)) / 1e6, 3.0));
        // Cubing the draw favours the front of the list: a draw of 500000 gives 0.125 and so index
        // 375 of 3000, which means half of the draws fall on the first eighth of the words. The
        // largest draw, 999999, gives 2999, the last word.
        const std::string& word = words[std::min(index, words.size() - 1)];
        pool.insert(pool.end(), word.begin(), word.end());
        column += word.size() + 1;
        const size_t r = random.below(20);
        // A line past 72 columns ends here whatever r says; otherwise one separator in twenty is a
        // comma, one in twenty a full stop, and the rest are blanks.
        pool.push_back(column > 72 ? '\n' : r == 0 ? ',' : r == 1 ? '.' : ' ');
        if (column > 72) {
            column = 0;
        }
    }
    // The last word may run past the end, so the pool is cut to the exact size.
    pool.resize(size);
    return pool;
}

// Records of a program's data: counters, time stamps, a drifting value,
// flags and padding.
std::vector<uint8_t> binaryPool(size_t size, Random& random)
{
    std::vector<uint8_t> pool;
    // The last record can pass size by up to 23 bytes; the extra room spares a reallocation for
    // it.
    pool.reserve(size + 32);
    uint32_t id = 1000, time = 1700000000;
    float value = 20.0f;
    while (pool.size() < size) {
        // Cleared for each record, so bytes 15 to 23, which nothing below fills, are zero padding.
        uint8_t record[24] = {};
        id += 1;
        time += uint32_t(random.below(4));
        // The draw runs from -100 to 100, so the value moves by at most 0.1 from one record to the
        // next.
        value += float(int(random.below(201)) - 100) / 1000.0f;
        // Exactly one of the four lowest bits is set.
        const uint16_t flags = uint16_t(1u << random.below(4));
        std::memcpy(record, &id, 4);
        std::memcpy(record + 4, &time, 4);
        std::memcpy(record + 8, &value, 4);
        std::memcpy(record + 12, &flags, 2);
        record[14] = uint8_t(random.below(3));
        pool.insert(pool.end(), record, record + sizeof record);
    }
    pool.resize(size);
    return pool;
}

struct CorpusFile {
    std::string name;
    Kind kind;
    std::vector<uint8_t> bytes;
};

// Contents of one file: slices of a pool at random offsets (blocks are
// compressed on their own, so repeats across blocks do not help zlib), or
// random bytes; mixed files put 16 KiB of noise into every 64 KiB block.
std::vector<uint8_t> contents(Kind kind, size_t size, const std::vector<uint8_t>& text,
                              const std::vector<uint8_t>& binary, Random& random)
{
    std::vector<uint8_t> bytes(size);
    if (kind == Kind::Noise) {
        // Eight bytes at a time; the last copy takes just what is left, so sizes that are not a
        // multiple of 8 stay within the buffer.
        for (size_t i = 0; i < size; i += 8) {
            const uint64_t value = random.next();
            std::memcpy(bytes.data() + i, &value, std::min<size_t>(8, size - i));
        }
        return bytes;
    }
    const auto& pool = kind == Kind::Binary ? binary : text;
    // Shorter than a block, so each full 64 KiB block holds parts of at least two slices, taken
    // from unrelated places of the pool.
    constexpr size_t kSlice = 48 * 1024;
    for (size_t at = 0; at < size; at += kSlice) {
        const size_t length = std::min(kSlice, size - at);
        // The pool must be larger than one slice. Leaving kSlice out of the range makes a whole
        // slice fit behind the largest offset.
        const size_t from = random.below(pool.size() - kSlice);
        std::memcpy(bytes.data() + at, pool.data() + from, length);
    }
    if (kind == Kind::Mixed) {
        // The noise overwrites the first 16 KiB of each block and follows block borders, not slice
        // borders, so every full block keeps the same share of noise: a quarter.
        for (size_t block = 0; block < size; block += kBlock) {
            const size_t length = std::min<size_t>(16384, size - block);
            for (size_t i = 0; i < length; i += 8) {
                const uint64_t value = random.next();
                std::memcpy(bytes.data() + block + i, &value, std::min<size_t>(8, length - i));
            }
        }
    }
    return bytes;
}

std::vector<CorpusFile> makeCorpus(uint64_t totalBytes)
{
    // The fixed seed makes the same corpus for the same totalBytes, so that figures of different
    // runs can be compared.
    Random random(42);
    const auto text = textPool(8 << 20, random);
    const auto binary = binaryPool(8 << 20, random);
    // By bytes: text 40 %, binary 30 %, mixed 15 %, incompressible 15 %.
    const Kind pattern[] = {Kind::Text, Kind::Binary, Kind::Text, Kind::Mixed, Kind::Noise,
                            Kind::Binary, Kind::Text, Kind::Binary, Kind::Text, Kind::Mixed,
                            Kind::Noise, Kind::Binary, Kind::Text, Kind::Noise, Kind::Mixed,
                            Kind::Text, Kind::Binary, Kind::Text, Kind::Binary, Kind::Text};
    std::vector<CorpusFile> files;
    uint64_t total = 0;
    for (size_t i = 0; total < totalBytes; ++i) {
        // The twenty entries hold 8 text, 6 binary, 3 mixed and 3 incompressible files. Sizes are
        // random, so the shares by bytes only come near 40, 30, 15 and 15 %; main prints the real
        // ones.
        const Kind kind = pattern[i % (sizeof pattern / sizeof *pattern)];
        // 1 to 16 MiB, and not a whole number of blocks.
        size_t size = (1 + random.below(16)) * (1 << 20) + random.below(kBlock);
        // Shortens the last file to what is missing plus 4096 bytes, so that it does not fall
        // below the smallest size the tools compress: with 10 bytes missing it gets 4106. The
        // corpus may therefore pass totalBytes by up to 4096 bytes.
        size = size_t(std::min<uint64_t>(size, totalBytes - total + 4096));
        char name[64];
        std::snprintf(name, sizeof name, "%03zu-%s.dat", i, nameOf(kind));
        files.push_back({name, kind, contents(kind, size, text, binary, random)});
        total += size;
    }
    return files;
}

// Real files under the given folders, in name order, up to limit bytes.
std::vector<CorpusFile> folderCorpus(const std::vector<std::string>& folders, uint64_t limit)
{
    std::vector<std::string> paths;
    for (const auto& folder : folders) {
        // A folder that cannot be opened gives an iterator already at its end, so it adds no files
        // and stops nothing.
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 folder, std::filesystem::directory_options::skip_permission_denied, error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (error) {
                break;
            }
            // is_regular_file follows links, so links need the second test to be left out.
            if (it->is_regular_file(error) && !it->is_symlink(error)) {
                paths.push_back(it->path().string());
            }
        }
    }
    // Directory order is arbitrary; sorted paths make the limit pick the same files each time.
    std::sort(paths.begin(), paths.end());
    std::vector<CorpusFile> files;
    uint64_t total = 0;
    for (const auto& path : paths) {
        // Tested before a file is read, so the last file taken may carry the total past the limit.
        if (total >= limit) {
            break;
        }
        char name[32];
        // Numbered by the files kept so far: a skipped file leaves no gap, and equal names from
        // different folders cannot clash.
        std::snprintf(name, sizeof name, "%05zu.txt", files.size());
        // Real files all count as text in the printed shares, whatever they hold.
        CorpusFile file{name, Kind::Text, {}};
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        uint8_t buffer[1 << 16];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            file.bytes.insert(file.bytes.end(), buffer, buffer + n);
        }
        ::close(fd);
        // Smaller files are dropped here and do not count towards the limit.
        if (file.bytes.size() < 4096) {
            continue;
        }
        total += file.bytes.size();
        files.push_back(std::move(file));
    }
    return files;
}

void writeWhole(const std::string& path, const std::vector<uint8_t>& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("cannot create " + path + ": " + std::strerror(errno));
    }
    // write may take fewer bytes than it is offered, so each turn goes on from where the last one
    // ended.
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) {
            fail("cannot write " + path + ": " + std::strerror(errno));
        }
        at += size_t(n);
    }
    ::close(fd);
}

// A file that cannot be opened gives an empty result and does not end the program: main's
// comparison then finds a difference, and jsonNumber finds no key.
std::vector<uint8_t> readWhole(const std::string& path)
{
    std::vector<uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return bytes;
    }
    uint8_t buffer[1 << 16];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

// ---- Raw zlib baselines ---------------------------------------------------------

// What the builder does with zlib for one file: compress2 at level 5 into
// 64 KiB per block, stopping at the first block that does not fit.
struct RawImage {
    // When this is false, blocks still holds those made before the one that did not fit, so
    // readers must test the flag before they use or count them.
    bool compressible = true;
    std::vector<std::vector<uint8_t>> blocks;
};

double rawCompress(const CorpusFile& file, RawImage& image)
{
    std::vector<uint8_t> output(kBlock);
    const auto& bytes = file.bytes;
    // main passes the same image in both rounds; without the reset the second round would append
    // its blocks to the first's.
    image = RawImage{};
    // The time covers storing each block as well as compressing it.
    const auto start = Clock::now();
    for (size_t at = 0; at < bytes.size(); at += kBlock) {
        // Goes in as the room in output and comes back as the compressed size, so it must be set
        // again for each block.
        uLongf length = uLongf(kBlock);
        if (::compress2(output.data(), &length, bytes.data() + at, uLong(std::min(kBlock, bytes.size() - at)), 5) !=
            Z_OK) {
            image.compressible = false;
            break;
        }
        image.blocks.emplace_back(output.begin(), output.begin() + long(length));
    }
    return secondsSince(start);
}

// The same work on two threads, files dealt out alternately.
double rawCompressTwoThreads(const std::vector<CorpusFile>& files)
{
    const auto start = Clock::now();
    std::thread threads[2];
    for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([&files, t] {
            // Each thread fills an image of its own, which is thrown away, and the corpus is only
            // read, so the threads need no lock.
            RawImage image;
            // Thread 0 takes files 0, 2, 4 and so on, thread 1 files 1, 3, 5. The split is fixed
            // in advance, so the time is that of the slower half.
            for (size_t f = size_t(t); f < files.size(); f += 2) {
                rawCompress(files[f], image);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return secondsSince(start);
}

// A number after "key": in a JSON document, or NaN.
double jsonNumber(const std::string& document, const std::string& key)
{
    const size_t at = document.find("\"" + key + "\":");
    // The 3 stands for the two quotes and the colon: for the key saved, 5 + 3 = 8 characters are
    // skipped. strtod passes over blanks before the number. The first occurrence of the key in the
    // document decides.
    return at == std::string::npos ? std::nan("") : std::strtod(document.c_str() + at + key.size() + 3, nullptr);
}

double rawUncompress(const std::vector<RawImage>& images)
{
    std::vector<uint8_t> output(kBlock);
    const auto start = Clock::now();
    for (const auto& image : images) {
        // Files that did not compress have only part of their blocks, and the expansion figures
        // leave out their bytes too.
        if (!image.compressible) {
            continue;
        }
        for (const auto& block : image.blocks) {
            uLongf length = uLongf(kBlock);
            if (::uncompress(output.data(), &length, block.data(), uLong(block.size())) != Z_OK) {
                fail("raw uncompress failed");
            }
        }
    }
    return secondsSince(start);
}

// The block codec's library at one level over the same blocks: seconds,
// and the bytes of the blocks it makes (files of noise stop at their first
// block, as in the builder).
struct LevelRun {
    double seconds = 0;
    // Counts only files whose every block fitted, with 8 bytes more for each block.
    uint64_t bytes = 0;
};

LevelRun rawLibdeflate(const std::vector<CorpusFile>& files, int level)
{
    // One compressor serves all blocks and is made before the clock starts, so its allocation is
    // not in the figure.
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    std::vector<uint8_t> output(kBlock);
    LevelRun run;
    const auto start = Clock::now();
    for (const auto& file : files) {
        const auto& bytes = file.bytes;
        uint64_t fileBytes = 0;
        bool compressible = true;
        for (size_t at = 0; at < bytes.size(); at += kBlock) {
            const size_t length = libdeflate_zlib_compress(compressor, bytes.data() + at,
                                                           std::min(kBlock, bytes.size() - at), output.data(), kBlock);
            // libdeflate answers 0 when the result does not fit into the output, the case
            // compress2 reports as an error.
            if (length == 0) {
                compressible = false;
                break;
            }
            // The 8 bytes are the block's table entry, added alike for zlib and for the builder's
            // images, so that the sizes can be compared.
            fileBytes += length + 8;
        }
        // One block that does not fit takes the whole file out of the sum, including its earlier
        // blocks, as compareLevels does for zlib.
        if (compressible) {
            run.bytes += fileBytes;
        }
    }
    run.seconds = secondsSince(start);
    libdeflate_free_compressor(compressor);
    return run;
}

// zlib level 5 against each level of the codec's library over the same
// blocks, one core. Each level is timed right after zlib, best of two
// pairs, so that the load of a shared machine weighs on both alike.
void compareLevels(const std::vector<CorpusFile>& files)
{
    uint64_t corpusBytes = 0, zlibBytes = 0;
    auto timeZlib = [&] {
        double seconds = 0;
        // The lambda runs sixteen times, twice for each of eight levels, and must leave the size
        // of one pass, not a growing sum.
        zlibBytes = 0;
        for (const auto& file : files) {
            RawImage image;
            // Only rawCompress is timed; adding up the block sizes stays outside the figure.
            seconds += rawCompress(file, image);
            if (image.compressible) {
                for (const auto& block : image.blocks) {
                    zlibBytes += block.size() + 8;
                }
            }
        }
        return seconds;
    };
    for (const auto& file : files) {
        corpusBytes += file.bytes.size();
    }
    for (int level = 1; level <= 8; ++level) {
        // Larger than any real time, so the first round replaces both.
        double zlibSeconds = 1e300, levelSeconds = 1e300;
        uint64_t levelBytes = 0;
        for (int round = 0; round < 2; ++round) {
            zlibSeconds = std::min(zlibSeconds, timeZlib());
            const LevelRun run = rawLibdeflate(files, level);
            levelSeconds = std::min(levelSeconds, run.seconds);
            // Simply overwritten, since both rounds compress the same blocks at the same level and
            // give the same size.
            levelBytes = run.bytes;
        }
        // zlib gets a single row, with the time measured beside level 1. Each level's ratio below
        // uses the zlib time of its own two rounds, so it need not match the quotient of the
        // printed speeds.
        if (level == 1) {
            std::printf("  %-46s %8.1f MiB/s  images %.4f of the input\n", "zlib compress2 level 5",
                        double(corpusBytes) / kMiB / zlibSeconds, double(zlibBytes) / double(corpusBytes));
        }
        char label[64];
        std::snprintf(label, sizeof label, "libdeflate level %d%s", level,
                      level == BVBlockCodec::kCompressionLevel ? " (the codec's)" : "");
        // Above 1 the level is faster than zlib; a size below 1 means smaller images.
        std::printf("  %-46s %8.1f MiB/s  %.2f of zlib's speed, images %.4f of zlib's size\n", label,
                    double(corpusBytes) / kMiB / levelSeconds, zlibSeconds / levelSeconds,
                    double(levelBytes) / double(zlibBytes));
    }
}

// ---- Child processes ----------------------------------------------------------

struct ChildResult {
    int status = -1;
    double seconds = 0;
    // Linux gives ru_maxrss in KiB, so the reports divide by 1024 for MiB.
    long maxResidentKiB = 0;
};

// Takes the arguments by value because posix_spawn wants pointers to characters that are not
// const; argv points into these strings, which must live until the child is started.
ChildResult runChild(std::vector<std::string> arguments, const std::string& outputPath = "/dev/null")
{
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is redirected; the child's error messages still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildResult result;
    // The time runs from before the spawn until the child has been waited for, so it includes the
    // start and the end of the program.
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        fail("cannot start " + arguments[0]);
    }
    int status = 0;
    // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest of all
    // children so far, so that a big early run would hide the later ones.
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    result.seconds = secondsSince(start);
    // A child killed by a signal gets 128 plus the signal's number, as in a shell: signal 9 gives
    // 137. That is not 0, so the callers' checks catch it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.maxResidentKiB = usage.ru_maxrss;
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// ---- Reporting -------------------------------------------------------------------

void printRow(const char* what, double bytes, double seconds, double baselineSeconds, const char* goal)
{
    const double throughput = bytes / kMiB / seconds;
    // A baseline of 0 marks the row as the baseline itself, and goal is then not printed.
    if (baselineSeconds <= 0) {
        std::printf("  %-46s %8.1f MiB/s  %6.2f s   (baseline)\n", what, throughput, seconds);
    } else {
        // Both times must be for the same bytes; then their quotient is the ratio of the speeds. A
        // baseline of 3 s against 2 s prints 1.50.
        std::printf("  %-46s %8.1f MiB/s  %6.2f s   %.2f of baseline%s\n", what, throughput, seconds,
                    baselineSeconds / seconds, goal);
    }
}

// One large compressed file: cat and expand against raw inflate of its own
// blocks, read into memory beforehand. With a single file, what remains
// between them is the cost per byte, not per file.
void largeFileExpansion(const std::string& crambler, const std::string& path)
{
    int fd = -1;
    if (HFSFileLayer::current().openResourceFork(path, O_RDONLY, 0, fd) != 0) {
        fail("cannot open the resource fork of " + path);
    }
    BVHFSCompressedImageReader reader;
    if (reader.open(fd) != 0) {
        fail("cannot read the image of " + path);
    }
    std::vector<uint8_t> fork(size_t(reader.forkSize()));
    // Read from offset 0, so that block positions, which count from the start of the fork, serve
    // as indexes into this vector.
    if (::pread(fd, fork.data(), fork.size(), 0) != ssize_t(fork.size())) {
        fail("cannot read the image of " + path);
    }
    ::close(fd);
    std::vector<uint8_t> output(kBlock);
    uint64_t bytes = 0;
    const auto rawInflate = [&] {
        // Set back on every call, so that after several runs it still holds the expanded size of
        // one file.
        bytes = 0;
        const auto start = Clock::now();
        for (uint32_t k = 0; k < reader.blockCount(); ++k) {
            uLongf length = uLongf(kBlock);
            if (::uncompress(output.data(), &length, fork.data() + reader.blockPosition(k), reader.blockSize(k)) !=
                Z_OK) {
                fail("raw uncompress failed");
            }
            bytes += length;
        }
        return secondsSince(start);
    };
    // Alternated, best of each, so that a busy moment does not decide.
    double rawSeconds = rawInflate();
    double catSeconds = 1e300;
    // Together with the run before the loop, raw inflate is measured three times and cat twice.
    for (int round = 0; round < 2; ++round) {
        const ChildResult cat = runChild({crambler, "cat", path});
        if (cat.status != 0) {
            fail("crambler cat " + path + " failed");
        }
        catSeconds = std::min(catSeconds, cat.seconds);
        rawSeconds = std::min(rawSeconds, rawInflate());
    }
    // Comes last and runs once, because it turns the file back into a plain one and leaves no
    // compressed blocks for another round.
    const ChildResult expand = runChild({crambler, "expand", path});
    if (expand.status != 0) {
        fail("crambler expand " + path + " failed");
    }
    std::printf("\nexpansion of that one %.0f MiB file\n", double(bytes) / kMiB);
    printRow("raw zlib uncompress, 64 KiB blocks", double(bytes), rawSeconds, 0, "");
    printRow("crambler cat > /dev/null", double(bytes), catSeconds, rawSeconds, "   goal >= 1.50");
    printRow("crambler expand (one run)", double(bytes), expand.seconds, rawSeconds, "   goal >= 1.50");
    // Gives its room back before the corpus is written to the same volume.
    std::filesystem::remove(path);
}

bool supportsUserAttributes(const std::string& folder)
{
    const std::string probe = folder + "/.xattr-probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // Sets an attribute on a real file, since a volume's support shows only when one is written.
    const bool supported = ::fsetxattr(fd, "user.cramble.probe", "1", 1, 0) == 0;
    ::close(fd);
    ::unlink(probe.c_str());
    return supported;
}

std::string makeWorkFolder(std::string& where)
{
    // In order of preference. TMPDIR may be unset, hence the null test below, and it must be read
    // before main points it into the work folder.
    const char* candidates[] = {"/dev/shm", std::getenv("TMPDIR"), "/var/tmp", "/tmp"};
    for (const char* base : candidates) {
        if (!base || !*base) {
            continue;
        }
        // mkdtemp replaces the X characters within this string, so afterwards it holds the name of
        // the folder made.
        std::string pattern = std::string(base) + "/crambler-bench.XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            continue;
        }
        if (supportsUserAttributes(pattern)) {
            where = std::string(base) == "/dev/shm"
                        ? "memory-backed (/dev/shm), user extended attributes supported"
                        : "ON DISK: /dev/shm is missing or has no user extended attributes, so disk speed is in "
                          "every figure";
            return pattern;
        }
        // Made but without attribute support: removed before the next candidate is tried.
        std::filesystem::remove_all(pattern);
    }
    fail("no folder with user extended attributes to work in");
}

}  // namespace

int main(int argc, char** argv)
{
    uint64_t corpusMiB = 256;
    uint64_t bigMiB = 1024;
    bool keep = false;
    std::vector<std::string> textFolders;
    std::string crambler =
#ifdef CRAMBLER_PROGRAM
        CRAMBLER_PROGRAM;
#else
        "crambler";
#endif
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An option that stands last without its value fails this test and ends at the usage
        // message.
        if (argument == "--corpus-mib" && i + 1 < argc) {
            corpusMiB = std::strtoull(argv[++i], nullptr, 10);
        } else if (argument == "--big-mib" && i + 1 < argc) {
            bigMiB = std::strtoull(argv[++i], nullptr, 10);
        } else if (argument == "--crambler" && i + 1 < argc) {
            crambler = argv[++i];
        } else if (argument == "--text-folder" && i + 1 < argc) {
            textFolders.push_back(argv[++i]);
        } else if (argument == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: bench_engine [--corpus-mib N] [--big-mib N] [--crambler PATH] [--text-folder DIR]... [--keep]\n");
            return 2;
        }
    }

    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows when redirected too
    std::string where;
    const std::string work = makeWorkFolder(where);
    // The engine's image and replacement files go beside the corpus, on the
    // same memory-backed volume; the children inherit this.
    const std::string temporary = work + "/tmp";
    // Must exist before the first child starts, since the children are told to put their temporary
    // files there.
    std::filesystem::create_directories(temporary);
    ::setenv("TMPDIR", temporary.c_str(), 1);
    std::printf("Crambler engine benchmark\nwork folder: %s\n  %s\n", work.c_str(), where.c_str());

    // Peak memory of one file, small and large.
    // Measured first: a child's ru_maxrss starts from its parent's peak
    // (the spawn shares the parent's memory until exec), so this process
    // must still be small.
    std::printf("peak memory of one `crambler compress FILE` (ru_maxrss of the child)\n");
    Random random(7);
    // Kept to 2 MiB, because the pool's memory raises the floor under every child's figure; the 8
    // MiB pools of the corpus are made only after these measurements.
    const auto text = textPool(2 << 20, random);
    struct rusage self {};
    ::getrusage(RUSAGE_SELF, &self);
    // A child's figure cannot be told apart from this process's own peak below this value, so it
    // is printed first.
    std::printf("  %-46s %8.1f MiB\n", "this benchmark so far (floor of the figures)", double(self.ru_maxrss) / 1024);
    const ChildResult idle = runChild({crambler, "--version"});
    std::printf("  %-46s %8.1f MiB\n", "crambler --version (start-up alone)", double(idle.maxResidentKiB) / 1024);
    for (const uint64_t mib : {uint64_t(64), bigMiB}) {
        // Text-like, so that every block is compressed and written.
        const std::string big = work + "/big-" + std::to_string(mib) + ".txt";
        {
            const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            for (uint64_t written = 0; written < (mib << 20);) {
                // An offset below 1 MiB, so that the 1 MiB written from there ends inside the 2
                // MiB pool.
                const size_t from = random.below(text.size() - (1 << 20));
                const ssize_t n = ::write(fd, text.data() + from, 1 << 20);
                if (n <= 0) {
                    fail("cannot write " + big);
                }
                written += uint64_t(n);
            }
            ::close(fd);
        }
        const ChildResult result = runChild({crambler, "compress", kEverywhere, big});
        if (result.status != 0) {
            fail("crambler compress " + big + " failed");
        }
        char label[64];
        std::snprintf(label, sizeof label, "%llu MiB file", (unsigned long long)mib);
        std::printf("  %-46s %8.1f MiB   (%.2f s, %.1f MiB/s)%s\n", label, double(result.maxResidentKiB) / 1024,
                    result.seconds, double(mib) / result.seconds,
                    mib == bigMiB ? "   goal: independent of file size, < 32 MiB" : "");
        // The large file stays, compressed, for largeFileExpansion, which removes it when done.
        if (mib != bigMiB) {
            std::filesystem::remove(big);
        }
    }
    largeFileExpansion(crambler, work + "/big-" + std::to_string(bigMiB) + ".txt");

    std::printf("\n");

    // Corpus.
    auto start = Clock::now();
    const auto files = textFolders.empty() ? makeCorpus(corpusMiB << 20) : folderCorpus(textFolders, corpusMiB << 20);
    const std::string corpus = work + "/corpus";
    std::filesystem::create_directories(corpus);
    uint64_t corpusBytes = 0;
    // Indexed by Kind, so its size and the loop that prints the shares must follow the enum.
    uint64_t bytesByKind[4] = {};
    for (const auto& file : files) {
        writeWhole(corpus + "/" + file.name, file.bytes);
        corpusBytes += file.bytes.size();
        bytesByKind[int(file.kind)] += file.bytes.size();
    }
    std::printf("corpus: %llu bytes (%.1f MiB) in %zu files:", (unsigned long long)corpusBytes,
                double(corpusBytes) / kMiB, files.size());
    for (int k = 0; k < 4; ++k) {
        std::printf(" %s %.0f%%", nameOf(Kind(k)), 100.0 * double(bytesByKind[k]) / double(corpusBytes));
    }
    std::printf("  (made in %.1f s)\n\n", secondsSince(start));

    // Compression: raw zlib and the builder alternate file by file, so that
    // the load of a shared machine weighs on both alike; best of two rounds
    // for each file.
    std::vector<RawImage> images(files.size());
    double rawCompressSeconds = 0, buildSeconds = 0;
    uint64_t compressibleBytes = 0, imageBytes = 0, builtImageBytes = 0;
    for (size_t f = 0; f < files.size(); ++f) {
        // The best time is kept for each file and then summed, so one busy moment spoils a single
        // measurement and not a whole round.
        double raw = 1e300, build = 1e300;
        for (int round = 0; round < 2; ++round) {
            raw = std::min(raw, rawCompress(files[f], images[f]));
            start = Clock::now();
            {
                // The braces around it end the representation before the clock is read, so
                // building the image and taking it away are both in the time.
                BVHFSCompressedFileRepresentation representation;  // removes its image when it ends
                CRError error;
                const bool built = representation.initWithContentsOfFile(corpus + "/" + files[f].name, &error);
                // Both must reach the same verdict. If one stopped at a block and the other went
                // on, the ratio would compare different amounts of work.
                if (built != images[f].compressible) {
                    fail("the builder and raw zlib disagree about " + files[f].name + ": " + error.description);
                }
                struct stat image {};
                // Counted in the first round only, or each image would enter the sum twice.
                if (built && round == 0 && ::stat(representation.compressedDataFileName().c_str(), &image) == 0) {
                    // Blocks and their table entries, as counted for zlib.
                    builtImageBytes += uint64_t(image.st_size) - 314;
                }
            }
            build = std::min(build, secondsSince(start));
        }
        rawCompressSeconds += raw;
        buildSeconds += build;
        if (images[f].compressible) {
            compressibleBytes += files[f].bytes.size();
            // Sums the baseline's blocks for the same files as builtImageBytes, so that their
            // quotient compares the sizes alone.
            for (const auto& block : images[f].blocks) {
                imageBytes += block.size() + 8;
            }
        }
    }

    // End to end, on a fresh copy of the corpus each round, best of two,
    // with the raw inflate baseline measured between the rounds.
    const std::string copy = work + "/copy";
    std::vector<std::string> catArguments = {crambler, "cat"};
    for (size_t f = 0; f < files.size(); ++f) {
        // Files of noise are left out, to match compressibleBytes, the amount by which the
        // expansion figures are divided. The paths lead into the copy, which each round makes
        // afresh under the same names.
        if (images[f].compressible) {
            catArguments.push_back(copy + "/" + files[f].name);
        }
    }
    ChildResult compress, cat, expand;
    compress.seconds = cat.seconds = expand.seconds = 1e300;
    double rawUncompressSeconds = 1e300;
    for (int round = 0; round < 2; ++round) {
        std::filesystem::remove_all(copy);
        std::filesystem::copy(corpus, copy);
        // One worker, since the raw baseline it is set against also runs on one thread.
        const ChildResult compressed = runChild({crambler, "compress", kEverywhere, "-r", "-j1", copy});
        if (compressed.status != 0) {
            fail("crambler compress failed with status " + std::to_string(compressed.status));
        }
        rawUncompressSeconds = std::min(rawUncompressSeconds, rawUncompress(images));
        // Must run between compress and expand, while the files are still compressed.
        const ChildResult catted = runChild(catArguments);
        const ChildResult expanded = runChild({crambler, "expand", "-r", copy});
        if (catted.status != 0 || expanded.status != 0) {
            fail("crambler cat or expand failed");
        }
        if (round == 0) {
            for (const auto& file : files) {
                // Checks that compress and expand gave back every byte, outside the timed runs and
                // once, as both rounds do the same work.
                if (readWhole(copy + "/" + file.name) != file.bytes) {
                    fail("after compress and expand, " + file.name + " differs from the corpus");
                }
            }
        }
        compress.seconds = std::min(compress.seconds, compressed.seconds);
        cat.seconds = std::min(cat.seconds, catted.seconds);
        expand.seconds = std::min(expand.seconds, expanded.seconds);
    }
    // The start-up time is in every crambler figure; it is printed further down so that a reader
    // can take it off.
    const ChildResult startUp = runChild({crambler, "--version"});

    std::printf("compression: throughput over all %.1f MiB of the corpus; files of noise stop at their first\n"
                "block, in the baseline as in the builder (images: %.1f%% of the %.1f MiB that compress)\n",
                double(corpusBytes) / kMiB, 100.0 * double(imageBytes) / double(compressibleBytes),
                double(compressibleBytes) / kMiB);
    printRow("raw zlib compress2, level 5, 64 KiB blocks", double(corpusBytes), rawCompressSeconds, 0, "");
    printRow("building images (compressed representation)", double(corpusBytes), buildSeconds, rawCompressSeconds,
             "   goal >= 1.80");
    printRow("crambler compress -r -j1, end to end", double(corpusBytes), compress.seconds, rawCompressSeconds,
             "   goal >= 1.50");
    // Both sums include the table entries, so 1.0100 means images one percent larger than zlib's.
    std::printf("  %-46s %8.4f of zlib level 5's   goal <= 1.0100\n", "size of the builder's images",
                double(builtImageBytes) / double(imageBytes));

    std::printf("\nblock codec levels on the corpus (raw, same blocks, one core) against zlib level 5\n");
    compareLevels(files);

    std::printf("\nexpansion: throughput over the %.1f MiB of the compressed files\n",
                double(compressibleBytes) / kMiB);
    printRow("raw zlib uncompress, 64 KiB blocks", double(compressibleBytes), rawUncompressSeconds, 0, "");
    printRow("crambler cat > /dev/null", double(compressibleBytes), cat.seconds, rawUncompressSeconds,
             "   goal >= 1.50");
    printRow("crambler expand -r", double(compressibleBytes), expand.seconds, rawUncompressSeconds,
             "   goal >= 1.50");

    std::printf("\n(each crambler figure includes one start of the program: %.3f s for --version)\n",
                startUp.seconds);

    // Files in parallel: one worker, two workers and raw zlib on two
    // threads, alternating, best of two each, a fresh copy every time.
    double oneWorker = 1e300, twoWorkers = 1e300, rawTwoThreads = 1e300;
    std::string estimateReport, compressReport;
    double estimateSeconds = 1e300, compressTwoSeconds = 1e300;
    const std::string estimateOut = work + "/estimate.json", compressOut = work + "/compress.json";
    for (int round = 0; round < 2; ++round) {
        // Within a round the order is one worker, the estimate, two workers, then raw zlib on two
        // threads, so a slow spell does not fall on just one of them.
        for (const char* jobs : {"-j1", "-j2"}) {
            std::filesystem::remove_all(copy);
            std::filesystem::copy(corpus, copy);
            const bool two = std::string(jobs) == "-j2";
            if (two) {
                // The estimate, on the same fresh copy, just before compressing it.
                const ChildResult estimated = runChild({crambler, "estimate", kEverywhere, "-r", "-j2", "--json", copy}, estimateOut);
                if (estimated.status != 0) {
                    fail("crambler estimate failed");
                }
                estimateSeconds = std::min(estimateSeconds, estimated.seconds);
            }
            const ChildResult result =
                runChild({crambler, "compress", kEverywhere, "-r", jobs, "--json", copy}, two ? compressOut : "/dev/null");
            // A failed run ends the benchmark here, before its time could be taken for a fast one.
            if (result.status != 0) {
                fail(std::string("crambler compress ") + jobs + " failed");
            }
            (two ? twoWorkers : oneWorker) = std::min(two ? twoWorkers : oneWorker, result.seconds);
            // The same runs serve as the baseline for the estimate below.
            if (two) {
                compressTwoSeconds = std::min(compressTwoSeconds, result.seconds);
            }
        }
        rawTwoThreads = std::min(rawTwoThreads, rawCompressTwoThreads(files));
    }
    std::printf("\nfiles in parallel: crambler compress -r over the corpus, %u processors here\n",
                std::thread::hardware_concurrency());
    printRow("crambler compress -r -j1 (baseline)", double(corpusBytes), oneWorker, 0, "");
    printRow("crambler compress -r -j2 against -j1", double(corpusBytes), twoWorkers, oneWorker,
             "   goal >= 1.80 on 2 cores");
    printRow("raw zlib compress2 level 5 on two threads", double(corpusBytes), rawTwoThreads, 0, "");
    printRow("crambler compress -r -j2 against it", double(corpusBytes), twoWorkers, rawTwoThreads, "");

    // Holds the report of the last round, as does the next one. Both come from copies of the same
    // corpus, so their savings can be set against each other.
    const std::string estimated = [&] {
        const auto bytes = readWhole(estimateOut);
        return std::string(bytes.begin(), bytes.end());
    }();
    const std::string compressed = [&] {
        const auto bytes = readWhole(compressOut);
        return std::string(bytes.begin(), bytes.end());
    }();
    // A report without the key gives NaN, which then shows in the printed rows and stops nothing.
    const double predicted = jsonNumber(estimated, "saved"), saved = jsonNumber(compressed, "saved");
    const double margin = jsonNumber(estimated, "margin95");
    std::printf("\nestimate: crambler estimate -r -j2 (10%% of each file's blocks) against compress -r -j2\n");
    printRow("crambler compress -r -j2 (baseline)", double(corpusBytes), compressTwoSeconds, 0, "");
    // With compressing as the baseline, 8.00 here means that the estimate took an eighth of the
    // time.
    printRow("crambler estimate -r -j2", double(corpusBytes), estimateSeconds, compressTwoSeconds,
             "   (times faster than compressing)");
    std::printf("  %-46s %12.0f bytes\n", "estimated saving", predicted);
    std::printf("  %-46s %12.0f bytes\n", "real saving", saved);
    // A plus sign means that the estimate promised too much: 110 predicted against 100 saved
    // prints +10.00%. The margin is given in percent of the same real saving, so the two figures
    // can be compared directly.
    std::printf("  %-46s %+11.2f%%   (stated margin, 95%%: %.2f%% of the real saving)\n", "estimate's error",
                100.0 * (predicted - saved) / saved, 100.0 * margin / saved);

    if (keep) {
        std::printf("\nkept %s\n", work.c_str());
    } else {
        // Takes the corpus, the last copy, both reports and the temporary folder with it.
        std::filesystem::remove_all(work);
    }
    return 0;
}
