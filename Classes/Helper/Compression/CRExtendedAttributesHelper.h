#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "CRCompressionSignature.h"

// The helper's attribute questions and its two markers on files. Every call
// acts on the path itself: a symbolic link is never followed. Failures of
// the platform read as NO or nothing.
class CRExtendedAttributesHelper {
public:
    static constexpr const char* kUncompressableAttribute = "com.brisvalenton.cramble.exclude";
    static constexpr const char* kSignatureAttribute = "com.brisvalenton.cramble.signature";
    static constexpr const char* kDecmpfsAttribute = "com.apple.decmpfs";
    static constexpr const char* kResourceForkAttribute = "com.apple.ResourceFork";
    static constexpr const char* kXcodeGeneratedAttribute = "com.apple.XcodeGenerated";

    static bool isAttribute(const char* name, const std::string& setAt);
    static bool isCompressionAttributeSetAt(const std::string& path);

    // The uncompressable marker holds the file's modification time; it is
    // valid while that time is unchanged.
    static bool isUncompressableAttributeSetAt(const std::string& path);
    static bool setUncompressableAttributeAt(const std::string& path);
    static bool removeUncompressableAttributeAt(const std::string& path);
    static bool isUncompressableAttributeValidAt(const std::string& path, bool deleteIfNotValid = false);
    // The same against a status the caller has just read (a walk has one).
    static bool isUncompressableAttributeValidAt(const std::string& path, const struct stat& status,
                                                 bool deleteIfNotValid);

    static bool setCompressionSignature(const CRCompressionSignature& signature, const std::string& atPath);
    static std::optional<CRCompressionSignature> compressionSignatureAtPath(const std::string& path);

    // The same reads through an open file, for a caller that examines the
    // file once through its descriptor. markerOfDescriptor: absent, or
    // whether it is valid against the status given.
    enum class Marker { None, Valid, Stale };
    static Marker markerOfDescriptor(int fd, const struct stat& status);
    static std::optional<CRCompressionSignature> compressionSignatureOfDescriptor(int fd);
};
