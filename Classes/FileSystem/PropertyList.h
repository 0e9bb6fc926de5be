#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CRError.h"

// A property-list value in plain C++: boolean, integer, real, string, data,
// date, UID, array or dictionary. Reads XML or binary property lists through
// libplist and writes XML (or binary) files atomically: a temporary file
// beside the target, fsync, rename, fsync of the folder, so a reader sees the
// old file or the new one and never a part.
class PropertyList {
public:
    using Array = std::vector<PropertyList>;
    using Dictionary = std::map<std::string, PropertyList>;
    using Data = std::vector<uint8_t>;

    enum class Type { None, Boolean, Integer, Real, String, Data, Date, UID, Array, Dictionary };

    // Error codes of the domain below.
    enum ErrorCode {
        kErrorRead = 1,       // the file cannot be opened or read (see the text for the reason)
        kErrorMalformed = 2,  // the bytes are no property list
        kErrorTooLarge = 3,   // more bytes than a property list may have here
        kErrorWrite = 4,      // the file cannot be written or moved into place
        kErrorNotFound = 5,   // no file at the path
        kErrorEmpty = 6,      // no bytes at all (an empty file)
    };
    static constexpr const char* kErrorDomain = "com.brisvalenton.cramble.propertylist";
    // Larger files are refused rather than read into memory.
    static constexpr size_t kMaximumSize = 64u * 1024u * 1024u;

    PropertyList() = default;
    PropertyList(bool value) : value_(value) {}
    PropertyList(int value) : value_(Integer{static_cast<uint64_t>(static_cast<int64_t>(value))}) {}
    PropertyList(int64_t value) : value_(Integer{static_cast<uint64_t>(value)}) {}
    PropertyList(uint64_t value) : value_(Integer{value}) {}
    PropertyList(double value) : value_(value) {}
    PropertyList(const char* value) : value_(std::string(value)) {}
    PropertyList(std::string value) : value_(std::move(value)) {}
    PropertyList(Data value) : value_(std::move(value)) {}
    PropertyList(Array value) : value_(std::move(value)) {}
    PropertyList(Dictionary value) : value_(std::move(value)) {}
    // Written, dates are kept within what the format holds (32-bit seconds
    // from 2001, about 1933 to 2069); one that is no number becomes 2001-01-01.
    static PropertyList date(double secondsSince1970) { return PropertyList(Date{secondsSince1970}); }
    static PropertyList uid(uint64_t value) { return PropertyList(UIDValue{value}); }
    static PropertyList stringList(const std::vector<std::string>& strings);

    Type type() const { return static_cast<Type>(value_.index()); }
    bool isNone() const { return type() == Type::None; }

    // Typed access; nothing (or an empty pointer) when the value has another type.
    std::optional<bool> boolean() const;
    std::optional<int64_t> integer() const;           // the stored 64 bits, read as signed
    std::optional<uint64_t> unsignedInteger() const;  // the stored 64 bits, read as unsigned
    std::optional<double> real() const;
    std::optional<double> dateValue() const;  // seconds since 1970
    std::optional<uint64_t> uidValue() const;
    const std::string* string() const { return std::get_if<std::string>(&value_); }
    const Data* data() const { return std::get_if<Data>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }
    Array* array() { return std::get_if<Array>(&value_); }
    Dictionary* dictionary() { return std::get_if<Dictionary>(&value_); }

    // The strings of an array, in order, leaving out elements that are no
    // strings; nothing when this is no array.
    std::optional<std::vector<std::string>> strings() const;
    // The value under a key of a dictionary; nullptr when absent or no dictionary.
    const PropertyList* find(const std::string& key) const;

    bool operator==(const PropertyList& other) const { return value_ == other.value_; }

    // Reading: XML or binary, told apart by their first bytes.
    static std::optional<PropertyList> readFile(const std::string& path, CRError* error = nullptr);
    static std::optional<PropertyList> readBytes(const void* bytes, size_t size, CRError* error = nullptr);

    std::string xmlString() const;
    // Empty when a string or key is not well-formed UTF-8: libplist's binary
    // writer would store it unreadable (or silently changed), and XML keeps
    // such bytes as they are.
    Data binaryBytes() const;

    // Atomic replacement of the file at path (see above). The new file keeps
    // the mode of the one it replaces; a new file is readable by its owner only.
    bool writeFile(const std::string& path, CRError* error = nullptr) const;
    bool writeBinaryFile(const std::string& path, CRError* error = nullptr) const;

    // Writes bytes to path with the same atomic replacement.
    static bool writeBytesAtomically(const std::string& path, const void* bytes, size_t size, CRError* error = nullptr);

private:
    struct Integer {
        uint64_t bits;
        bool operator==(const Integer&) const = default;
    };
    struct Date {
        double secondsSince1970;
        bool operator==(const Date&) const = default;
    };
    struct UIDValue {
        uint64_t value;
        bool operator==(const UIDValue&) const = default;
    };
    explicit PropertyList(Date value) : value_(value) {}
    explicit PropertyList(UIDValue value) : value_(value) {}

    // Order matches Type.
    std::variant<std::monostate, bool, Integer, double, std::string, Data, Date, UIDValue, Array, Dictionary> value_;

    friend class PropertyListConversion;
};
