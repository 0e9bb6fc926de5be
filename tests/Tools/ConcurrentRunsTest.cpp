// Several workers in one run, and several runs over the same folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>

#include <gtest/gtest.h>

#include "CramblerChild.h"

// The two-run test passes this to posix_spawn unchanged, so its children get the test's own
// environment and not the one childEnvironment builds for crambler().
extern char** environ;

namespace {

using namespace toolstest;
using testfiles::compressibleBytes;
using testfiles::randomBytes;
using testfiles::readFile;
using testfiles::writeFile;

// A folder of files of every kind the run meets: compressible ones of
// several sizes, small ones, noise, a subfolder.
void fillFolder(const TemporaryFolder& folder, int files)
{
    ::mkdir((folder / "sub").c_str(), 0755);
    for (int i = 0; i < files; ++i) {
        // The name follows from the index alone: 0 gives sub/file0.txt, 1 gives file1.txt. The
        // tests below rebuild names with the same expression, so a change here must be made there
        // too.
        const std::string name = (i % 3 == 0 ? "sub/file" : "file") + std::to_string(i) + ".txt";
        // The index seeds the bytes as well, so two folders filled with the same count can be
        // compared file by file.
        if (i % 7 == 3) {
            writeFile(folder / name, compressibleBytes(1000, uint32_t(i)));
        } else if (i % 7 == 5) {
            writeFile(folder / name, randomBytes(70000, uint32_t(i)));
        } else {
            // Sizes grow with the index, from 20000 bytes at 0 to 281000 at 29 and 371000 at 39,
            // so that workers finish at different times.
            writeFile(folder / name, compressibleBytes(20000 + size_t(i) * 9000, uint32_t(i)));
        }
    }
}

// Keeps the report's own order, which is part of what the test compares; a map would hide a
// difference.
std::vector<std::pair<std::string, std::string>> outcomesOf(const QJsonObject& report)
{
    std::vector<std::pair<std::string, std::string>> outcomes;
    for (const auto& value : report["files"].toArray()) {
        outcomes.push_back({value.toObject()["path"].toString().toStdString(),
                            value.toObject()["outcome"].toString().toStdString()});
    }
    return outcomes;
}

TEST(ConcurrentRuns, ManyWorkersGiveTheSameReportInTheSameOrder)
{
    // Compressing changes the files in place, so each worker count needs a fresh folder with the
    // same contents.
    TemporaryFolder one, many;
    fillFolder(one, 30);
    fillFolder(many, 30);
    const ChildRun single = crambler({"compress", "-r", "-j", "1", "--json", one.path()});
    const ChildRun parallel = crambler({"compress", "-rj4", "--json", many.path()});
    ASSERT_EQ(single.status, 0) << single.err;
    ASSERT_EQ(parallel.status, 0) << parallel.err;
    auto expected = outcomesOf(jsonOf(single));
    auto got = outcomesOf(jsonOf(parallel));
    // Fatal, because the loop below indexes both lists by the length of one.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // The folders have different paths; cutting each one's own prefix leaves comparable names
        // such as /sub/file0.txt.
        EXPECT_EQ(got[i].first.substr(many.path().size()), expected[i].first.substr(one.path().size()));
        EXPECT_EQ(got[i].second, expected[i].second) << got[i].first;
    }
    // Text output too: the same lines whatever the number of workers.
    const ChildRun expandedOne = crambler({"expand", "-r", "-j1", one.path()});
    const ChildRun expandedMany = crambler({"expand", "-r", "-j", "3", many.path()});
    std::string textOne = expandedOne.out, textMany = expandedMany.out;
    // The pointer tells which text is in hand and so which folder's path to replace. Each pass
    // removes one occurrence, until the search finds none.
    for (auto* text : {&textOne, &textMany}) {
        const std::string& prefix = text == &textOne ? one.path() : many.path();
        for (size_t at; (at = text->find(prefix)) != std::string::npos;) {
            text->replace(at, prefix.size(), "FOLDER");
        }
    }
    EXPECT_EQ(textOne, textMany);
    for (int i = 0; i < 30; ++i) {
        const std::string name = (i % 3 == 0 ? "sub/file" : "file") + std::to_string(i) + ".txt";
        EXPECT_TRUE(readFile(one / name) == readFile(many / name)) << name;
    }
}

TEST(ConcurrentRuns, AFileAnotherRunHoldsIsSkippedWithThatReason)
{
    TemporaryFolder runtime, folder;
    const std::string file = folder / "busy.txt";
    const auto bytes = compressibleBytes(200000);
    writeFile(file, bytes);
    // Another run's claim on the file, as a run takes it.
    ASSERT_EQ(::mkdir((runtime / "crambler").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((runtime / "crambler/claims").c_str(), 0700), 0);
    // The claim is keyed by device and inode, not by path: inode 1234 on device 2049 is byte 1234
    // of the file claims/2049. The lock may lie beyond the end of that file, so nothing has to be
    // written to it.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // One byte, the file's inode number, of its device's file.
    const std::string claim = runtime / ("crambler/claims/" + std::to_string(uint64_t(st.st_dev)));
    const int held = ::open(claim.c_str(), O_RDWR | O_CREAT, 0600);
    // Zeroed as a whole because F_OFD_SETLK demands that l_pid be 0.
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = off_t(st.st_ino);
    byte.l_len = 1;
    // The lock belongs to this open of the file, so the child's own open of it conflicts, and
    // closing the descriptor below gives the claim up.
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &byte), 0);

    ChildSetup setup;
    setup.environment = {{"XDG_RUNTIME_DIR", runtime.path()}};
    for (const std::string command : {"compress", "expand"}) {
        SCOPED_TRACE(command);
        const ChildRun run = crambler({command, "--json", file}, setup);
        // A busy file is a skip, not a failure, so the exit status stays 0. The file was never
        // compressed, yet expand gives the same reason: the claim is reported ahead of there being
        // nothing to expand.
        EXPECT_EQ(run.status, 0) << run.err;
        const QJsonObject record = fileRecord(jsonOf(run), file);
        EXPECT_EQ(record["outcome"].toString(), "skipped");
        EXPECT_EQ(record["reason"].toString(), "another crambler run is working on it");
    }
    EXPECT_FALSE(isCompressed(file));
    EXPECT_EQ(readFile(file), bytes);

    // Once the other run lets go, the file is ours.
    ::close(held);
    EXPECT_EQ(crambler({"compress", file}, setup).status, 0);
    EXPECT_TRUE(isCompressed(file));
}

TEST(ConcurrentRuns, TwoRunsOverTheSameFolderShareItWithoutFailures)
{
    TemporaryFolder folder, outputs;
    fillFolder(folder, 40);
    // Taken before either run starts, as the reference for what cat must give back afterwards.
    std::map<std::string, std::vector<uint8_t>> contents;
    for (int i = 0; i < 40; ++i) {
        const std::string name = (i % 3 == 0 ? "sub/file" : "file") + std::to_string(i) + ".txt";
        contents[name] = readFile(folder / name);
    }
    // Both at once, as two terminals would start them.
    const std::string program = std::string(CRAMBLE_TEST_BINARY_DIR) + "/crambler";
    pid_t pids[2];
    for (int k = 0; k < 2; ++k) {
        std::vector<std::string> arguments = {program, "compress", "-r", "-j2", "--json", folder.path()};
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In a folder apart from the one being compressed, so that neither run comes across the
        // output files.
        const std::string out = outputs / ("out" + std::to_string(k));
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Neither child is waited for until both are started; waiting inside this loop would run
        // them one after the other.
        ASSERT_EQ(posix_spawn(&pids[k], program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    int compressedByBoth = 0;
    for (int k = 0; k < 2; ++k) {
        int status = 0;
        ::waitpid(pids[k], &status, 0);
        const std::string err = textOf(readFile(outputs / ("out" + std::to_string(k) + ".err")));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
        EXPECT_EQ(err, "");
        // Only the output is filled in, which is all that jsonOf parses.
        ChildRun run;
        run.out = textOf(readFile(outputs / ("out" + std::to_string(k))));
        const QJsonObject summary = jsonOf(run)["summary"].toObject();
        EXPECT_EQ(summary["failed"].toInt(), 0);
        compressedByBoth += summary["compressed"].toInt();
    }
    // Every compressible file once, by one run or the other.
    int compressible = 0;
    for (const auto& [name, bytes] : contents) {
        SCOPED_TRACE(name);
        if (isCompressed(folder / name)) {
            ++compressible;
        }
        // Reads through the tool, so the check holds for compressed and plain files alike.
        const ChildRun cat = crambler({"cat", folder / name});
        EXPECT_TRUE(cat.out == textOf(bytes));
    }
    // A file both runs counted would make the sum too large, and one compressed but counted by
    // neither too small.
    EXPECT_EQ(compressedByBoth, compressible);
    // Of the 40 files, 5 are noise (5, 12, 19, 26, 33) and 6 have just 1000 bytes (3, 10, 17, 24,
    // 31, 38). The other 29 are large and compressible, so the bound holds whatever becomes of the
    // small ones.
    EXPECT_GT(compressible, 20);
}

}  // namespace
