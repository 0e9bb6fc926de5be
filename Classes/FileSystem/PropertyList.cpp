/*
 * Turns property list bytes into values that own their contents, and turns values back into XML or
 * binary files. Reading goes from readFile through readBytes, which has the guard check the bytes
 * before libplist parses them, then checks the tree and copies it with
 * PropertyListConversion::fromNode. Writing goes the other way: toNode builds a libplist tree,
 * libplist serialises it, and writeBytesAtomically puts the result in place with a rename. The
 * accessors in between look at the one alternative held in value_ and convert nothing. Failures
 * are told through an empty result or false, with the reason in the optional CRError slot.
 */
#include "PropertyList.h"

#include "FileDescriptor.h"
#include "PropertyListGuard.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>

// libplist counts dates from 2001-01-01.
static constexpr double kSecondsFrom1970To2001 = 978307200.0;

namespace {

// Lets a unique_ptr own a libplist tree. plist_free releases the node with everything below it, so
// a handle belongs on a root, not on a child that its container still owns.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

// Copies the text at once, since a later strerror call may reuse the buffer.
std::string errnoText(int error) { return std::strerror(error); }

// Gives "/a" for "/a/b.plist", "/" for "/b.plist" and "." for "b.plist", so the answer can be
// opened as a directory in each case.
std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The part after the last slash: "b.plist" for "/a/b.plist", and the whole path when it has no
// slash.
std::string nameOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// libplist parses binary lists and frees every list recursively: anything
// nested deeper than this (property lists here are shallow) is refused
// before it reaches libplist (see PropertyListGuard).
constexpr int kMaximumDepth = 256;

}  // namespace

// Converts between libplist nodes and values; a friend so it sees the
// private alternatives.
class PropertyListConversion {
public:
    // Copies the node and everything below it into a value, so the tree may be freed afterwards.
    // The getters fill variables that start at zero or null, which gives a defined result even if
    // a getter sets nothing. A null node or an unhandled type becomes an empty value rather than
    // an error.
    static PropertyList fromNode(plist_t node, int depth)
    {
        // Nesting this deep is no property list anyone writes; stop before the stack does.
        if (!node || depth > kMaximumDepth) {
            return {};
        }
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return PropertyList(value != 0);
        }
        case PLIST_UINT: {
            uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return PropertyList(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return PropertyList(value);
        }
        case PLIST_STRING:
        // Keys and strings have separate getters in libplist but become the same kind of value
        // here. Both getters hand out an allocated copy, which is freed once the value holds its
        // own.
        case PLIST_KEY: {
            char* value = nullptr;
            if (plist_get_node_type(node) == PLIST_STRING) {
                plist_get_string_val(node, &value);
            } else {
                plist_get_key_val(node, &value);
            }
            PropertyList result(std::string(value ? value : ""));
            std::free(value);
            return result;
        }
        case PLIST_DATA: {
            char* value = nullptr;
            uint64_t length = 0;
            plist_get_data_val(node, &value, &length);
            // The length comes from libplist, not from a terminator, so zero bytes inside the data
            // are kept.
            PropertyList::Data bytes(reinterpret_cast<uint8_t*>(value), reinterpret_cast<uint8_t*>(value) + length);
            std::free(value);
            return PropertyList(std::move(bytes));
        }
        case PLIST_DATE: {
            int32_t seconds = 0;
            int32_t microseconds = 0;
            plist_get_date_val(node, &seconds, &microseconds);
            // Moves the epoch from 2001 to 1970: 1 second and 500000 microseconds become
            // 978307201.5.
            return PropertyList::date(kSecondsFrom1970To2001 + seconds + microseconds / 1e6);
        }
        case PLIST_UID: {
            uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return PropertyList::uid(value);
        }
        case PLIST_ARRAY: {
            PropertyList::Array array;
            const uint32_t count = plist_array_get_size(node);
            array.reserve(count);
            for (uint32_t i = 0; i < count; ++i) {
                // The item still belongs to the array node and must not be freed here. Each level
                // adds one to the depth, which the test at the top compares with the limit.
                array.push_back(fromNode(plist_array_get_item(node, i), depth + 1));
            }
            return PropertyList(std::move(array));
        }
        case PLIST_DICT: {
            PropertyList::Dictionary dictionary;
            plist_dict_iter iterator = nullptr;
            plist_dict_new_iter(node, &iterator);
            while (iterator) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iterator, &key, &value);
                // The iterator itself stays non-null, so a null key is what ends the loop once the
                // entries are used up.
                if (!key) {
                    break;
                }
                // The key is copied into the dictionary before libplist's own copy is freed; the
                // value node stays with its parent.
                dictionary[key] = fromNode(value, depth + 1);
                std::free(key);
            }
            // libplist allocates the iterator and leaves freeing it to the caller.
            std::free(iterator);
            return PropertyList(std::move(dictionary));
        }
        default:
            return {};
        }
    }

    // Builds a new libplist tree, which the caller must free; both callers here put it straight
    // into a PlistHandle. The visitor chooses the node type at compile time from the alternative
    // held, and the last branch takes the one kind left, the dictionary.
    static plist_t toNode(const PropertyList& value)
    {
        return std::visit(
            [](const auto& alternative) -> plist_t {
                using T = std::decay_t<decltype(alternative)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    // A property list has no null: an absent value is written as an empty string.
                    return plist_new_string("");
                } else if constexpr (std::is_same_v<T, bool>) {
                    return plist_new_bool(alternative ? 1 : 0);
                } else if constexpr (std::is_same_v<T, PropertyList::Integer>) {
                    return plist_new_uint(alternative.bits);
                } else if constexpr (std::is_same_v<T, double>) {
                    return plist_new_real(alternative);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    return plist_new_string(alternative.c_str());
                } else if constexpr (std::is_same_v<T, PropertyList::Data>) {
                    return plist_new_data(reinterpret_cast<const char*>(alternative.data()), alternative.size());
                } else if constexpr (std::is_same_v<T, PropertyList::Date>) {
                    // libplist holds 32-bit seconds from 2001 (about 1933 to 2069):
                    // later or earlier dates are kept at those ends, and a date
                    // that is no number at all is 2001-01-01.
                    double since2001 = alternative.secondsSince1970 - kSecondsFrom1970To2001;
                    since2001 = std::isnan(since2001) ? 0.0 : std::clamp(since2001, double(INT32_MIN), double(INT32_MAX));
                    // Rounding down rather than towards zero keeps the microseconds from being
                    // negative: -0.25 becomes -1 second and 750000 microseconds, which fromNode
                    // adds up to -0.25 again.
                    double whole = std::floor(since2001);
                    long microseconds = std::lround((since2001 - whole) * 1e6);
                    // Rounding can reach a full second: 0.9999999 gives 1000000 microseconds,
                    // which is carried over as 1 second and 0 microseconds.
                    if (microseconds >= 1000000) {
                        whole = std::min(whole + 1, double(INT32_MAX));
                        microseconds = 0;
                    }
                    return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(microseconds));
                } else if constexpr (std::is_same_v<T, PropertyList::UIDValue>) {
                    return plist_new_uid(alternative.value);
                } else if constexpr (std::is_same_v<T, PropertyList::Array>) {
                    plist_t array = plist_new_array();
                    for (const auto& element : alternative) {
                        // The array takes ownership of the appended node, so freeing the root
                        // later frees it too.
                        plist_array_append_item(array, toNode(element));
                    }
                    return array;
                } else {
                    plist_t dictionary = plist_new_dict();
                    for (const auto& [key, element] : alternative) {
                        // The dictionary takes over the value node in the same way, but makes its
                        // own copy of the key.
                        plist_dict_set_item(dictionary, key.c_str(), toNode(element));
                    }
                    return dictionary;
                }
            },
            value.value_);
    }
};

// Makes an array value with one string element for each entry, in the same order; strings() turns
// it back into a list.
PropertyList PropertyList::stringList(const std::vector<std::string>& strings)
{
    Array array;
    array.reserve(strings.size());
    for (const auto& string : strings) {
        array.emplace_back(string);
    }
    return PropertyList(std::move(array));
}

// Answers for a stored boolean alone: an integer 1 gives nullopt, not true. The other scalar
// accessors are as strict about their own kind.
std::optional<bool> PropertyList::boolean() const
{
    if (const bool* value = std::get_if<bool>(&value_)) {
        return *value;
    }
    return std::nullopt;
}

// Reads the stored 64 bits as signed, while unsignedInteger() reads the same bits as unsigned.
// With all bits set, this gives -1 and the other 18446744073709551615, so the caller must know
// which meaning applies.
std::optional<int64_t> PropertyList::integer() const
{
    if (const Integer* value = std::get_if<Integer>(&value_)) {
        return static_cast<int64_t>(value->bits);
    }
    return std::nullopt;
}

std::optional<uint64_t> PropertyList::unsignedInteger() const
{
    if (const Integer* value = std::get_if<Integer>(&value_)) {
        return value->bits;
    }
    return std::nullopt;
}

// A number stored as an integer gives nullopt here; a caller that accepts both kinds has to ask
// integer() too.
std::optional<double> PropertyList::real() const
{
    if (const double* value = std::get_if<double>(&value_)) {
        return *value;
    }
    return std::nullopt;
}

// Seconds since 1970, whatever epoch the file format uses; fromNode and toNode do the shifting.
std::optional<double> PropertyList::dateValue() const
{
    if (const Date* value = std::get_if<Date>(&value_)) {
        return value->secondsSince1970;
    }
    return std::nullopt;
}

std::optional<uint64_t> PropertyList::uidValue() const
{
    if (const UIDValue* value = std::get_if<UIDValue>(&value_)) {
        return value->value;
    }
    return std::nullopt;
}

// Gives nullopt when the value is no array, but skips elements that are not strings: an array of
// "a", 1 and "b" gives "a" and "b". Positions in the result may therefore differ from those in the
// array.
std::optional<std::vector<std::string>> PropertyList::strings() const
{
    const Array* elements = array();
    if (!elements) {
        return std::nullopt;
    }
    std::vector<std::string> result;
    result.reserve(elements->size());
    for (const auto& element : *elements) {
        if (const std::string* text = element.string()) {
            result.push_back(*text);
        }
    }
    return result;
}

// Gives null both for a missing key and for a value that is no dictionary. The pointer leads into
// this value's own dictionary, so it must not be used after that entry or this value is gone.
const PropertyList* PropertyList::find(const std::string& key) const
{
    const Dictionary* entries = dictionary();
    if (!entries) {
        return nullptr;
    }
    const auto found = entries->find(key);
    return found == entries->end() ? nullptr : &found->second;
}

// Parses in a fixed order: size limits, the guard's look at the raw bytes, libplist, then a depth
// check of the finished tree. The guard has to come before libplist because the parser itself may
// recurse.
std::optional<PropertyList> PropertyList::readBytes(const void* bytes, size_t size, CRError* error)
{
    // This comes before the casts to uint32_t below; a size within 64 MiB passes through them
    // unchanged.
    if (size > kMaximumSize) {
        CRError::set(error, kErrorDomain, kErrorTooLarge, "the property list is larger than 64 MiB");
        return std::nullopt;
    }
    const char* text = static_cast<const char*>(bytes);
    if (size == 0) {
        CRError::set(error, kErrorDomain, kErrorEmpty, "the file is empty");
        return std::nullopt;
    }
    // libplist 2.2 reads XML and binary lists only; everything that is not
    // binary goes to the XML parser, so the XML guard sees it first.
    const bool binary = size >= 8 && plist_is_binary(text, static_cast<uint32_t>(size));
    // The guard must examine the same form that is parsed below, so one test of the header decides
    // both.
    const auto verdict = binary ? PropertyListGuard::examineBinary(static_cast<const uint8_t*>(bytes), size, kMaximumDepth)
                                : PropertyListGuard::examineXml(text, size, kMaximumDepth);
    if (verdict == PropertyListGuard::Verdict::TooDeep) {
        CRError::set(error, kErrorDomain, kErrorMalformed, "the property list is nested too deeply");
        return std::nullopt;
    }
    if (verdict == PropertyListGuard::Verdict::Malformed) {
        CRError::set(error, kErrorDomain, kErrorMalformed, "not a property list");
        return std::nullopt;
    }
    plist_t node = nullptr;
    if (binary) {
        plist_from_bin(text, static_cast<uint32_t>(size), &node);
    } else {
        plist_from_xml(text, static_cast<uint32_t>(size), &node);
    }
    if (!node) {
        CRError::set(error, kErrorDomain, kErrorMalformed, "not a property list");
        return std::nullopt;
    }
    // Should the byte check ever be fooled, the tree itself is still not
    // handed to anything recursive.
    if (!PropertyListGuard::treeIsShallowEnough(node, kMaximumDepth)) {
        // plist_free would recurse through the very depth that was just refused, so the tree is
        // taken apart another way.
        PropertyListGuard::freeWithoutRecursion(node);
        CRError::set(error, kErrorDomain, kErrorMalformed, "the property list is nested too deeply");
        return std::nullopt;
    }
    // Ownership starts only after the depth check, since the handle frees recursively. The
    // returned value is a full copy, so the tree can go when this returns.
    PlistHandle handle(node);
    return PropertyListConversion::fromNode(node, 0);
}

// Reads the whole file into memory and hands it to readBytes.
std::optional<PropertyList> PropertyList::readFile(const std::string& path, CRError* error)
{
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        // Saved at once, because building the message may change errno.
        const int cause = errno;
        CRError::set(error, kErrorDomain, cause == ENOENT ? kErrorNotFound : kErrorRead,
                     path + ": " + errnoText(cause));
        return std::nullopt;
    }
    struct stat st {};
    // Asks the open descriptor rather than the path, so the answer is about the file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        CRError::set(error, kErrorDomain, kErrorRead, path + ": not a regular file");
        return std::nullopt;
    }
    Data bytes;
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            CRError::set(error, kErrorDomain, kErrorRead, path + ": " + errnoText(errno));
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        // Counts the bytes really read, so a file that grows during reading is stopped too. A file
        // of exactly the limit passes.
        if (bytes.size() + static_cast<size_t>(got) > kMaximumSize) {
            CRError::set(error, kErrorDomain, kErrorTooLarge, path + ": larger than 64 MiB");
            return std::nullopt;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    // A local slot lets the path be put before the parser's message while its code is kept.
    CRError parseError;
    auto value = readBytes(bytes.data(), bytes.size(), &parseError);
    if (!value) {
        CRError::set(error, kErrorDomain, parseError.code, path + ": " + parseError.description);
    }
    return value;
}

// Gives an empty string when libplist produces no XML, which writeFile takes as failure.
std::string PropertyList::xmlString() const
{
    PlistHandle node(PropertyListConversion::toNode(*this));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(static_cast<plist_t>(node.get()), &xml, &length);
    std::string result(xml ? xml : "", xml ? length : 0);
    plist_to_xml_free(xml);
    return result;
}

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool isWellFormedUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        uint32_t lowest;
        uint32_t code;
        // The lead byte gives the length, the smallest code that needs that length, and the first
        // bits of the code. E2 82 AC starts with 2, grows to 0x82 and then to 0x20AC, which is
        // above 0x800 and so accepted.
        if ((lead & 0xE0) == 0xC0) {
            length = 2, lowest = 0x80, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, lowest = 0x800, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, lowest = 0x10000, code = lead & 0x07;
        } else {
            // Reached by a continuation byte with no lead before it (80 to BF) and by F8 to FF,
            // which start no sequence.
            return false;
        }
        // Must come before the loop below, which reads length - 1 further bytes. As i is less than
        // size, the subtraction cannot wrap.
        if (size - i < length) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // C0 80 decodes to 0, below 0x80, and is refused as overlong; ED A0 80 gives the surrogate
        // 0xD800, and F4 90 80 80 gives 0x110000, past the end.
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Without recursion: a value may be as deep as its maker made it.
bool stringsAreWellFormedUtf8(const PropertyList& root)
{
    // Holds pointers into the root, which must stay unchanged during the walk. Values are visited
    // last in, first out, which does not matter as one bad string settles the answer.
    std::vector<const PropertyList*> pending{&root};
    while (!pending.empty()) {
        const PropertyList* value = pending.back();
        pending.pop_back();
        if (const std::string* text = value->string(); text && !isWellFormedUtf8(*text)) {
            return false;
        }
        if (const auto* array = value->array()) {
            for (const auto& element : *array) {
                pending.push_back(&element);
            }
        } else if (const auto* dictionary = value->dictionary()) {
            for (const auto& [key, element] : *dictionary) {
                if (!isWellFormedUtf8(key)) {
                    return false;
                }
                pending.push_back(&element);
            }
        }
    }
    return true;
}

}  // namespace

// Gives no bytes at all when a string or key is not UTF-8 or when libplist produces nothing, so
// callers must treat an empty result as failure.
PropertyList::Data PropertyList::binaryBytes() const
{
    if (!stringsAreWellFormedUtf8(*this)) {
        return {};
    }
    PlistHandle node(PropertyListConversion::toNode(*this));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(node.get()), &bytes, &length);
    Data result(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + (bytes ? length : 0));
    plist_to_bin_free(bytes);
    return result;
}

bool PropertyList::writeFile(const std::string& path, CRError* error) const
{
    const std::string xml = xmlString();
    if (xml.empty()) {
        CRError::set(error, kErrorDomain, kErrorWrite, path + ": the value cannot be written as XML");
        return false;
    }
    return writeBytesAtomically(path, xml.data(), xml.size(), error);
}

bool PropertyList::writeBinaryFile(const std::string& path, CRError* error) const
{
    // binaryBytes makes the same check but can only answer with nothing; testing here first gives
    // the caller the actual reason.
    if (!stringsAreWellFormedUtf8(*this)) {
        CRError::set(error, kErrorDomain, kErrorWrite,
                     path + ": a string or key is not UTF-8, which the binary form cannot hold");
        return false;
    }
    const Data bytes = binaryBytes();
    if (bytes.empty()) {
        CRError::set(error, kErrorDomain, kErrorWrite, path + ": the value cannot be written in binary form");
        return false;
    }
    return writeBytesAtomically(path, bytes.data(), bytes.size(), error);
}

// Writes a temporary file beside the target, flushes it and renames it over the target, so a
// reader of the path finds either the old contents or the new, not a part. If a step up to the
// rename fails, the old file stays as it was.
bool PropertyList::writeBytesAtomically(const std::string& path, const void* bytes, size_t size, CRError* error)
{
    const std::string folder = folderOf(path);
    // For "a/b.plist" this is "a/.b.plist.XXXXXX". It lies in the target's folder because rename
    // cannot cross file systems.
    std::string temporary = folder + "/." + nameOf(path) + ".XXXXXX";
    const auto fail = [&](const std::string& step, int cause) {
        CRError::set(error, kErrorDomain, kErrorWrite, path + ": " + step + ": " + errnoText(cause));
        return false;
    };

    // mkostemp replaces the X's in the string itself, so from here on temporary holds the real
    // name, which both the cleanup and the rename use.
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) {
        return fail("cannot create a temporary file", errno);
    }
    // Remove the temporary file on every way out but the successful rename.
    bool installed = false;
    // Set up only once the file exists, so a failed creation removes nothing. It holds references,
    // and therefore sees installed as it stands when the function returns.
    struct Cleanup {
        const std::string& name;
        const bool& installed;
        ~Cleanup()
        {
            if (!installed) {
                ::unlink(name.c_str());
            }
        }
    } cleanup{temporary, installed};

    struct stat previous {};
    // The rename puts a new file in place of the old, so the old permission bits are carried over
    // first: mode 0100644 gives 0644. With no regular file there before, the owner-only mode from
    // mkostemp stays.
    if (::stat(path.c_str(), &previous) == 0 && S_ISREG(previous.st_mode)) {
        ::fchmod(file.get(), previous.st_mode & 07777);
    }
    if (!FileDescriptor::writeAll(file.get(), bytes, size)) {
        return fail("cannot write", errno);
    }
    // Has to precede the rename; otherwise a crash could leave the final name on a file whose
    // contents never reached the disk.
    if (::fsync(file.get()) != 0) {
        return fail("cannot flush", errno);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return fail("cannot move into place", errno);
    }
    // From here the temporary name no longer exists, and the cleanup must leave it alone.
    installed = true;
    // The rename itself is durable only once the folder is.
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new contents are already in place, so the result does not depend on opening or flushing
    // the folder.
    if (directory.get() >= 0) {
        ::fsync(directory.get());
    }
    return true;
}
