/*
 * Converts a signature to and from a keyed archive in a binary property list, and reads one from
 * an open file's extended attribute. encode() lays out an object table whose entries refer to each
 * other by index, and decode() follows those references back, starting at $top. ofDescriptor()
 * fetches the attribute's bytes through HFSFileLayer and hands them to decode(). A failure at any
 * stage of reading gives nullopt, so callers see a missing attribute and a malformed one alike.
 */
#include "BVCompressionSignature.h"

#include "HFSFileLayer.h"
#include "PropertyList.h"

std::vector<uint8_t> BVCompressionSignature::encode() const
{
    PropertyList::Dictionary root;
    root["lastCompressed"] = PropertyList(lastCompressed);
    root["uncompressedSize"] = PropertyList(uncompressedSize);
    // Index 2 is the position of classInfo in the $objects array below, so reordering that array
    // means changing this number too.
    root["$class"] = PropertyList::uid(2);
    PropertyList::Dictionary classInfo;
    classInfo["$classname"] = "CRCompressionSignature";
    classInfo["$classes"] = PropertyList::stringList({"CRCompressionSignature", "NSObject"});

    PropertyList::Dictionary archive;
    archive["$archiver"] = "NSKeyedArchiver";
    archive["$version"] = PropertyList(uint64_t(100000));
    archive["$top"] = PropertyList(PropertyList::Dictionary{{"root", PropertyList::uid(1)}});
    archive["$objects"] = PropertyList(PropertyList::Array{"$null", PropertyList(std::move(root)),
                                                           PropertyList(std::move(classInfo))});
    return PropertyList(std::move(archive)).binaryBytes();
}

std::optional<BVCompressionSignature> BVCompressionSignature::decode(const std::vector<uint8_t>& archive)
{
    // Anyone who may write the file may write this attribute: the guarded
    // reader refuses lists built to exhaust the parser.
    const auto parsed = PropertyList::readBytes(archive.data(), archive.size());
    if (!parsed) {
        return std::nullopt;
    }
    const PropertyList* objects = parsed->find("$objects");
    const PropertyList* top = parsed->find("$top");
    const PropertyList* rootUid = top ? top->find("root") : nullptr;
    if (!objects || !objects->array() || !rootUid || !rootUid->uidValue()) {
        return std::nullopt;
    }
    const uint64_t index = rootUid->uidValue().value_or(0);
    // The index comes from the file's bytes: with three objects, an index of 3 is refused here
    // instead of reading past the end.
    if (index >= objects->array()->size()) {
        return std::nullopt;
    }
    const PropertyList& root = (*objects->array())[index];
    const PropertyList* when = root.find("lastCompressed");
    const PropertyList* size = root.find("uncompressedSize");
    const auto lastCompressed = when ? when->real() : std::nullopt;
    const auto uncompressedSize = size ? size->unsignedInteger() : std::nullopt;
    if (!lastCompressed || !uncompressedSize) {
        return std::nullopt;
    }
    return BVCompressionSignature{*lastCompressed, *uncompressedSize};
}

std::optional<BVCompressionSignature> BVCompressionSignature::ofDescriptor(int fd)
{
    std::vector<uint8_t> value;
    if (HFSFileLayer::current().getAttributeOfDescriptor(fd, kAttributeName, &value) != 0) {
        return std::nullopt;
    }
    return decode(value);
}
