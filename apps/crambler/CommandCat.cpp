// crambler cat PATH...
//
// Writes files' contents to standard output: a compressed file's blocks are
// inflated one after another, a plain file is copied as it is, and "-" copies
// standard input through, as cat does ("./-" names a file called "-"). A
// file written behind its compression's back gives what was written.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "BVCompressedFileCheck.h"
#include "BVCompressedFileContents.h"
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

// What the file holds now, as every reader decides it (the view too): the
// image's contents, what a program wrote behind the layout's back, or the
// plain bytes. A file without the layout's markers is plain to every reader,
// a stripped copy included: its bytes are an image, and it is `crambler
// expand` that makes it the file of its contents again. A damaged file
// gives nothing.
std::string copyContents(const std::string& path, int& outputError)
{
    // Check and bytes from one open file, whatever takes its name meanwhile.
    Descriptor opened, fork;
    opened.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat raw {};
    if (opened.fd < 0 || ::fstat(opened.fd, &raw) != 0) {
        return std::strerror(errno);
    }
    BVCompressedFileCheck::Result checked;
    if (BVCompressedFileCheck::check(opened.fd, raw, checked, false) != 0) {
        return "cannot read the compressed image";
    }
    using Kind = BVCompressedFileCheck::Kind;
    if (checked.kind == Kind::Damaged) {
        return checked.damagedBlock >= 0 ? "block " + std::to_string(checked.damagedBlock) + " cannot be uncompressed"
                                         : "the compressed image is damaged";
    }
    int source = opened.fd;
    HFSFileLayer::Status status;
    if (HFSFileLayer::current().statusOfDescriptor(opened.fd, status) == 0 && status.hasResourceFork) {
        if (int error = HFSFileLayer::current().openResourceForkOfDescriptor(opened.fd, O_RDONLY, fork.fd);
            error != 0) {
            return std::string("cannot open the resource fork: ") + std::strerror(error);
        }
        source = fork.fd;
    }
    int64_t failedBlock = -1;
    const int verdict = BVCompressedFileContents::copy(
        source, checked, [&](const uint8_t* bytes, size_t size) { return writeOut(bytes, size, outputError); },
        nullptr, &failedBlock);
    switch (verdict) {
    case 0: return {};
    case BVCompressedFileContents::kSinkFailed: return "standard output";
    case BVHFSCompressedImageReader::kMalformed:
        return failedBlock >= 0 ? "block " + std::to_string(failedBlock) + " cannot be uncompressed"
                                : "the compressed image is damaged";
    default:
        return failedBlock >= 0 ? "cannot read block " + std::to_string(failedBlock)
                                : "cannot read the compressed image";
    }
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
        } else {
            failure = copyContents(path, outputError);
            if (file.interrupted() && !failure.empty() && outputError == 0) {
                failure = "compression interrupted (`crambler expand` repairs it), and " + failure;
            }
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
