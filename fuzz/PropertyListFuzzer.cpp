// Settings files, exclusion lists and the lists inside alias records and
// signatures: anything may be handed to the property-list reader.

#include <cstdio>
#include <cstdlib>

#include "FuzzSeeds.h"
#include "PropertyList.h"

namespace {

PropertyList sample()
{
    PropertyList::Dictionary dictionary;
    dictionary["active"] = true;
    dictionary["count"] = int64_t{-3};
    dictionary["real"] = 0.5;
    dictionary["text"] = "caf\xc3\xa9 <&>";
    dictionary["bytes"] = PropertyList::Data{0, 1, 255};
    dictionary["when"] = PropertyList::date(1700000000);
    dictionary["list"] = PropertyList::stringList({"/home/me/Music", ".iso"});
    dictionary["nested"] = PropertyList::Dictionary{{"inner", PropertyList::Array{PropertyList::uid(1)}}};
    return PropertyList(std::move(dictionary));
}

std::vector<fuzzseeds::Seed> seeds()
{
    const PropertyList value = sample();
    const std::string xml = value.xmlString();
    return {
        fuzzseeds::bytes(xml),
        value.binaryBytes(),
        fuzzseeds::bytes("<?xml version=\"1.0\"?><!DOCTYPE plist [ <!ENTITY e \"x\"> ]><plist version=\"1.0\">"
                         "<array><!-- </array> --><string><![CDATA[</array>]]></string><?pi x?><array/></array>"
                         "</plist>"),
        PropertyList::stringList({"a", "b"}).binaryBytes(),
    };
}

// What this program writes it must be able to read again.
void checkReadsBack(const std::string& what, const void* bytes, size_t size)
{
    CRError error;
    if (!PropertyList::readBytes(bytes, size, &error)) {
        std::fprintf(stderr, "our own %s output does not read back: %s\n", what.c_str(), error.description.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzseeds::writeIfAsked(seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto value = PropertyList::readBytes(data, size);
    if (!value) {
        return 0;
    }
    const std::string xml = value->xmlString();
    checkReadsBack("XML", xml.data(), xml.size());
    // Empty when a string is not UTF-8, which only XML can hold.
    if (const auto binary = value->binaryBytes(); !binary.empty()) {
        checkReadsBack("binary", binary.data(), binary.size());
    }
    return 0;
}
