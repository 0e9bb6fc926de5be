/*
 * Runs the built crambler-relaunch program as a real child process and judges it by its exit
 * status and by a marker file. The fixture puts a small shell script where the helper would be.
 * The tests pass the tool a folder and a process id, reap it, and then look for the marker to
 * learn whether the helper was started.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TemporaryFolder.h"

extern char** environ;

namespace {

const std::string kTool = std::string(CRAMBLE_TEST_BINARY_DIR) + "/crambler-relaunch";

pid_t spawn(const std::vector<std::string>& arguments)
{
    // The array only borrows the strings' memory, so the arguments must outlive the spawn call.
    // posix_spawn does not search PATH, so the first argument has to be a path to the program.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

int exitStatusOf(pid_t pid)
{
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // Death by a signal gives -1, which matches none of the expected statuses 0, 1 and 2. The wait
    // also reaps the process, so ask only once for each pid.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A helper folder whose "crambler-helper" leaves a file behind when started.
class RelaunchTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The script finds its folder from $0, so the marker lands beside it, where
        // helperStarted() looks.
        testfiles::writeFile(folder / "crambler-helper", "#!/bin/sh\necho started > \"$(dirname \"$0\")/started\"\n");
        ASSERT_EQ(chmod((folder / "crambler-helper").c_str(), 0755), 0);
    }
    bool helperStarted() const { return std::filesystem::exists(folder / "started"); }
    TemporaryFolder folder;
};

}  // namespace

TEST_F(RelaunchTool, StartsTheHelperOnlyAfterTheProcessEnded)
{
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);  // the tool must not hold the write end
    const pid_t waited = fork();
    ASSERT_GE(waited, 0);
    if (waited == 0) {
        // The child inherits a copy of the write end. While it stayed open, the read below would
        // never reach end of file.
        close(pipeEnds[1]);
        char byte;
        const ssize_t got = read(pipeEnds[0], &byte, 1);  // until the test closes its end
        _exit(got < 0 ? 1 : 0);
    }
    close(pipeEnds[0]);

    const pid_t tool = spawn({kTool, folder.path(), std::to_string(waited)});
    int status = 0;
    // With WNOHANG, waitpid returns 0 for a child that is still running.
    EXPECT_EQ(waitpid(tool, &status, WNOHANG), 0) << "the tool waits while the process runs";
    EXPECT_FALSE(helperStarted());

    close(pipeEnds[1]);
    EXPECT_EQ(exitStatusOf(waited), 0);
    // The helper runs in the tool's own process, so once this wait returns the script is done and
    // the marker can be looked for.
    EXPECT_EQ(exitStatusOf(tool), 0) << "the tool became the helper, which ended";
    EXPECT_TRUE(helperStarted());
}

TEST_F(RelaunchTool, AProcessThatEndedAlreadyStartsTheHelperAtOnce)
{
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) {
        _exit(0);
    }
    // Reaped before the tool starts, so that the pid does not even name a zombie.
    EXPECT_EQ(exitStatusOf(gone), 0);
    EXPECT_EQ(exitStatusOf(spawn({kTool, folder.path(), std::to_string(gone)})), 0);
    EXPECT_TRUE(helperStarted());
}

TEST_F(RelaunchTool, RefusesBadArgumentsAndAFolderWithoutHelper)
{
    TemporaryFolder empty;
    // Status 2 stands for arguments the tool refuses, 1 for a well-formed call whose folder holds
    // no helper. The twenty-digit pid is too large even for 64 bits.
    const struct {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {{}, 2},
        {{folder.path()}, 2},
        {{folder.path(), "12", "extra"}, 2},
        {{folder.path(), "not-a-pid"}, 2},
        {{folder.path(), "12x"}, 2},
        {{folder.path(), "0"}, 2},
        {{folder.path(), "-5"}, 2},
        {{folder.path(), "99999999999999999999"}, 2},
        {{"relative/folder", "12"}, 2},
        {{empty.path(), "12"}, 1},
    };
    for (const auto& row : cases) {
        std::vector<std::string> arguments{kTool};
        arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
        EXPECT_EQ(exitStatusOf(spawn(arguments)), row.status) << ::testing::PrintToString(row.arguments);
    }
    EXPECT_FALSE(helperStarted());
}
