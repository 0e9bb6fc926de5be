/*
 * Sends values out through PropertyList's XML and binary writers and back through readBytes or
 * readFile, then compares the result with what went in. Malformed, empty and over-nested inputs go
 * to the same readers, and the code in CRError tells one kind of refusal from another. Two helpers
 * make the hostile inputs: nestedBinaryList writes a binary list byte by byte, and repeated builds
 * long runs of tags. The file tests work in a TemporaryFolder of their own and check mode, folder
 * contents and error text besides the value. The last test sets a writer thread against a reader
 * on one path.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <limits>
#include <thread>

#include "PropertyList.h"
#include "TemporaryFolder.h"

namespace {

// One dictionary with values picked at the edges of their types, so that a lossy conversion shows
// up as inequality after a round trip. The empty string and the empty nested array are there
// because an empty value is easily dropped or read back as another type.
PropertyList sampleValue()
{
    PropertyList::Dictionary dictionary;
    dictionary["yes"] = true;
    dictionary["no"] = false;
    dictionary["small"] = 42;
    dictionary["negative"] = int64_t{-7};
    // All 64 bits set, 2^64 - 1. It does not fit a signed 64-bit integer, where the same bits
    // would read as -1.
    dictionary["allOnes"] = uint64_t{18446744073709551615u};
    dictionary["real"] = 2.5;
    // Two bytes of UTF-8 for the accented letter, then characters that XML text has to escape.
    dictionary["text"] = "caf\xc3\xa9 & <tags>";
    dictionary["empty"] = "";
    // A zero byte would end a C string, and 255 never occurs in UTF-8, so these bytes survive only
    // if they are handled as raw data.
    dictionary["bytes"] = PropertyList::Data{0, 1, 2, 255};
    dictionary["when"] = PropertyList::date(1700000000);  // XML dates hold whole seconds
    dictionary["list"] = PropertyList::stringList({"a", "b"});
    dictionary["nested"] = PropertyList::Dictionary{{"inner", PropertyList::Array{}}};
    return PropertyList(std::move(dictionary));
}

}  // namespace

TEST(PropertyList, RoundTripsEveryTypeThroughXmlAndBinary)
{
    const PropertyList value = sampleValue();
    const std::string xml = value.xmlString();
    // The same readBytes takes both forms and is not told which one it gets, so it has to
    // recognize the format from the bytes.
    const auto fromXml = PropertyList::readBytes(xml.data(), xml.size());
    ASSERT_TRUE(fromXml);
    EXPECT_EQ(*fromXml, value);

    const auto binary = value.binaryBytes();
    const auto fromBinary = PropertyList::readBytes(binary.data(), binary.size());
    ASSERT_TRUE(fromBinary);
    EXPECT_EQ(*fromBinary, value);
    // The two extreme integers are also read through their typed accessors: one has to come back
    // unsigned and the other signed, although both have the top bit of 64 set.
    EXPECT_EQ(fromBinary->find("allOnes")->unsignedInteger(), 18446744073709551615u);
    EXPECT_EQ(fromBinary->find("negative")->integer(), -7);

    // UIDs exist only in binary lists (keyed archives); XML spells them as a dictionary.
    const auto uidBytes = PropertyList(PropertyList::Array{PropertyList::uid(3)}).binaryBytes();
    const auto uids = PropertyList::readBytes(uidBytes.data(), uidBytes.size());
    ASSERT_TRUE(uids);
    EXPECT_EQ(uids->array()->at(0).uidValue(), 3u);
}

TEST(PropertyList, TheBinaryFormIsRefusedForStringsThatAreNotUtf8)
{
    // The refused strings, byte by byte: a lone E9 would open a three-byte sequence that never
    // comes, C3 lacks its second byte, ED A0 80 spells U+D800, F4 90 80 80 spells U+110000, and C0
    // AF uses two bytes for the slash that fits in one. The first row has valid two-byte and
    // four-byte characters and has to pass.
    const struct {
        const char* what;
        PropertyList value;
        bool binary;
    } cases[] = {
        {"UTF-8 text", PropertyList::stringList({"caf\xc3\xa9 \xf0\x9f\x8e\xb5"}), true},
        {"a Latin-1 string", PropertyList::stringList({"caf\xe9"}), false},
        {"a Latin-1 key", PropertyList(PropertyList::Dictionary{{"caf\xe9", true}}), false},
        {"a string cut inside a character", PropertyList::stringList({"caf\xc3"}), false},
        {"an encoded surrogate", PropertyList::stringList({"\xed\xa0\x80x"}), false},
        {"a code point past U+10FFFF", PropertyList::stringList({"\xf4\x90\x80\x80"}), false},
        {"an overlong slash", PropertyList::stringList({"\xc0\xaf"}), false},
    };
    TemporaryFolder folder;
    for (const auto& c : cases) {
        const auto binary = c.value.binaryBytes();
        // A refusal shows as an empty byte vector; binaryBytes has no error argument here to look
        // at.
        EXPECT_EQ(!binary.empty(), c.binary) << c.what;
        if (c.binary) {
            EXPECT_EQ(PropertyList::readBytes(binary.data(), binary.size()), c.value) << c.what;
        }
        CRError error;
        // The file writer has to agree with binaryBytes: it returns false for the same values.
        EXPECT_EQ(c.value.writeBinaryFile(folder / "list.plist", &error), c.binary) << c.what;
        // XML keeps the bytes as they are.
        const std::string xml = c.value.xmlString();
        EXPECT_EQ(PropertyList::readBytes(xml.data(), xml.size()), c.value) << c.what;
    }
}

TEST(PropertyList, DatesBeyondWhatTheFormatHoldsAreWrittenAtItsEnds)
{
    // Seconds from 1970 to the start of 2001, where property list dates begin. The ends lie a
    // signed 32-bit count of seconds away from it: the latest is 978307200 + 2147483647 =
    // 3125790847, the earliest 978307200 - 2147483648 = -1169176448.
    const double from2001 = 978307200.0;
    const double latest = from2001 + 2147483647.0;
    const double earliest = from2001 - 2147483648.0;
    // Infinity is clamped like any other number that is too large, while NaN has no nearest end
    // and reads back as the start of 2001. The last row lies a fraction above the latest second:
    // rounding it up would step past the range, so the fraction has to go.
    const struct {
        double written;
        double read;
    } cases[] = {
        {1700000000, 1700000000},
        {1e300, latest},
        {-1e300, earliest},
        {std::numeric_limits<double>::infinity(), latest},
        {-std::numeric_limits<double>::infinity(), earliest},
        {std::numeric_limits<double>::quiet_NaN(), from2001},
        {latest + 0.9999999, latest},
    };
    for (const auto& c : cases) {
        const PropertyList value(PropertyList::Array{PropertyList::date(c.written)});
        const std::string xml = value.xmlString();
        const auto binary = value.binaryBytes();
        for (const auto& read : {PropertyList::readBytes(xml.data(), xml.size()),
                                 PropertyList::readBytes(binary.data(), binary.size())}) {
            ASSERT_TRUE(read) << c.written;
            // A thousandth of a second absorbs floating-point error in the conversion between the
            // two epochs, but is far too small to hide a date that is off by one second.
            EXPECT_NEAR(*read->array()->at(0).dateValue(), c.read, 1e-3) << c.written;
        }
    }
}

TEST(PropertyList, RejectsBytesThatAreNoPropertyList)
{
    const std::string xml = sampleValue().xmlString();
    const auto binary = sampleValue().binaryBytes();
    // Half of a valid list is a harder case than plain text, because its beginning is right and
    // the reader has to notice the missing end. The binary header alone has no objects and no
    // trailer.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"text", "asdf"},
        {"half an XML list", xml.substr(0, xml.size() / 2)},
        {"half a binary list", std::string(binary.begin(), binary.begin() + long(binary.size() / 2))},
        {"binary header only", "bplist00"},
        {"unclosed dict", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>"},
    };
    for (const auto& c : cases) {
        // A fresh error for each case, so that a domain or code left by the case before cannot
        // satisfy the checks.
        CRError error;
        EXPECT_FALSE(PropertyList::readBytes(c.bytes.data(), c.bytes.size(), &error)) << c.what;
        EXPECT_EQ(error.domain, PropertyList::kErrorDomain) << c.what;
        EXPECT_EQ(error.code, PropertyList::kErrorMalformed) << c.what;
    }
    CRError error;
    // No bytes at all has a code of its own, apart from kErrorMalformed, so a caller can tell an
    // empty file from a damaged one.
    EXPECT_FALSE(PropertyList::readBytes("", 0, &error));
    EXPECT_EQ(error.code, PropertyList::kErrorEmpty);
}

namespace {

// A binary list of nested arrays written by hand: object i is an array of
// `fanOut` references to object i + 1, the last one is empty.
std::string nestedBinaryList(uint32_t levels, uint32_t fanOut)
{
    // The layout is header, objects, offset table, trailer. With levels 1 and fanOut 1, object 0
    // starts at byte 8 and takes 5 bytes, object 1 is the single byte at 13, the table starts at
    // 14 and holds two 4-byte offsets, and the 32-byte trailer brings the total to 54.
    std::string bytes = "bplist00";
    std::vector<uint32_t> offsets;
    // Numbers in a binary list are stored with the highest byte first, so the shift runs downwards
    // from 24.
    const auto bigEndian32 = [&](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(char((value >> shift) & 0xFF));
        }
    };
    // The bound is inclusive: there are levels + 1 objects, and the last is the empty array that
    // ends the chain.
    for (uint32_t i = 0; i <= levels; ++i) {
        offsets.push_back(uint32_t(bytes.size()));
        const uint32_t count = i == levels ? 0 : fanOut;
        // The high half of the byte marks an array and the low half holds its count. That works
        // for counts up to 14, since 15 in the low half announces a separate length.
        bytes.push_back(char(0xA0 | count));
        for (uint32_t j = 0; j < count; ++j) {
            // References take four bytes because a list of 200000 levels has more objects than two
            // bytes can number.
            bigEndian32(i + 1);
        }
    }
    // Has to be taken before the offsets are appended, since the trailer points at the table's
    // first byte.
    const uint32_t table = uint32_t(bytes.size());
    for (uint32_t offset : offsets) {
        bigEndian32(offset);
    }
    // The trailer is 32 bytes: these six, the two sizes, then three 8-byte numbers for the object
    // count, the index of the top object and the position of the offset table.
    bytes.append(6, '\0');
    bytes.push_back(4);  // offset size
    bytes.push_back(4);  // reference size
    for (uint64_t value : {uint64_t(levels + 1), uint64_t(0), uint64_t(table)}) {
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes.push_back(char((value >> shift) & 0xFF));
        }
    }
    return bytes;
}

}  // namespace

TEST(PropertyList, RefusesNestingThatWouldExhaustTheParser)
{
    // Shallow enough: read as usual.
    const std::string shallow = nestedBinaryList(20, 1);
    ASSERT_TRUE(PropertyList::readBytes(shallow.data(), shallow.size()));

    std::string deepXml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < 200000; ++i) {
        deepXml += "<array>";
    }
    for (int i = 0; i < 200000; ++i) {
        deepXml += "</array>";
    }
    deepXml += "</plist>";
    // The first two cases are simply deep. The third has only 65 objects and 877 bytes, but every
    // level refers twice to the next, so expanding it would give 2^64 copies of the innermost
    // array; a limit on depth or on file size alone need not catch it.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"deep XML", deepXml},
        {"deep binary", nestedBinaryList(200000, 1)},
        {"binary whose references multiply", nestedBinaryList(64, 2)},
    };
    for (const auto& c : cases) {
        CRError error;
        EXPECT_FALSE(PropertyList::readBytes(c.bytes.data(), c.bytes.size(), &error)) << c.what;
        EXPECT_EQ(error.code, PropertyList::kErrorMalformed) << c.what;
    }
}

namespace {

std::string repeated(const std::string& text, int times)
{
    std::string result;
    // Reserved in one go, because some callers ask for hundreds of thousands of copies.
    result.reserve(text.size() * size_t(times));
    for (int i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

}  // namespace

TEST(PropertyList, MarkupHiddenFromTheParserDoesNotDefeatTheNestingLimit)
{
    // Enough levels to exhaust the stack when libplist frees the tree.
    const int levels = 300000;
    // A counter that took hidden closing tags for real ones would fall to -300000, and the 300000
    // real opening tags would then only bring it back to 0, below any limit.
    const std::string closes = repeated("</array>", levels);
    const std::string deep = repeated("<array>", levels) + closes;
    const std::string head = "<?xml version=\"1.0\"?>";
    const std::string plist = "<plist version=\"1.0\">";
    // Each row puts the closing tags where a simple tag counter could misjudge them. A processing
    // instruction ends at the first "?>" even between quotes, so in the row with the quoted end
    // the tags after it are outside the instruction. The last two rows hide nothing: one never
    // closes its levels, the other closes before it opens.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"closing tags in a comment", head + plist + "<!-- " + closes + " -->" + deep + "</plist>"},
        {"closing tags in CDATA",
         head + plist + "<array><string><![CDATA[" + closes + "]]></string>" + deep + "</array></plist>"},
        {"closing tags in a processing instruction", head + plist + "<?note " + closes + " ?>" + deep + "</plist>"},
        {"closing tags in an internal DTD subset",
         head + "<!DOCTYPE plist [ <!ENTITY e \"" + closes + "\"> ]>" + plist + deep + "</plist>"},
        {"closing tags in an attribute", head + "<plist version=\"1.0\" note=\"" + closes + "\">" + deep + "</plist>"},
        {"a quoted end of a processing instruction",
         head + "<?note \"?>" + closes + "\" ?>" + plist + deep + "</plist>"},
        {"levels that are never closed", head + plist + repeated("<array>", levels) + "</plist>"},
        {"closing tags before the opening ones", head + plist + closes + deep + "</plist>"},
    };
    for (const auto& c : cases) {
        CRError error;
        EXPECT_FALSE(PropertyList::readBytes(c.bytes.data(), c.bytes.size(), &error)) << c.what;
        EXPECT_EQ(error.code, PropertyList::kErrorMalformed) << c.what;
    }
}

TEST(PropertyList, CommentsCdataAndDeclarationsStillRead)
{
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    // The counterpart to the refusals above: markup inside comments, CDATA and instructions must
    // not count as structure here either, and valid lists have to pass. A thousand empty arrays
    // side by side are one level below their parent, so they test that depth is counted and not
    // the number of tags.
    const struct {
        const char* what;
        std::string bytes;
        PropertyList expected;
    } cases[] = {
        {"a comment holding markup",
         head + "<plist version=\"1.0\"><array><!-- </array></array> <dict> --><string>a</string></array></plist>",
         PropertyList::stringList({"a"})},
        {"CDATA holding markup",
         head + "<plist version=\"1.0\"><array><string><![CDATA[</array><x>]]></string></array></plist>",
         PropertyList::stringList({"</array><x>"})},
        {"a processing instruction inside",
         head + "<plist version=\"1.0\"><array><?note keep this?><string>b</string></array></plist>",
         PropertyList::stringList({"b"})},
        {"many empty arrays side by side",
         head + "<plist version=\"1.0\"><array>" + repeated("<array/>", 1000) + "</array></plist>",
         PropertyList(PropertyList::Array(1000, PropertyList(PropertyList::Array{})))},
        {"nesting below the limit",
         head + "<plist version=\"1.0\">" + repeated("<array>", 200) + repeated("</array>", 200) + "</plist>",
         [] {
             // Built from the inside out: the empty array is level 1 and 199 wrappings make 200,
             // the same depth as the 200 opening tags in the text.
             PropertyList value{PropertyList::Array{}};
             for (int i = 1; i < 200; ++i) {
                 value = PropertyList(PropertyList::Array{value});
             }
             return value;
         }()},
    };
    for (const auto& c : cases) {
        CRError error;
        const auto value = PropertyList::readBytes(c.bytes.data(), c.bytes.size(), &error);
        // Stops the test before the value is dereferenced, and prints the reader's own reason.
        ASSERT_TRUE(value) << c.what << ": " << error.description;
        EXPECT_EQ(*value, c.expected) << c.what;
    }
}

TEST(PropertyList, ReadFileNamesThePathInItsErrors)
{
    TemporaryFolder folder;
    CRError error;
    EXPECT_FALSE(PropertyList::readFile(folder / "missing.plist", &error));
    EXPECT_EQ(error.code, PropertyList::kErrorNotFound);
    EXPECT_NE(error.description.find(folder / "missing.plist"), std::string::npos);

    testfiles::writeFile(folder / "damaged.plist", std::string("<plist><dict><key>x"));
    EXPECT_FALSE(PropertyList::readFile(folder / "damaged.plist", &error));
    EXPECT_EQ(error.code, PropertyList::kErrorMalformed);
    EXPECT_NE(error.description.find(folder / "damaged.plist"), std::string::npos);

    // The folder exists, so this is not kErrorNotFound, and no content is ever parsed, so it is
    // not kErrorMalformed either.
    EXPECT_FALSE(PropertyList::readFile(folder.path(), &error));
    EXPECT_EQ(error.code, PropertyList::kErrorRead);
}

TEST(PropertyList, WritesXmlThatReadsBackAndKeepsTheFileMode)
{
    TemporaryFolder folder;
    const std::string path = folder / "settings.plist";
    ASSERT_TRUE(sampleValue().writeFile(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // new settings are the owner's alone

    // The mode is changed between two writes because a write ends in a rename: the new file takes
    // the place of the old one, and would bring the mode of a fresh file, 0600, unless the old
    // mode is carried over.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(PropertyList(PropertyList::Dictionary{{"k", "v"}}).writeFile(path));
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Looks at the raw text, since readFile would accept a binary list just as well and could not
    // show that writeFile chose XML.
    const auto text = testfiles::readFile(path);
    EXPECT_NE(std::string(text.begin(), text.end()).find("<key>k</key>"), std::string::npos);
    EXPECT_EQ(*PropertyList::readFile(path)->find("k")->string(), "v");
    // The settings file is the only entry, so the temporary file of neither write is left.
    EXPECT_EQ(testfiles::folderEntries(folder.path()), std::vector<std::string>{"settings.plist"});
}

TEST(PropertyList, AFailedWriteLeavesNoTemporaryFileBehind)
{
    TemporaryFolder folder;
    // A folder where the file should go makes the final rename fail.
    ASSERT_EQ(::mkdir((folder / "taken").c_str(), 0700), 0);
    testfiles::writeFile(folder / "taken/inside", std::string("x"));
    CRError error;
    EXPECT_FALSE(sampleValue().writeFile(folder / "taken", &error));
    EXPECT_EQ(error.code, PropertyList::kErrorWrite);
    EXPECT_NE(error.description.find(folder / "taken"), std::string::npos);
    // The folder that stood in the way is still there, and nothing lies beside it.
    EXPECT_EQ(testfiles::folderEntries(folder.path()), std::vector<std::string>{"taken"});

    // Here the parent folders do not exist, so the write fails without creating them and gives the
    // same code as a failed rename.
    EXPECT_FALSE(sampleValue().writeFile(folder / "no/such/folder.plist", &error));
    EXPECT_EQ(error.code, PropertyList::kErrorWrite);
}

TEST(PropertyList, AConcurrentReaderSeesTheOldOrTheNewFileNeverAPart)
{
    TemporaryFolder folder;
    const std::string path = folder / "list.plist";
    // Two lists of clearly different sizes, so a torn read would show.
    std::vector<std::string> shortList(3, "short");
    // More than 100000 bytes of text against three short words: a reader that caught a
    // half-written file would get a parse error or a list that equals neither.
    std::vector<std::string> longList(2000, "a rather longer entry to make the file span several pages");
    ASSERT_TRUE(PropertyList::stringList(shortList).writeFile(path));

    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Even rounds write the long list and odd rounds the short one, so the size changes with
        // every write and the last of the 200 leaves the short list.
        for (int i = 0; i < 200; ++i) {
            PropertyList::stringList(i % 2 ? shortList : longList).writeFile(path);
        }
        done = true;
    });
    int reads = 0;
    while (!done) {
        CRError error;
        const auto value = PropertyList::readFile(path, &error);
        ASSERT_TRUE(value) << error.description;
        const auto strings = value->strings();
        ASSERT_TRUE(strings);
        ASSERT_TRUE(*strings == shortList || *strings == longList);
        ++reads;
    }
    writer.join();
    // Without at least one read while the writer was busy, the loop would have proved nothing.
    EXPECT_GT(reads, 0);
}
