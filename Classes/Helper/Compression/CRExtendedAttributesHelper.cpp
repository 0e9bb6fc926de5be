/*
 * Keeps the compressor's notes about a file in the file's own extended attributes: a marker for
 * files that cannot be compressed, and an encoded compression signature. The marker holds the
 * file's modification time, so it counts only while that time is unchanged and lapses by itself
 * once the content is written again. Nothing is cached here; every question is answered from the
 * attributes through the current file layer. Questions come by path or, for a file already open,
 * by descriptor.
 */
#include "CRExtendedAttributesHelper.h"

#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "HFSFileLayer.h"

namespace {

// The native time structure of a 64-bit build: seconds, then nanoseconds.
struct MarkerValue {
    int64_t seconds;
    int64_t nanoseconds;
};
// The struct is stored as raw bytes and readers check only its size, so a changed layout would
// make markers already on disk unreadable.
static_assert(sizeof(MarkerValue) == 16);

HFSFileLayer& files() { return HFSFileLayer::current(); }

}  // namespace

bool CRExtendedAttributesHelper::isAttribute(const char* name, const std::string& setAt)
{
    // Any failure to read counts as absent, so false does not prove that the attribute is missing.
    return files().getAttribute(setAt, name, nullptr, false) == 0;
}

bool CRExtendedAttributesHelper::isCompressionAttributeSetAt(const std::string& path)
{
    return isAttribute(kResourceForkAttribute, path) || isAttribute(kDecmpfsAttribute, path);
}

bool CRExtendedAttributesHelper::isUncompressableAttributeSetAt(const std::string& path)
{
    return isAttribute(kUncompressableAttribute, path);
}

bool CRExtendedAttributesHelper::setUncompressableAttributeAt(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return false;
    }
    // Setting an attribute leaves the modification time alone, so the marker does not invalidate
    // itself. With a time of 100 s and 5 ns it stores {100, 5}; a later write at 100 s and 9 ns no
    // longer matches.
    const MarkerValue value{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    return files().setAttribute(path, kUncompressableAttribute, &value, sizeof value, false) == 0;
}

bool CRExtendedAttributesHelper::removeUncompressableAttributeAt(const std::string& path)
{
    return files().removeAttribute(path, kUncompressableAttribute, false) == 0;
}

bool CRExtendedAttributesHelper::isUncompressableAttributeValidAt(const std::string& path, bool deleteIfNotValid)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return false;
    }
    return isUncompressableAttributeValidAt(path, st, deleteIfNotValid);
}

// The status must be fresh and belong to this path: an outdated one can make a good marker look
// stale and get it deleted.
bool CRExtendedAttributesHelper::isUncompressableAttributeValidAt(const std::string& path, const struct stat& st,
                                                                  bool deleteIfNotValid)
{
    std::vector<uint8_t> bytes;
    if (files().getAttribute(path, kUncompressableAttribute, &bytes, false) != 0 || bytes.size() != sizeof(MarkerValue)) {
        return false;  // absent, or another build's layout: left alone
    }
    MarkerValue value{};
    std::memcpy(&value, bytes.data(), sizeof value);
    const bool valid = value.seconds == st.st_mtim.tv_sec && value.nanoseconds == st.st_mtim.tv_nsec;
    if (!valid && deleteIfNotValid) {
        removeUncompressableAttributeAt(path);
    }
    return valid;
}

bool CRExtendedAttributesHelper::setCompressionSignature(const CRCompressionSignature& signature,
                                                         const std::string& atPath)
{
    struct stat st {};
    if (::lstat(atPath.c_str(), &st) != 0) {
        return false;
    }
    const std::vector<uint8_t> archive = signature.encodeWithCoder();
    // Readers take an empty value as no signature, so none is written.
    if (archive.empty()) {
        return false;
    }
    return files().setAttribute(atPath, kSignatureAttribute, archive.data(), archive.size(), false) == 0;
}

std::optional<CRCompressionSignature> CRExtendedAttributesHelper::compressionSignatureAtPath(const std::string& path)
{
    std::vector<uint8_t> archive;
    if (files().getAttribute(path, kSignatureAttribute, &archive, false) != 0 || archive.empty()) {
        return std::nullopt;
    }
    return CRCompressionSignature::initWithCoder(archive);
}

// Unlike the path variant, this tells a missing marker from an outdated one and deletes nothing.
CRExtendedAttributesHelper::Marker CRExtendedAttributesHelper::markerOfDescriptor(int fd, const struct stat& st)
{
    std::vector<uint8_t> bytes;
    if (files().getAttributeOfDescriptor(fd, kUncompressableAttribute, &bytes) != 0) {
        return Marker::None;
    }
    if (bytes.size() != sizeof(MarkerValue)) {
        return Marker::Stale;  // another build's layout
    }
    MarkerValue value{};
    std::memcpy(&value, bytes.data(), sizeof value);
    return value.seconds == st.st_mtim.tv_sec && value.nanoseconds == st.st_mtim.tv_nsec ? Marker::Valid
                                                                                          : Marker::Stale;
}

// The descriptor stays with the opened file even if another is renamed over its path meanwhile.
std::optional<CRCompressionSignature> CRExtendedAttributesHelper::compressionSignatureOfDescriptor(int fd)
{
    std::vector<uint8_t> archive;
    if (files().getAttributeOfDescriptor(fd, kSignatureAttribute, &archive) != 0 || archive.empty()) {
        return std::nullopt;
    }
    return CRCompressionSignature::initWithCoder(archive);
}
