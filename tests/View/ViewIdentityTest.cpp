#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <set>

#include "BVHFSUncompressor.h"
#include "ViewFixture.h"

namespace {

// The inode number as the view answers now, not as the kernel cached it.
ino_t inodeNow(const std::string& path)
{
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC | AT_SYMLINK_NOFOLLOW, STATX_INO, &st) != 0) {
        return 0;
    }
    return ino_t(st.stx_ino);
}

ino_t inodeNow(int fd)
{
    struct statx st {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_INO, &st) != 0) {
        return 0;
    }
    return ino_t(st.stx_ino);
}

ino_t listedInode(const std::string& folder, const std::string& name)
{
    DIR* entries = ::opendir(folder.c_str());
    ino_t found = 0;
    while (entries) {
        const dirent* entry = ::readdir(entries);
        if (!entry) {
            break;
        }
        if (name == entry->d_name) {
            found = entry->d_ino;
        }
    }
    if (entries) {
        ::closedir(entries);
    }
    return found;
}

// What a shell command prints.
std::string outputOf(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
        output += buffer;
    }
    if (pipe) {
        ::pclose(pipe);
    }
    return output;
}

}  // namespace

class ViewIdentityTest : public ViewTest {
protected:
    // As the helper does: the engine on the real file beneath the view.
    void compressBeneath(const std::string& name)
    {
        CRError error;
        ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(view->real(name), &error))
            << name << ": " << error.description;
    }
    void expandBeneath(const std::string& name)
    {
        CRError error;
        ASSERT_TRUE(BVHFSUncompressor::expandInPlacePath(view->real(name), &error)) << name << ": " << error.description;
    }
};

// A file keeps the number programs see through every replacement of its
// real inode beneath the view (compression, expansion, the view's own
// expansion for a writer), and no other file is shown that number, even
// one the real file system gives the freed real number.
TEST_F(ViewIdentityTest, AFileKeepsItsNumberThroughCompressionAndExpansionBeneath)
{
    const auto contents = testfiles::compressibleBytes(400000, 41);
    compressedFile("doc", contents);
    mount();
    const std::string path = folder + "/doc";
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const ino_t number = inodeNow(reader);
    ASSERT_NE(ino_t(0), number);
    EXPECT_EQ(number, inodeNow(path));

    struct Step {
        const char* what;
        std::function<void()> change;
    };
    std::set<ino_t> others;
    const Step steps[] = {
        {"expanded beneath", [&] { expandBeneath("doc"); }},
        {"compressed beneath", [&] { compressBeneath("doc"); }},
        {"expanded by the view for a writer", [&] {
             const int writer = ::open(path.c_str(), O_WRONLY);
             ASSERT_GE(writer, 0);
             // Its first write expands the file (the same byte again).
             EXPECT_EQ(1, ::pwrite(writer, contents.data(), 1, 0)) << std::strerror(errno);
             ::close(writer);
         }},
        {"compressed beneath again", [&] { compressBeneath("doc"); }},
    };
    for (const Step& step : steps) {
        step.change();
        EXPECT_EQ(number, inodeNow(path)) << step.what;
        EXPECT_EQ(number, inodeNow(reader)) << step.what << ", through the open descriptor";
        EXPECT_EQ(number, listedInode(folder, "doc")) << step.what << ", as listed";
        // New files may get the real number the replaced file freed.
        for (int i = 0; i < 4; ++i) {
            const std::string name = folder + "/new-" + std::to_string(others.size());
            testfiles::writeFile(name, std::string("x"));
            const ino_t made = inodeNow(name);
            EXPECT_NE(number, made) << step.what << ": " << name << " shows the number of doc";
            EXPECT_TRUE(others.insert(made).second) << name << " shows a number in use";
        }
    }
    ::close(reader);
    EXPECT_EQ(number, inodeNow(path)) << "closed and looked up again";
    EXPECT_EQ(contents, testfiles::readFile(path));
}

// SQLite checks that its database was not moved (same inode number by
// path and by descriptor) before every write: a compressed database
// expanded on its first open for writing must not look moved.
TEST_F(ViewIdentityTest, SqliteWritesADatabaseStoredCompressed)
{
    const std::string database = folder + "/notes.db";
    std::string create = "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT);";
    for (int i = 0; i < 400; ++i) {
        create += "INSERT INTO notes(text) VALUES('note number " + std::to_string(i) + ", compressible text');";
    }
    ASSERT_EQ(0, runCommand({"sqlite3", database, create}));
    CRError error;
    ASSERT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(database, &error)) << error.description;
    mount();
    ASSERT_EQ(compressedfiles::State::Compressed, realState("notes.db"));

    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(0, runCommand({"sqlite3", database, "INSERT INTO notes(text) VALUES('through the view');"}))
            << "attempt " << attempt;
        // The helper compresses it again once it has settled.
        compressBeneath("notes.db");
    }
    EXPECT_EQ("403\nok\n", outputOf("sqlite3 '" + database + "' 'SELECT count(*) FROM notes; PRAGMA integrity_check;'"));
}
