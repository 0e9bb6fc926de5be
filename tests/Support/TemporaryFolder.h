#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A fresh folder on the local disk for one test, removed with everything in
// it when the test ends.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

namespace testfiles {

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
void writeFile(const std::string& path, const std::string& text);
std::vector<uint8_t> readFile(const std::string& path);
// The whole file as text; empty when it cannot be read.
std::string readText(const std::string& path);

// Deterministic contents: random bytes do not compress, text-like bytes do.
std::vector<uint8_t> randomBytes(size_t size, uint32_t seed = 1);
std::vector<uint8_t> compressibleBytes(size_t size, uint32_t seed = 1);

// Raw Linux attribute names of a path (with their "user." prefix).
std::vector<std::string> rawAttributeNames(const std::string& path);
std::string rawAttribute(const std::string& path, const std::string& linuxName);
bool hasRawAttribute(const std::string& path, const std::string& linuxName);

// Gives path an access list: the owner, one named user, the owning group,
// the mask and others, each with rwx bits (4, 2, 1). False where the file
// system keeps no access lists.
struct AccessList {
    int owner;
    uint32_t user;
    int userPermissions;
    int group;
    int mask;
    int others;
};
bool setAccessList(const std::string& path, const AccessList& list);

// Names of the entries of a folder, without "." and "..".
std::vector<std::string> folderEntries(const std::string& path);

}  // namespace testfiles
