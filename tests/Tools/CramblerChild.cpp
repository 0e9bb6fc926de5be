/*
 * Starts the built program as a child process and hands its exit status and output back for the
 * tests to examine. crambler() prepares arguments, environment and redirections, starts the child
 * with posix_spawn or with fork and exec, waits for it, and reads the captured files into a
 * ChildRun; jsonOf and fileRecord then pick the report apart. The capture files have fixed names
 * in one static folder and are overwritten by the next run, so calls must not overlap.
 */
#include "CramblerChild.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <cstring>
#include <optional>

#include <gtest/gtest.h>

#include "HFSCompression.h"

extern char** environ;

namespace toolstest {

using testfiles::readFile;

namespace {

// A pseudo-terminal for the child's standard error; the test reads what the
// child draws there from the master side.
class Terminal {
public:
    // A failure is recorded against the test and leaves the object half built; the destructor
    // closes just the descriptors that were opened.
    explicit Terminal(int columns)
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
        name_ = ::ptsname(master_);
        // The width is set before the child exists, so its first query already sees it.
        const winsize size {24, (unsigned short)columns, 0, 0};
        ::ioctl(master_, TIOCSWINSZ, &size);
        // Held open here too, so that the master never reads as hung up
        // while the child starts or after it ends.
        slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios settings {};
        if (slave_ >= 0 && ::tcgetattr(slave_, &settings) == 0) {
            // With output processing on, a terminal usually turns "\n" into "\r\n".
            settings.c_oflag &= ~tcflag_t(OPOST);  // bytes exactly as written
            ::tcsetattr(slave_, TCSANOW, &settings);
        }
    }
    ~Terminal()
    {
        if (slave_ >= 0) {
            ::close(slave_);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    const std::string& name() const { return name_; }
    // Reads what is there, waiting up to timeoutMs for the first bytes.
    void drain(std::string& into, int timeoutMs)
    {
        pollfd ready {master_, POLLIN, 0};
        while (master_ >= 0 && ::poll(&ready, 1, timeoutMs) > 0 && (ready.revents & POLLIN)) {
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            into.append(buffer, size_t(n));
            // Only the first poll may wait. Later rounds take what is already there, so the call
            // returns as soon as the terminal is empty.
            timeoutMs = 0;
        }
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

}  // namespace

// The helper's folders for the children: a private one, so that the
// machine's own exclusion lists and log stay out of the tests.
const TemporaryFolder& childDataFolder()
{
    static TemporaryFolder folder;
    // A static initialiser, so the mode is set once, on the first call and after the folder
    // exists.
    static const bool open = ::chmod(folder.path().c_str(), 0777) == 0;
    (void)open;
    return folder;
}

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& extra)
{
    std::map<std::string, std::string> variables = {{"XDG_DATA_HOME", childDataFolder() / "data"},
                                                    {"XDG_CONFIG_HOME", childDataFolder() / "config"},
                                                    {"XDG_STATE_HOME", childDataFolder() / "state"}};
    // Applied over the defaults, so a test can replace even the private folders.
    for (const auto& [name, value] : extra) {
        variables[name] = value;
    }
    std::vector<std::string> envp;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        // An inherited variable that is about to be set is left out, so no name is passed twice
        // with two values. An entry without "=" counts as a name as a whole.
        if (!variables.count(variable.substr(0, variable.find('=')))) {
            envp.push_back(variable);
        }
    }
    for (const auto& [name, value] : variables) {
        envp.push_back(name + "=" + value);
    }
    return envp;
}

std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

ChildRun crambler(std::vector<std::string> arguments, const ChildSetup& setup)
{
    static TemporaryFolder outputFolder;
    const std::string outPath = outputFolder / "stdout", errPath = outputFolder / "stderr";
    const std::string program = std::string(CRAMBLE_TEST_BINARY_DIR) + "/crambler";
    // Must come before the pointers are taken: inserting moves the strings, and argv points into
    // them.
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::optional<Terminal> terminal;
    if (setup.terminalColumns > 0) {
        terminal.emplace(setup.terminalColumns);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these actions out in the order they are added.
    posix_spawn_file_actions_addopen(&actions, 0, setup.input.empty() ? "/dev/null" : setup.input.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (terminal) {
        posix_spawn_file_actions_addopen(&actions, 2, terminal->name().c_str(), O_RDWR | O_NOCTTY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // Added after the opens, so a relative setup.input is found from the test's folder, not from
    // the child's. The fork branch keeps the same order.
    if (!setup.workingFolder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, setup.workingFolder.c_str());
    }
    // Owns the text envp points into, so it must stay unchanged until the child has started.
    std::vector<std::string> variables = childEnvironment(setup.environment);
    std::vector<char*> envp;
    for (auto& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    ChildRun run;
    pid_t pid = 0;
    bool started = false;
    if (setup.user != 0 || setup.openFiles != 0) {
        // posix_spawn cannot change the user or the limits: fork, then only
        // system calls until exec.
        const int in = ::open(setup.input.empty() ? "/dev/null" : setup.input.c_str(), O_RDONLY | O_CLOEXEC);
        // Opened before the fork with the test's own rights: a child running as another user
        // inherits the descriptors and need not be able to open the files itself.
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        pid = ::fork();
        // The copies made by dup2 stay open across exec, while the originals close there. The exit
        // codes below tell which step failed: 124 the limit, 125 the user, 126 the folder, 127 the
        // exec.
        if (pid == 0) {
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (!setup.workingFolder.empty() && ::chdir(setup.workingFolder.c_str()) != 0) {
                ::_exit(126);
            }
            const struct rlimit openFiles {setup.openFiles, setup.openFiles};
            if (setup.openFiles != 0 && ::setrlimit(RLIMIT_NOFILE, &openFiles) != 0) {
                ::_exit(124);
            }
            // The user goes last, since without root's rights the groups could no longer be
            // changed. Emptying the supplementary groups keeps the child from holding on to
            // root's.
            if (setup.user != 0 &&
                (::setgroups(0, nullptr) != 0 || ::setresgid(setup.group, setup.group, setup.group) != 0 ||
                 ::setresuid(setup.user, setup.user, setup.user) != 0)) {
                ::_exit(125);
            }
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in);
        ::close(out);
        ::close(err);
        started = pid > 0;
    } else {
        started = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
    }
    if (started) {
        int status = 0;
        // The terminal is read while the child runs: a full one would stop it.
        while (::waitpid(pid, &status, terminal ? WNOHANG : 0) == 0) {
            // Reached only with a terminal: without one waitpid blocks and does not return 0. The
            // 20 ms wait for output also paces the loop.
            terminal->drain(run.terminal, 20);
        }
        // Picks up what the child wrote between the last look and its end.
        if (terminal) {
            terminal->drain(run.terminal, 0);
        }
        // A child killed by a signal gets the shell's convention: signal 9 gives 137.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = textOf(readFile(outPath));
    // With a terminal, err and terminal hold the same text, so a check on err works either way.
    run.err = terminal ? run.terminal : textOf(readFile(errPath));
    return run;
}

QJsonObject jsonOf(const ChildRun& run)
{
    // Output that does not parse fails the test but still returns an empty object, whose numbers
    // read as 0 and strings as empty.
    QJsonParseError error;
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(run.out), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n" << run.out;
    return document.object();
}

QJsonObject fileRecord(const QJsonObject& report, const std::string& path)
{
    // The path must match the report's text exactly, so it has to be spelled as the run was given
    // it.
    for (const auto& value : report["files"].toArray()) {
        if (value.toObject()["path"].toString().toStdString() == path) {
            return value.toObject();
        }
    }
    ADD_FAILURE() << "no record for " << path;
    return {};
}

// Looks at the file itself, so a test can hold the tool's report against what is really on disk.
bool isCompressed(const std::string& path) { return HFSCompression::isFileUFCompressed(path); }

std::string rawBytesOf(const std::string& path)
{
    // stat follows links, so a link to a folder gives an empty string just as the folder does.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? std::string() : textOf(readFile(path));
}

}  // namespace toolstest
