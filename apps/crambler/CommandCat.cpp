// crambler cat PATH...
//
// Writes files' contents to standard output: a compressed file's blocks are
// inflated one after another, a plain file is copied as it is, and "-" copies
// standard input through, as cat does ("./-" names a file called "-").
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "BVHFSCompressedImageReader.h"
#include "BVHFSCompressionStructsHelper.h"
#include "CommandRegistry.h"
#include "FileExamination.h"
#include "FileToolOptions.h"
#include "TerminalText.h"

namespace {

constexpr size_t kBlockSize = BVHFSCompressionStructsHelper::kBlockSize;
// Blocks inflated per write to standard output.
constexpr size_t kBlocksPerWrite = 16;

class Descriptor {
public:
    ~Descriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    int fd = -1;
};

bool writeOut(const uint8_t* bytes, size_t size, int& error)
{
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

// Answers an empty text on success, else why the input could not be written
// out; outputError is set when standard output itself failed.
std::string copyDescriptor(int fd, int& outputError)
{
    std::vector<uint8_t> buffer(kBlockSize * kBlocksPerWrite);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::strerror(errno);
        }
        if (got == 0) {
            return {};
        }
        if (!writeOut(buffer.data(), size_t(got), outputError)) {
            return "standard output";
        }
    }
}

std::string copyPlain(const std::string& path, int& outputError)
{
    Descriptor in;
    if (int error = HFSFileLayer::current().openDataFork(path, O_RDONLY | O_CLOEXEC, 0, in.fd); error != 0) {
        return std::strerror(error);
    }
    return copyDescriptor(in.fd, outputError);
}

std::string copyCompressed(const std::string& path, const FileExamination& file, int& outputError)
{
    // Header and fork from one open file, whatever takes its name meanwhile.
    Descriptor opened, fork;
    opened.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (opened.fd < 0) {
        return std::strerror(errno);
    }
    if (int error = HFSFileLayer::current().openResourceForkOfDescriptor(opened.fd, O_RDONLY, fork.fd); error != 0) {
        return std::string("cannot open the resource fork: ") + std::strerror(error);
    }
    // The same strict reading as expand and the view: an image that does
    // not decode to exactly its header's size is damaged.
    std::optional<uint64_t> statedSize;
    BVHFSCompressedImageReader reader;
    int verdict = BVHFSCompressedImageReader::statedSizeOf(opened.fd, statedSize);
    if (verdict == 0) {
        verdict = reader.open(fork.fd, statedSize);
    }
    switch (verdict) {
    case 0: break;
    case BVHFSCompressedImageReader::kMalformed: return "the compressed image is damaged";
    default: return "cannot read the compressed image";
    }
    std::vector<uint8_t> buffer(kBlockSize * kBlocksPerWrite);
    size_t filled = 0;
    uint64_t total = 0;
    for (uint32_t k = 0; k < reader.blockCount(); ++k) {
        size_t length = 0;
        const int failure = reader.readBlock(k, buffer.data() + filled, length);
        if (failure == BVHFSCompressedImageReader::kMalformed) {
            return "block " + std::to_string(k) + " cannot be uncompressed";
        }
        if (failure != 0) {
            return "cannot read block " + std::to_string(k);
        }
        // Every block but the last holds a whole 64 KiB; anything else would
        // shift the bytes after it.
        if (k + 1 < reader.blockCount() && length != kBlockSize) {
            return "block " + std::to_string(k) + " is short";
        }
        filled += length;
        total += length;
        if (filled + kBlockSize > buffer.size() || k + 1 == reader.blockCount()) {
            if (!writeOut(buffer.data(), filled, outputError)) {
                return "standard output";
            }
            filled = 0;
        }
    }
    if (file.headerSize && *file.headerSize != total) {
        return "the image holds " + std::to_string(total) + " bytes but its header states " +
               std::to_string(*file.headerSize);
    }
    return {};
}

int runCat(const std::vector<std::string>& arguments)
{
    const auto options = FileToolOptions::parse("cat", arguments, 0);
    if (!options) {
        return kExitUsage;
    }
    int status = kExitSuccess;
    for (const auto& argument : options->paths) {
        if (argument == "-") {
            int outputError = 0;
            const std::string failure = copyDescriptor(STDIN_FILENO, outputError);
            if (outputError != 0) {
                std::fprintf(stderr, "crambler cat: cannot write to standard output: %s\n",
                             std::strerror(outputError));
                return kExitFailure;
            }
            if (!failure.empty()) {
                std::fprintf(stderr, "crambler cat: standard input: %s\n", failure.c_str());
                status = kExitFailure;
            }
            continue;
        }
        // Like any reader, cat reads what a link points to; the file layer
        // itself never follows links.
        std::string path = argument;
        struct stat st {};
        int linkError = 0;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char resolved[PATH_MAX];
            if (::realpath(path.c_str(), resolved)) {
                path = resolved;
            } else {
                linkError = errno;  // a dangling link
            }
        }
        const FileExamination file = FileExamination::of(path);
        std::string failure;
        int outputError = 0;
        if (linkError != 0) {
            failure = std::strerror(linkError);
        } else if (file.error != 0) {
            failure = std::strerror(file.error);
        } else if (S_ISDIR(file.status.st.st_mode)) {
            failure = "is a folder";
        } else if (file.compressed) {
            failure = copyCompressed(path, file, outputError);
        } else if (file.interrupted()) {
            // The image holds the contents; the empty data fork does not.
            failure = copyCompressed(path, file, outputError);
            if (!failure.empty() && outputError == 0) {
                failure = "compression interrupted (`crambler expand` repairs it), and " + failure;
            }
        } else {
            failure = copyPlain(path, outputError);
        }
        if (outputError != 0) {
            std::fprintf(stderr, "crambler cat: cannot write to standard output: %s\n", std::strerror(outputError));
            return kExitFailure;
        }
        if (!failure.empty()) {
            std::fprintf(stderr, "crambler cat: %s: %s\n", TerminalText::escaped(argument).c_str(),
                         TerminalText::escaped(failure).c_str());
            status = kExitFailure;
        }
    }
    return status;
}

const bool registered = CommandRegistry::add(
    {"cat", "cat PATH...", "write files' contents to standard output, uncompressing compressed files; - copies standard input",
     runCat});

}  // namespace
