/*
 * Reads and writes extended attributes through the current HFSFileLayer, which does the actual
 * access. Objects and strings are turned into bytes and stored by setData; reading goes the other
 * way, from dataForKey through a decoding step. Values are checked before anything is written, so
 * a refused one leaves the stored attribute as it was.
 */
#include "TWXattrMetadataStore.h"


#include "HFSFileLayer.h"

namespace {

// Takes the sequence length from the lead byte, then requires that many continuation bytes of the
// form 10xxxxxx. For E2 82 AC, E2 >> 4 is 0xE, so the length is 3, and 82 and AC both give 0x80
// under the mask. An empty string passes.
bool isValidUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0, n = text.size();
    while (i < n) {
        const unsigned char c = bytes[i];
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // Length 0 marks a byte that cannot start a sequence; the second test keeps the loop below
        // from reading past the end of a cut-off one.
        if (length == 0 || i + length > n) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

}  // namespace

std::vector<std::string> TWXattrMetadataStore::allKeysAtPath(const std::string& path, bool traverseLink)
{
    std::vector<std::string> names;
    // Names left by a failed listing are dropped, so callers cannot tell failure from a path
    // without attributes.
    if (HFSFileLayer::current().listAttributes(path, names, traverseLink) != 0) {
        names.clear();
    }
    return names;
}

std::optional<std::vector<uint8_t>> TWXattrMetadataStore::dataForKey(const std::string& key, const std::string& path,
                                                                     bool traverseLink)
{
    std::vector<uint8_t> value;
    if (HFSFileLayer::current().getAttribute(path, key, &value, traverseLink) != 0) {
        return std::nullopt;
    }
    return value;
}

bool TWXattrMetadataStore::setData(const std::vector<uint8_t>& data, const std::string& key, const std::string& path,
                                   bool traverseLink, CRError* error)
{
    const int failure = HFSFileLayer::current().setAttribute(path, key, data.data(), data.size(), traverseLink);
    if (failure != 0) {
        CRError::set(error, CRError::kXattrDomain, failure, {});
        return false;
    }
    return true;
}

bool TWXattrMetadataStore::setObject(const PropertyList& object, const std::string& key, const std::string& path,
                                     bool traverseLink, CRError* error)
{
    if (object.isNone()) {
        // Code 0 because no system call failed; the text alone tells the reason.
        CRError::set(error, CRError::kXattrDomain, 0, "TWXattrMetastoreCantSerialize");
        return false;
    }
    const std::string xml = object.xmlString();
    return setData(std::vector<uint8_t>(xml.begin(), xml.end()), key, path, traverseLink, error);
}

bool TWXattrMetadataStore::setString(const std::string& string, const std::string& key, const std::string& path,
                                     bool traverseLink, CRError* error)
{
    if (!isValidUtf8(string)) {
        CRError::set(error, CRError::kXattrDomain, 0, "Couldn't convert string to UTF8 for xattr storage.");
        return false;
    }
    return setData(std::vector<uint8_t>(string.begin(), string.end()), key, path, traverseLink, error);
}

std::optional<PropertyList> TWXattrMetadataStore::objectForKey(const std::string& key, const std::string& path,
                                                              bool traverseLink, CRError* error)
{
    auto bytes = dataForKey(key, path, traverseLink);
    if (!bytes) {
        // An unreadable attribute leaves the error slot untouched; only bytes that fail to parse
        // fill it.
        return std::nullopt;
    }
    auto object = PropertyList::readBytes(bytes->data(), bytes->size());
    if (!object) {
        CRError::set(error, CRError::kXattrDomain, 0, "TWXattrMetastoreCantUnserialize");
    }
    return object;
}

std::optional<std::string> TWXattrMetadataStore::stringForKey(const std::string& key, const std::string& path,
                                                              bool traverseLink)
{
    auto bytes = dataForKey(key, path, traverseLink);
    // An empty value counts as absent here, while dataForKey returns it as an empty vector.
    if (!bytes || bytes->empty()) {
        return std::nullopt;
    }
    std::string text(bytes->begin(), bytes->end());
    if (!isValidUtf8(text)) {
        return std::nullopt;
    }
    return text;
}
