/*
 * Checks the guard that looks over property lists before libplist parses them, and the measuring
 * and freeing of trees too deep for recursion. Trees are built through libplist, binary lists byte
 * by byte and XML as text, so that each case differs from a good list in one known way. The guard
 * sorts input into acceptable, malformed or too deep. For binary input the reader is asked as
 * well, because it must refuse whatever the guard refuses.
 */
#include <gtest/gtest.h>

#include <string>

#include "PropertyList.h"
#include "PropertyListGuard.h"

using Verdict = PropertyListGuard::Verdict;

namespace {

// Nested containers built through libplist itself, alternating arrays and
// dictionaries, the innermost holding a string.
plist_t nestedTree(int levels)
{
    plist_t inner = plist_new_string("leaf");
    for (int i = 0; i < levels; ++i) {
        plist_t outer;
        if (i % 2) {
            outer = plist_new_dict();
            plist_dict_set_item(outer, "first", plist_new_bool(1));
            plist_dict_set_item(outer, "inner", inner);
        } else {
            outer = plist_new_array();
            plist_array_append_item(outer, plist_new_uint(7));
            plist_array_append_item(outer, inner);
        }
        inner = outer;
    }
    return inner;
}

// Puts the highest byte first: a value of 0x0102 at width 2 gives 01 and then 02.
std::string bigEndian(uint64_t value, int width)
{
    std::string bytes;
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
        bytes.push_back(char((value >> shift) & 0xFF));
    }
    return bytes;
}

// "bplist00", the given objects, their offset table (one byte each) and a
// trailer with one-byte references and top object 0.
std::string binaryList(const std::vector<std::string>& objects)
{
    std::string bytes = "bplist00";
    std::string table;
    for (const auto& object : objects) {
        // An offset has one byte here, so every object must start below 256; longer lists need
        // wider offsets. The first object starts at 8, right after the header.
        table.push_back(char(bytes.size()));
        bytes += object;
    }
    const uint64_t tableOffset = bytes.size();
    bytes += table;
    // The trailer comes to 32 bytes: six zeros, the two one-byte sizes, and three numbers of eight
    // bytes for the object count, the top object and the table's offset.
    bytes.append(6, '\0');
    bytes.push_back(1);
    bytes.push_back(1);
    bytes += bigEndian(objects.size(), 8) + bigEndian(0, 8) + bigEndian(tableOffset, 8);
    return bytes;
}

}  // namespace

TEST(PropertyListGuard, ATreeOfAnyDepthIsMeasuredAndFreedWithoutRecursion)
{
    // The limit itself is allowed, so 256 levels pass and 257 do not. The leaf string is not
    // counted, as levels counts only the containers around it.
    const struct {
        int levels;
        bool shallowEnough;
    } cases[] = {{10, true}, {256, true}, {257, false}, {100000, false}};
    for (const auto& c : cases) {
        plist_t tree = nestedTree(c.levels);
        EXPECT_EQ(PropertyListGuard::treeIsShallowEnough(tree, 256), c.shallowEnough) << c.levels;
        // plist_free would run out of stack on the deepest one.
        PropertyListGuard::freeWithoutRecursion(tree);
    }
}

TEST(PropertyListGuard, BinaryListsTheWalkCannotFollowAreRefused)
{
    const std::string emptyArray = "\xA0";
    // Object 0 is the top one, so a member that refers to 0 leads back to its own container. Such
    // a loop has no end of its own and is reported as too deep once the limit is passed, while
    // references or counts that leave the list are malformed.
    const struct {
        const char* what;
        std::string bytes;
        Verdict verdict;
    } cases[] = {
        {"an array of two empty arrays", binaryList({std::string("\xA2\x01\x02", 3), emptyArray, emptyArray}),
         Verdict::Acceptable},
        {"a dictionary whose value refers to itself",
         binaryList({std::string("\xD1\x01\x00", 3), std::string("\x51k", 2)}), Verdict::TooDeep},
        {"a reference past the last object", binaryList({std::string("\xA1\x05", 2)}), Verdict::Malformed},
        {"a count wider than eight bytes",
         binaryList({std::string("\xAF\x14", 2) + std::string(15, '\0') + "\x01" + "\x01", emptyArray}),
         Verdict::Malformed},
        {"a count running into the offset table", binaryList({std::string("\xA9\x01", 2), emptyArray}),
         Verdict::Malformed},
        {"a set holding itself", binaryList({std::string("\xC1\x00", 2)}), Verdict::TooDeep},
        {"too short for a trailer", std::string("bplist00\xA0", 9), Verdict::Malformed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PropertyListGuard::examineBinary(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                        c.bytes.size(), 256),
                  c.verdict)
            << c.what;
        // The reader must come to the same answer: a value for the acceptable list and none for
        // the others.
        EXPECT_EQ(PropertyList::readBytes(c.bytes.data(), c.bytes.size()).has_value(), c.verdict == Verdict::Acceptable)
            << c.what;
    }
}

TEST(PropertyListGuard, StringsHoldingANulAreRefusedBeforeLibplistAbortsOnThem)
{
    // The lengths are given explicitly, since a string built from a bare literal would end at its
    // first NUL. The first literal is split because the letter a would otherwise be read as part
    // of the hex escape before it.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"an ASCII string", binaryList({std::string("\x53" "a\0b", 4)})},
        {"a UTF-16 string", binaryList({std::string("\x62\x00\x61\x00\x00", 5)})},
        {"a dictionary key", binaryList({std::string("\xD1\x01\x02", 3), std::string("\x52k\0", 3), "\x09"})},
        {"an array element",
         binaryList({std::string("\xA2\x01\x02", 3), std::string("\x51x", 2), std::string("\x51\0", 2)})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PropertyListGuard::examineBinary(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                                   256),
                  Verdict::Malformed)
            << c.what;
        CRError error;
        EXPECT_FALSE(PropertyList::readBytes(c.bytes.data(), c.bytes.size(), &error)) << c.what;
        // The refusal has to reach the caller as an ordinary error, with the code for malformed
        // input.
        EXPECT_EQ(error.code, PropertyList::kErrorMalformed) << c.what;
    }
    // The same shapes without the NUL read as usual.
    const std::string fine = binaryList({std::string("\xD1\x01\x02", 3), std::string("\x52kk", 3), "\x09"});
    const auto value = PropertyList::readBytes(fine.data(), fine.size());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->find("kk")->boolean(), true);
}

TEST(PropertyListGuard, XmlWhoseEndsReadersCouldDisagreeOnIsRefused)
{
    const std::string plist = "<plist version=\"1.0\"><true/></plist>";
    // The row with the NUL also needs its length: 7 bytes of opening tag, 1 NUL and 8 of closing
    // tag make 16.
    const struct {
        const char* what;
        std::string bytes;
        Verdict verdict;
    } cases[] = {
        {"a plain list", "<?xml version=\"1.0\"?>" + plist, Verdict::Acceptable},
        {"a quote left open in a tag", "<plist version=\"1.0><true/></plist>", Verdict::Malformed},
        {"a '<' inside a tag", "<plist version=\"<\"><true/></plist>", Verdict::Malformed},
        {"a processing instruction \"<?>\"", "<?>" + plist, Verdict::Malformed},
        {"a comment \"<!-->\"", "<!-->" + plist + "-->", Verdict::Malformed},
        {"an unknown declaration", "<!ELEMENT plist ANY>" + plist, Verdict::Malformed},
        {"a NUL byte", std::string("<plist>\0</plist>", 16), Verdict::Malformed},
        {"nesting too deep", "<plist>" + std::string(3000, 'x') + "<a><a><a><a></a></a></a></a></plist>",
         Verdict::TooDeep},
    };
    for (const auto& c : cases) {
        // The limit is 4 here, so the last row is too deep with its four nested elements inside
        // the plist element, five in all, while the plain list has two.
        EXPECT_EQ(PropertyListGuard::examineXml(c.bytes.data(), c.bytes.size(), 4), c.verdict) << c.what;
    }
}
