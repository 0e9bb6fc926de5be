/*
 * Converts a signature to and from a keyed archive, building and reading the property-list tree
 * directly with libplist. In the archive, "$top" names the root by a UID, which is an index into
 * the "$objects" array, and the root names its class the same way. Decoding follows that path from
 * "$top" and gives up at the first link that is absent or of another type.
 */
#include "CRCompressionSignature.h"

#include <plist/plist.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace {

// Wall-clock seconds with their fraction, so age() shifts when the system clock is set.
double now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct PlistDeleter {
    // Frees a whole tree, so only the top node may have an owner; nodes added to a parent belong
    // to it.
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// The object an archive's UID refers to, within "$objects".
plist_t objectForUid(plist_t objects, plist_t uid)
{
    if (!uid || plist_get_node_type(uid) != PLIST_UID) {
        return nullptr;
    }
    uint64_t index = 0;
    plist_get_uid_val(uid, &index);
    // Compared at 64 bits before it is narrowed: with three objects, index 4294967297 is refused
    // here, whereas narrowed first it would wrap to 1 and pass.
    return index < plist_array_get_size(objects) ? plist_array_get_item(objects, uint32_t(index)) : nullptr;
}

}  // namespace

CRCompressionSignature CRCompressionSignature::signatureWithUncompressedSize(uint64_t size)
{
    return CRCompressionSignature(size, now());
}

double CRCompressionSignature::age() const { return now() - lastCompressed_; }

std::vector<uint8_t> CRCompressionSignature::encodeWithCoder() const
{
    Plist archive(plist_new_dict());
    plist_dict_set_item(archive.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_dict_set_item(archive.get(), "$version", plist_new_uint(100000));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(1));
    plist_dict_set_item(archive.get(), "$top", top);

    plist_t objects = plist_new_array();
    // Append order fixes the UIDs: "$null" is 0, the root 1 and the class description 2, matching
    // the plist_new_uid calls. An object inserted between them would shift the references.
    plist_array_append_item(objects, plist_new_string("$null"));
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "lastCompressed", plist_new_real(lastCompressed_));
    plist_dict_set_item(root, "uncompressedSize", plist_new_uint(uncompressedSize_));
    plist_dict_set_item(root, "$class", plist_new_uid(2));
    plist_array_append_item(objects, root);
    plist_t classInfo = plist_new_dict();
    plist_dict_set_item(classInfo, "$classname", plist_new_string("CRCompressionSignature"));
    plist_t classes = plist_new_array();
    plist_array_append_item(classes, plist_new_string("CRCompressionSignature"));
    plist_array_append_item(classes, plist_new_string("NSObject"));
    plist_dict_set_item(classInfo, "$classes", classes);
    plist_array_append_item(objects, classInfo);
    plist_dict_set_item(archive.get(), "$objects", objects);

    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(archive.get(), &bytes, &length);
    // If no bytes were produced the length counts as 0 and the result is empty, which the
    // compressor takes as no attribute to add.
    std::vector<uint8_t> encoded(bytes, bytes + (bytes ? length : 0));
    std::free(bytes);
    return encoded;
}

std::optional<CRCompressionSignature> CRCompressionSignature::initWithCoder(const std::vector<uint8_t>& archive)
{
    if (archive.empty()) {
        return std::nullopt;
    }
    plist_t parsed = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(archive.data()), uint32_t(archive.size()), &parsed);
    // Takes the tree before the first check, so every early return frees it. The nodes fetched
    // below are borrowed from it and are not freed singly.
    Plist owner(parsed);
    if (!parsed || plist_get_node_type(parsed) != PLIST_DICT) {
        return std::nullopt;
    }
    plist_t objects = plist_dict_get_item(parsed, "$objects");
    plist_t top = plist_dict_get_item(parsed, "$top");
    if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !top || plist_get_node_type(top) != PLIST_DICT) {
        return std::nullopt;
    }
    plist_t root = objectForUid(objects, plist_dict_get_item(top, "root"));
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        return std::nullopt;
    }
    plist_t when = plist_dict_get_item(root, "lastCompressed");
    plist_t size = plist_dict_get_item(root, "uncompressedSize");
    // The types must match exactly: a timestamp stored as an integer is refused. The root's
    // "$class" is not looked at.
    if (!when || plist_get_node_type(when) != PLIST_REAL || !size || plist_get_node_type(size) != PLIST_UINT) {
        return std::nullopt;
    }
    double lastCompressed = 0;
    uint64_t uncompressedSize = 0;
    plist_get_real_val(when, &lastCompressed);
    plist_get_uint_val(size, &uncompressedSize);
    return CRCompressionSignature(uncompressedSize, lastCompressed);
}
