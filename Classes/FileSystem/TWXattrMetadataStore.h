#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CRError.h"
#include "PropertyList.h"

// Values stored under extended-attribute names on a path: raw bytes, UTF-8
// strings, or property-list objects as XML. traverseLink = false acts on a
// symbolic link itself. Failures never throw: writes answer false with an
// error of the xattr domain whose code is the errno; reads answer nothing.
class TWXattrMetadataStore {
public:
    static std::vector<std::string> allKeysAtPath(const std::string& path, bool traverseLink);
    static std::optional<std::vector<uint8_t>> dataForKey(const std::string& key, const std::string& path,
                                                          bool traverseLink);
    static bool setData(const std::vector<uint8_t>& data, const std::string& key, const std::string& path,
                        bool traverseLink, CRError* error = nullptr);
    // A value that cannot be serialised fails with the description
    // "TWXattrMetastoreCantSerialize" (code 0).
    static bool setObject(const PropertyList& object, const std::string& key, const std::string& path, bool traverseLink,
                          CRError* error = nullptr);
    static bool setString(const std::string& string, const std::string& key, const std::string& path,
                          bool traverseLink, CRError* error = nullptr);
    // Bytes that are no property list answer nothing, with
    // "TWXattrMetastoreCantUnserialize" in the slot.
    static std::optional<PropertyList> objectForKey(const std::string& key, const std::string& path, bool traverseLink,
                                CRError* error = nullptr);
    static std::optional<std::string> stringForKey(const std::string& key, const std::string& path,
                                                   bool traverseLink);
};
