#include "CRCompressionSignature.h"


#include <chrono>

#include "PropertyList.h"

namespace {

double now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

CRCompressionSignature CRCompressionSignature::signatureWithUncompressedSize(uint64_t size)
{
    return CRCompressionSignature(size, now());
}

double CRCompressionSignature::age() const { return now() - lastCompressed_; }

std::vector<uint8_t> CRCompressionSignature::encodeWithCoder() const
{
    PropertyList::Dictionary root;
    root["lastCompressed"] = PropertyList(lastCompressed_);
    root["uncompressedSize"] = PropertyList(uncompressedSize_);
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

std::optional<CRCompressionSignature> CRCompressionSignature::initWithCoder(const std::vector<uint8_t>& archive)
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
    return CRCompressionSignature(*uncompressedSize, *lastCompressed);
}
