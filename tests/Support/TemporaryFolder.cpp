/*
 * Gives each test a folder of its own and small helpers to fill and inspect it. The helpers for
 * contents go through ordinary streams, while those for attributes call Linux directly, so a test
 * can compare what a file layer reports with what is really stored. Generated contents depend only
 * on size and seed, which makes a failing test repeatable.
 */
#include "TemporaryFolder.h"

#include <dirent.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

// An unset or empty TMPDIR means /tmp. Throws if no folder can be made.
TemporaryFolder::TemporaryFolder()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/cramble-test.XXXXXX";
    // mkdtemp replaces the six X in the string itself, so pattern holds the real name only after
    // this call.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    std::error_code error;
    // With an error_code, failure to remove something is not thrown, which a destructor must not
    // do.
    std::filesystem::remove_all(path_, error);
}

namespace testfiles {

// Creates the file or replaces its contents. A failed open shows up in the check after the write,
// since the stream stays in its failed state.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

void writeFile(const std::string& path, const std::string& text)
{
    writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that cannot be opened gives an empty result, just like an empty file.
std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> randomBytes(size_t size, uint32_t seed)
{
    std::mt19937_64 generator(seed);
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t value = generator();
        // Each number supplies eight bytes, lowest first, and the second bound cuts the last
        // group: for size 10 the groups give 8 and 2 bytes.
        for (size_t k = 0; k < 8 && i + k < size; ++k) {
            bytes[i + k] = uint8_t(value >> (8 * k));
        }
    }
    return bytes;
}

std::vector<uint8_t> compressibleBytes(size_t size, uint32_t seed)
{
    static const char* words[] = {"folder ", "compress ", "the ", "block ", "file ", "resource ", "fork ",
                                  "header\n", "of ", "and ", "bytes ", "space "};
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes;
    bytes.reserve(size);
    while (bytes.size() < size) {
        const char* word = words[generator() % (sizeof words / sizeof *words)];
        // The last word is cut to reach the exact size: "folder " and then "compress " at size 10
        // give "folder com".
        for (const char* c = word; *c && bytes.size() < size; ++c) {
            bytes.push_back(uint8_t(*c));
        }
    }
    return bytes;
}

// Asks about a symbolic link itself, not its target. An error gives an empty list.
std::vector<std::string> rawAttributeNames(const std::string& path)
{
    std::vector<std::string> names;
    char buffer[65536];
    const ssize_t size = ::llistxattr(path.c_str(), buffer, sizeof buffer);
    for (ssize_t start = 0; start < size;) {
        std::string name(buffer + start);
        start += ssize_t(name.size()) + 1;
        names.push_back(name);
    }
    return names;
}

// A missing attribute and an empty one both give an empty string; hasRawAttribute tells them
// apart.
std::string rawAttribute(const std::string& path, const std::string& linuxName)
{
    std::string value(65536, '\0');
    const ssize_t size = ::lgetxattr(path.c_str(), linuxName.c_str(), value.data(), value.size());
    value.resize(size < 0 ? 0 : size_t(size));
    return value;
}

bool hasRawAttribute(const std::string& path, const std::string& linuxName)
{
    // A size of 0 asks only for the length, so an empty attribute counts as present.
    return ::lgetxattr(path.c_str(), linuxName.c_str(), nullptr, 0) >= 0;
}

bool setAccessList(const std::string& path, const AccessList& list)
{
    // The kernel's form: a version, then entries of tag, permissions and
    // id, little-endian; an id of all ones where the tag names no one.
    std::vector<uint8_t> bytes {2, 0, 0, 0};
    // Appends eight bytes. Tag 2 with permissions 6 and id 1000 becomes 02 00 06 00 E8 03 00 00.
    const auto entry = [&](uint16_t tag, int permissions, uint32_t id) {
        for (uint32_t value : {uint32_t(tag), uint32_t(permissions)}) {
            bytes.push_back(uint8_t(value));
            bytes.push_back(uint8_t(value >> 8));
        }
        for (int k = 0; k < 4; ++k) {
            bytes.push_back(uint8_t(id >> (8 * k)));
        }
    };
    constexpr uint32_t kNoOne = 0xFFFFFFFF;
    // The kernel accepts entries only in this order, and requires the mask because a user is
    // named.
    entry(0x01, list.owner, kNoOne);
    entry(0x02, list.userPermissions, list.user);
    entry(0x04, list.group, kNoOne);
    entry(0x10, list.mask, kNoOne);
    entry(0x20, list.others, kNoOne);
    return ::lsetxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
}

// The order is unspecified, so sort before comparing. Throws when the folder cannot be opened.
std::vector<std::string> folderEntries(const std::string& path)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

}  // namespace testfiles
