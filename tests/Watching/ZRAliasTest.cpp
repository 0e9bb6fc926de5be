/*
 * Checks, against real folders and files in temporary folders, that a ZRAlias record still leads
 * to its target after a rename or move, and what it gives when the target is gone, the path is
 * unusable or the bytes are damaged. The tests record a path, change the file system or the bytes,
 * then compare what fullPath answers. Resolving through the file handle depends on the privileges
 * of the process, so helpers strip the handle from a record or ask the system whether handles work
 * here.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TemporaryFolder.h"
#include "ZRAlias.h"

using testfiles::writeFile;

namespace {

void makeFolders(const std::string& path) { std::filesystem::create_directories(path); }

void move(const std::string& from, const std::string& to)
{
    // A rename does not create missing parents: for b/c/Folder, b/c has to exist first.
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::rename(from, to);
}

std::string pathString(const ZRAlias& alias)
{
    // Without info a placeholder is returned, so a comparison fails with readable text instead of
    // reading an empty optional.
    auto info = alias.aliasInfo();
    return info ? std::get<std::string>(info->at("pathString")) : "<no info>";
}

// The record as an unprivileged process sees it: without the file handle,
// which only a process allowed to open by handle can use.
std::vector<uint8_t> withoutHandle(const std::vector<uint8_t>& record)
{
    plist_t root = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(record.data()), uint32_t(record.size()), &root);
    // root stays null when the bytes do not parse; the empty result then stands for no record.
    if (!root) {
        return {};
    }
    plist_dict_remove_item(root, "handle");
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    // The library allocated the bytes, so they are copied before its own free function releases
    // them.
    std::vector<uint8_t> result(bytes, bytes + length);
    plist_to_bin_free(bytes);
    plist_free(root);
    return result;
}

// Takes ownership of root and frees it. Callers can pass a node built in place, and must not use
// or free it afterwards.
std::vector<uint8_t> binaryPlist(plist_t root)
{
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    std::vector<uint8_t> result(bytes, bytes + length);
    plist_to_bin_free(bytes);
    plist_free(root);
    return result;
}

// Whether this process may open items on path's file system by handle:
// that takes a privilege and a file system that hands out handles.
bool mayOpenByHandle(const std::string& path)
{
    // The struct ends in an array without a size of its own, so the buffer adds room for the
    // largest handle behind the header.
    std::vector<unsigned char> storage(sizeof(struct file_handle) + MAX_HANDLE_SZ);
    auto* handle = reinterpret_cast<struct file_handle*>(storage.data());
    // Read by the call as the room available, then overwritten with the size used; left at zero,
    // the call would fail.
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (::name_to_handle_at(AT_FDCWD, path.c_str(), handle, &mountId, 0) != 0) {
        return false;
    }
    // The descriptor only tells open_by_handle_at which mount the handle belongs to. O_DIRECTORY
    // means path has to be a folder.
    const int anyOnTheMount = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int opened = ::open_by_handle_at(anyOnTheMount, handle, O_PATH | O_CLOEXEC);
    const bool may = opened >= 0;
    if (opened >= 0) {
        ::close(opened);
    }
    ::close(anyOnTheMount);
    return may;
}

TEST(ZRAliasTest, FindsAFolderAfterItWasRenamedOrMoved)
{
    struct Case {
        const char* name;
        std::string movedTo;  // below the case's folder
        bool foundBySearch;   // without the file handle
    } cases[] = {
        {"not moved", "a/Folder", true},
        {"renamed in the same parent", "a/Renamed", true},
        {"moved to a sibling folder", "b/Folder", true},
        {"moved further away", "b/c/Folder", true},
        {"moved up", "Folder", true},
        {"moved beyond the search", "b/c/d/e/f/Folder", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new base for each case keeps folders moved by earlier cases out of this one's search.
        TemporaryFolder base;
        const std::string original = base / "a/Folder";
        const std::string movedTo = base / c.movedTo;
        makeFolders(original);
        writeFile(original + "/file.txt", "contents");
        auto alias = ZRAlias::aliasWithPath(original);
        ASSERT_NE(nullptr, alias);
        if (movedTo != original) {
            move(original, movedTo);
        }

        // Moved to b/c/Folder, the stripped record must still find it; at b/c/d/e/f/Folder it must
        // give an empty path.
        EXPECT_EQ(c.foundBySearch ? movedTo : "", ZRAlias::aliasWithData(withoutHandle(alias->aliasData()))->fullPath());
        // The full record finds the distant folder too, but only where handles can be opened. The
        // system is asked only when the search alone would not do.
        EXPECT_EQ(c.foundBySearch || mayOpenByHandle(base.path()) ? movedTo : "", alias->fullPath());
        EXPECT_EQ(original, pathString(*alias)) << "the recorded path stays";
    }
}

TEST(ZRAliasTest, ADeletedFolderResolvesToNothingOrToWhatNowStandsInItsPlace)
{
    TemporaryFolder base;
    const std::string folder = base / "Folder";
    makeFolders(folder);
    auto alias = ZRAlias::aliasWithPath(folder);
    ASSERT_NE(nullptr, alias);
    auto other = ZRAlias::aliasWithPath(folder);
    EXPECT_TRUE(alias->isEqual(*other));

    std::filesystem::remove_all(folder);
    EXPECT_EQ("", alias->fullPath());
    EXPECT_EQ(folder, pathString(*alias));
    // Both were equal a moment ago and neither was altered: equality depends on resolving, not on
    // matching bytes.
    EXPECT_FALSE(alias->isEqual(*other)) << "an alias that does not resolve equals nothing";

    makeFolders(folder);
    // The same object just resolved to nothing, so fullPath must look again at each call and not
    // remember a failure.
    EXPECT_EQ(folder, alias->fullPath()) << "a new folder at the recorded path is taken last";
}

TEST(ZRAliasTest, RecordsOnlyWhatExists)
{
    TemporaryFolder base;
    CRError error;
    EXPECT_EQ(nullptr, ZRAlias::aliasWithPath(base / "missing", &error));
    EXPECT_EQ(ZRAlias::kStatusErrorDomain, error.domain);
    EXPECT_EQ(-43, error.code);

    writeFile(base / "file.txt", "contents");
    ::symlink((base / "file.txt").c_str(), (base / "link").c_str());
    auto alias = ZRAlias::aliasWithPath(base / "link");
    ASSERT_NE(nullptr, alias);
    // The link now dangles, so only a record of the file itself can lead to renamed.txt.
    std::filesystem::rename(base / "file.txt", base / "renamed.txt");
    EXPECT_EQ(base / "renamed.txt", alias->fullPath()) << "a link is followed to what it names";
}

TEST(ZRAliasTest, APathThatIsNotUtf8IsRefusedRatherThanRecordedUnreadably)
{
    TemporaryFolder base;
    makeFolders(base / "Musik-caf\xc3\xa9");
    auto alias = ZRAlias::aliasWithPath(base / "Musik-caf\xc3\xa9");
    ASSERT_NE(nullptr, alias);
    EXPECT_EQ(base / "Musik-caf\xc3\xa9", alias->fullPath());

    // The same name in Latin-1.
    makeFolders(base / "Musik-caf\xe9");
    // The folder exists under exactly these bytes, so the refusal comes from the encoding: a lone
    // 0xE9 at the end starts a UTF-8 sequence that is never completed.
    CRError error;
    EXPECT_EQ(nullptr, ZRAlias::aliasWithPath(base / "Musik-caf\xe9", &error));
    EXPECT_EQ(ZRAlias::kStatusErrorDomain, error.domain);
    EXPECT_EQ(ZRAlias::kParameterErrorStatus, error.code);
    EXPECT_NE(std::string::npos, error.description.find("not UTF-8")) << error.description;
}

TEST(ZRAliasTest, DataAndArchivesRoundTrip)
{
    TemporaryFolder base;
    makeFolders(base / "Folder");
    auto alias = ZRAlias::aliasWithPath(base / "Folder");
    ASSERT_NE(nullptr, alias);
    const auto data = alias->aliasData();
    ASSERT_FALSE(data.empty());

    auto copy = ZRAlias::aliasWithData(data);
    EXPECT_EQ(data, copy->aliasData());
    EXPECT_EQ(base / "Folder", copy->fullPath());
    auto info = copy->aliasInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ("Folder", std::get<std::string>(info->at("targetNameString")));

    // An archive wraps the record in a form of its own. Unlike aliasWithData, aliasWithCoder
    // answers null for bytes it does not recognise.
    auto unarchived = ZRAlias::aliasWithCoder(alias->encodeWithCoder());
    ASSERT_NE(nullptr, unarchived);
    EXPECT_EQ(data, unarchived->aliasData());
    EXPECT_EQ(nullptr, ZRAlias::aliasWithCoder(data)) << "a record is no archive";
    EXPECT_EQ(nullptr, ZRAlias::aliasWithCoder({'x'}));
}

// The folder stays in place throughout, so an empty path results from the record and not from a
// missing target.
TEST(ZRAliasTest, DamagedDataResolvesToNothing)
{
    TemporaryFolder base;
    makeFolders(base / "Folder");
    const auto good = ZRAlias::aliasWithPath(base / "Folder")->aliasData();

    plist_t xml = plist_new_dict();
    plist_dict_set_item(xml, "pathString", plist_new_string((base / "Folder").c_str()));
    char* xmlBytes = nullptr;
    uint32_t xmlLength = 0;
    plist_to_xml(xml, &xmlBytes, &xmlLength);
    const std::vector<uint8_t> xmlRecord(xmlBytes, xmlBytes + xmlLength);
    plist_to_xml_free(xmlBytes);
    plist_free(xml);

    plist_t onlyPath = plist_new_dict();
    plist_dict_set_item(onlyPath, "pathString", plist_new_string((base / "Folder").c_str()));
    plist_t relative = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(good.data()), uint32_t(good.size()), &relative);
    // Replaces the path in an otherwise good record, leaving its other entries as they were.
    plist_dict_set_item(relative, "pathString", plist_new_string("Folder"));

    std::vector<uint8_t> flipped = good;
    // Starts behind the eight-byte header of a binary property list, so the bytes still announce
    // that format and the damage lies in the content. Bytes 8, 11, 14 and so on change, since XOR
    // with a nonzero value alters each one.
    for (size_t i = 8; i < flipped.size(); i += 3) {
        flipped[i] ^= 0x5A;
    }

    struct Case {
        const char* name;
        std::vector<uint8_t> data;
    } cases[] = {
        {"no bytes", {}},
        {"not a property list", {'h', 'e', 'l', 'l', 'o'}},
        {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2))},
        {"bytes flipped", flipped},
        {"XML instead of binary", xmlRecord},
        {"no identity", binaryPlist(onlyPath)},
        {"relative path", binaryPlist(relative)},
        {"an array", binaryPlist(plist_new_array())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto alias = ZRAlias::aliasWithData(c.data);
        // Damage does not make aliasWithData return null; it shows only when the alias is asked
        // for its path or info.
        ASSERT_NE(nullptr, alias);
        EXPECT_EQ(c.data, alias->aliasData()) << "the bytes are kept as they are";
        EXPECT_EQ("", alias->fullPath());
        EXPECT_FALSE(alias->aliasInfo());
    }
}

}  // namespace
