// The install step, run for real into a temporary prefix: every file lands
// where the session and the programs look for it, the service files name the
// programs of that prefix, and systemd accepts the units.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TemporaryFolder.h"

extern char** environ;

namespace {

struct ProgramRun {
    int status = -1;
    std::string output;  // standard output and error together
};

// Runs a program found on PATH with extra environment variables, its output
// captured in a file of the given folder.
ProgramRun runProgram(const std::vector<std::string>& arguments, const std::string& outputFolder,
               const std::map<std::string, std::string>& extraEnvironment = {})
{
    const std::string outputPath = outputFolder + "/output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!extraEnvironment.count(text.substr(0, text.find('=')))) {
            environment.push_back(text);
        }
    }
    for (const auto& [name, value] : extraEnvironment) {
        environment.push_back(name + "=" + value);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    ProgramRun run;
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.output = "cannot start " + arguments[0];
        return run;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(outputPath);
    run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return run;
}

bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string textOfFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of "key=" in a unit file, D-Bus service file or desktop entry
// (the last one, as their readers take it); "" when absent.
std::string keyValue(const std::string& path, const std::string& key)
{
    std::istringstream lines(textOfFile(path));
    std::string line;
    std::string value;
    while (std::getline(lines, line)) {
        if (line.rfind(key + "=", 0) == 0) {
            value = line.substr(key.size() + 1);
        }
    }
    return value;
}

std::string plistString(plist_t dictionary, const char* key)
{
    plist_t node = plist_dict_get_item(dictionary, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) {
        return "<missing>";
    }
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string text = value ? value : "";
    std::free(value);
    return text;
}

const std::string kBuildFolder = CRAMBLE_TEST_BINARY_DIR;
const std::string kHelperPath = "lib/crambler/helper/crambler-helper";

// One install shared by the tests: an install is slow and the tree is only read.
class InstallTree : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new TemporaryFolder;
        prefix_ = folder_->path() + "/prefix";
        install_ = new ProgramRun(runProgram({CRAMBLE_CMAKE_COMMAND, "--install", kBuildFolder, "--prefix", prefix_},
                                      folder_->path()));
    }
    static void TearDownTestSuite()
    {
        delete install_;
        delete folder_;
        install_ = nullptr;
        folder_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->output; }

    static std::string at(const std::string& relative) { return prefix_ + "/" + relative; }
    static bool helperWasBuilt() { return isExecutableFile(kBuildFolder + "/crambler-helper"); }

    static TemporaryFolder* folder_;
    static std::string prefix_;
    static ProgramRun* install_;
};

TemporaryFolder* InstallTree::folder_ = nullptr;
std::string InstallTree::prefix_;
ProgramRun* InstallTree::install_ = nullptr;

TEST_F(InstallTree, PutsEveryFileWhereItIsLookedFor)
{
    EXPECT_TRUE(isExecutableFile(at("bin/crambler")));
    if (helperWasBuilt()) {
        // Three levels below the prefix, where it finds share/crambler.
        EXPECT_TRUE(isExecutableFile(at(kHelperPath)));
    }
    for (const char* file : {
             "share/crambler/ExclusionRules.plist",
             "share/crambler/Info.plist",
             "share/man/man1/crambler.1",
             "share/bash-completion/completions/crambler",
             "share/systemd/user/crambler-helper.service",
             "share/systemd/user/cramblefs@.service",
             "share/dbus-1/services/com.brisvalenton.CramblerHelper.service",
             "etc/xdg/autostart/crambler-helper.desktop",
         }) {
        struct stat st {};
        EXPECT_TRUE(::stat(at(file).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) << file;
    }
    // Enabled the way a package enables a unit: a link beside it that the
    // user manager follows, so that no `systemctl --user enable` is needed.
    const std::string wanted = at("share/systemd/user/default.target.wants/crambler-helper.service");
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(wanted, error), "../crambler-helper.service");
    EXPECT_EQ(std::filesystem::canonical(wanted, error),
              std::filesystem::canonical(at("share/systemd/user/crambler-helper.service"), error));
}

TEST_F(InstallTree, ServiceFilesNameTheProgramsOfTheirPrefix)
{
    const std::string helper = at(kHelperPath);
    struct Expected {
        const char* file;
        const char* key;
        std::string value;
    };
    const std::vector<Expected> table = {
        {"share/systemd/user/crambler-helper.service", "ExecStart", helper},
        {"share/systemd/user/crambler-helper.service", "Type", "dbus"},
        {"share/systemd/user/crambler-helper.service", "BusName", "com.brisvalenton.CramblerHelper"},
        {"share/systemd/user/crambler-helper.service", "Restart", "on-failure"},
        {"share/systemd/user/crambler-helper.service", "KillSignal", "SIGTERM"},
        {"share/systemd/user/cramblefs@.service", "Type", "notify"},
        {"share/systemd/user/cramblefs@.service", "ExecStart", at("bin/cramblefs") + " \"%f\""},
        // A large tree and many files open through the view need more than the default 1,024.
        {"share/systemd/user/cramblefs@.service", "LimitNOFILE", "524288"},
        // The mount outlives a kill of every process of the view.
        {"share/systemd/user/cramblefs@.service", "FileDescriptorStoreMax", "3"},
        {"share/dbus-1/services/com.brisvalenton.CramblerHelper.service", "Name", "com.brisvalenton.CramblerHelper"},
        {"share/dbus-1/services/com.brisvalenton.CramblerHelper.service", "Exec", helper},
        {"share/dbus-1/services/com.brisvalenton.CramblerHelper.service", "SystemdService", "crambler-helper.service"},
        {"etc/xdg/autostart/crambler-helper.desktop", "Exec", helper},
        {"etc/xdg/autostart/crambler-helper.desktop", "Type", "Application"},
    };
    for (const Expected& expected : table) {
        EXPECT_EQ(keyValue(at(expected.file), expected.key), expected.value) << expected.file << " " << expected.key;
    }
    for (const char* file : {"share/systemd/user/crambler-helper.service", "share/systemd/user/cramblefs@.service",
                             "share/dbus-1/services/com.brisvalenton.CramblerHelper.service",
                             "etc/xdg/autostart/crambler-helper.desktop", "share/crambler/Info.plist"}) {
        EXPECT_EQ(textOfFile(at(file)).find('@' + std::string("CRAMBLE")), std::string::npos)
            << file << " kept a placeholder";
    }
}

TEST_F(InstallTree, InfoPlistIdentifiesTheInstallation)
{
    const std::string text = textOfFile(at("share/crambler/Info.plist"));
    plist_t root = nullptr;
    plist_from_xml(text.data(), uint32_t(text.size()), &root);
    ASSERT_NE(root, nullptr) << "not a property list";
    ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);
    EXPECT_EQ(plistString(root, "CFBundleIdentifier"), "com.brisvalenton.Crambler");
    EXPECT_EQ(plistString(root, "CFBundleVersion"), CRAMBLE_VERSION);
    // The update feed is a local file of this installation: nothing is downloaded.
    EXPECT_EQ(plistString(root, "CRUpdateFeedURL"), "file://" + at("share/crambler/UpdateFeed.plist"));
    plist_free(root);
}

// Both the user unit and the view template, as the user manager would load
// them. A missing program, a bad value or a bad line is a message naming the
// unit, which systemd-analyze still answers with 0 for some faults: so any
// message about our units fails.
TEST_F(InstallTree, SystemdAcceptsTheUnits)
{
    if (runProgram({"systemd-analyze", "--version"}, folder_->path()).status != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    }
    // The view program comes later; until it is built, a stand-in makes its
    // path exist so that the rest of the template is checked.
    const std::string cramblefs = at("bin/cramblefs");
    if (!isExecutableFile(cramblefs)) {
        std::ofstream(cramblefs) << "#!/bin/sh\nexit 1\n";
        ::chmod(cramblefs.c_str(), 0755);
    }
    if (!isExecutableFile(at(kHelperPath))) {
        ASSERT_FALSE(helperWasBuilt()) << "the helper was built but not installed";
        std::filesystem::create_directories(std::filesystem::path(at(kHelperPath)).parent_path());
        std::ofstream(at(kHelperPath)) << "#!/bin/sh\nexit 1\n";
        ::chmod(at(kHelperPath).c_str(), 0755);
    }
    // A user manager of its own: no running one is needed or touched.
    TemporaryFolder runtime;
    ::chmod(runtime.path().c_str(), 0700);
    const std::map<std::string, std::string> environment = {
        {"XDG_RUNTIME_DIR", runtime.path()},
        {"XDG_CONFIG_HOME", runtime / "config"},
        {"XDG_DATA_HOME", runtime / "data"},
    };
    for (const char* unit : {"crambler-helper.service", "cramblefs@.service"}) {
        const ProgramRun run = runProgram({"systemd-analyze", "verify", "--user", "--man=no",
                                    at(std::string("share/systemd/user/") + unit)},
                                   runtime.path(), environment);
        EXPECT_EQ(run.status, 0) << unit << ":\n" << run.output;
        EXPECT_EQ(run.output.find("cramble"), std::string::npos) << unit << ":\n" << run.output;
    }
}

// Where no user manager runs, the session bus itself starts the helper from
// the installed D-Bus service file when `crambler` first asks for it.
TEST_F(InstallTree, SessionBusStartsTheInstalledHelper)
{
    if (!helperWasBuilt()) {
        GTEST_SKIP() << "crambler-helper is not built";
    }
    TemporaryFolder bus;
    // The bus's output, which is also the output of the helper it starts.
    std::filesystem::create_directory(bus / "daemon");
    const std::string helperOutput = bus / "daemon/output.txt";
    // The bus passes its environment on to what it starts: the helper's
    // files stay in the test's folder.
    const std::map<std::string, std::string> environment = {
        {"XDG_DATA_HOME", bus / "data"},
        {"XDG_CONFIG_HOME", bus / "config"},
        {"XDG_STATE_HOME", bus / "state"},
        {"XDG_RUNTIME_DIR", bus.path()},
        {"QT_QPA_PLATFORM", "offscreen"},
    };
    std::ofstream(bus / "session.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir=" << bus.path() << "</listen>\n"
           "<servicedir>" << at("share/dbus-1/services") << "</servicedir>\n"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const ProgramRun busStart = runProgram({"dbus-daemon", "--config-file=" + (bus / "session.conf"), "--fork",
                                   "--print-address=1", "--print-pid=1"},
                                  bus / "daemon", environment);
    ASSERT_EQ(busStart.status, 0) << busStart.output;
    std::istringstream lines(busStart.output);
    std::string address;
    pid_t daemonPid = -1;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("unix:", 0) == 0) {
            address = line;
        } else if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            daemonPid = pid_t(std::stol(line));
        }
    }
    ASSERT_FALSE(address.empty()) << busStart.output;
    ASSERT_GT(daemonPid, 0) << busStart.output;
    struct Ender {
        pid_t pid;
        ~Ender() { ::kill(pid, SIGTERM); }
    } endDaemon {daemonPid};
    std::map<std::string, std::string> client = environment;
    client["DBUS_SESSION_BUS_ADDRESS"] = address;

    const ProgramRun started = runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                    "/org/freedesktop/DBus", "org.freedesktop.DBus.StartServiceByName",
                                    "string:com.brisvalenton.CramblerHelper", "uint32:0"},
                                   bus.path(), client);
    EXPECT_EQ(started.status, 0) << started.output;
    EXPECT_NE(started.output.find("uint32 1"), std::string::npos) << "not started by the bus:\n" << started.output;
    const ProgramRun status = runProgram({at("bin/crambler"), "status", "--json"}, bus.path(), client);
    EXPECT_EQ(status.status, 0) << status.output;
    EXPECT_NE(status.output.find("\"state\""), std::string::npos) << status.output;

    // Stopped by its orderly quit, the name goes with it. (Asked through the
    // status interface: the helper may be gone before a reply comes.)
    runProgram({"dbus-send", "--session", "--print-reply", "--dest=com.brisvalenton.CramblerHelper",
                "/com/brisvalenton/CramblerHelper", "com.brisvalenton.CramblerHelper.Status.Quit"},
               bus.path(), client);
    bool gone = false;
    for (int attempt = 0; attempt < 300 && !gone; ++attempt) {
        const ProgramRun owner = runProgram({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                      "string:com.brisvalenton.CramblerHelper"},
                                     bus.path(), client);
        gone = owner.output.find("boolean false") != std::string::npos;
        if (!gone) {
            ::usleep(100 * 1000);
        }
    }
    EXPECT_TRUE(gone) << "the helper still holds its name 30 s after quit; its output:\n" << textOfFile(helperOutput);
}

// A private session bus whose activation starts the helper of a prefix, as a
// user's session bus would; killed when the object goes.
struct PrivateBus {
    PrivateBus(const TemporaryFolder& folder, const std::string& prefix, std::map<std::string, std::string> environment)
    {
        std::filesystem::create_directory(folder / "bus");
        std::ofstream(folder / "bus/session.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir=" << folder / "bus" << "</listen>\n"
               "<servicedir>" << prefix << "/share/dbus-1/services</servicedir>\n"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        const ProgramRun run = runProgram({"dbus-daemon", "--config-file=" + (folder / "bus/session.conf"), "--fork",
                                           "--print-address=1", "--print-pid=1"},
                                          folder / "bus", environment);
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("unix:", 0) == 0) {
                address = line;
            } else if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
                pid = pid_t(std::stol(line));
            }
        }
    }
    ~PrivateBus()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
        }
    }
    std::string address;
    pid_t pid = -1;
};

bool hasCompressionAttributes(const std::string& path)
{
    char names[4096];
    const ssize_t length = ::listxattr(path.c_str(), names, sizeof names);
    return length > 0 && std::string(names, size_t(length)).find("decmpfs") != std::string::npos;
}

// scripts/install.sh twice into one prefix, then scripts/uninstall.sh with a
// watched folder of compressed files: refused, with nothing removed, while a
// file cannot be expanded; then the helper stopped, every file plain and
// every installed file gone.
TEST(Uninstall, GivesEveryFileBackBeforeRemovingTheProgramsAndRefusesWhatItCannot)
{
    if (!isExecutableFile(kBuildFolder + "/crambler-helper")) {
        GTEST_SKIP() << "crambler-helper is not built";
    }
    TemporaryFolder folder;
    const std::string prefix = folder / "prefix";
    const std::string source = CRAMBLE_SOURCE_DIR;
    std::map<std::string, std::string> environment = {
        {"BUILD_DIR", kBuildFolder},
        {"XDG_DATA_HOME", folder / "data"},
        {"XDG_CONFIG_HOME", folder / "config"},
        {"XDG_STATE_HOME", folder / "state"},
        {"XDG_RUNTIME_DIR", folder.path()},
        {"QT_QPA_PLATFORM", "offscreen"},
    };
    for (int install = 0; install < 2; ++install) {
        const ProgramRun run = runProgram({"bash", source + "/scripts/install.sh", "--prefix", prefix, "--no-session", "--no-build"},
                                          folder.path(), environment);
        ASSERT_EQ(run.status, 0) << run.output;
    }
    const std::string manifest = textOfFile(prefix + "/share/crambler/install-manifest.txt");
    for (const char* file : {"/bin/crambler", "/lib/crambler/crambler-leave", "/lib/crambler/helper/crambler-helper",
                             "/share/systemd/user/default.target.wants/crambler-helper.service"}) {
        EXPECT_NE(manifest.find(prefix + file + "\n"), std::string::npos) << file << " not in\n" << manifest;
    }

    PrivateBus bus(folder, prefix, environment);
    ASSERT_FALSE(bus.address.empty());
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
    const std::string crambler = prefix + "/bin/crambler";
    const std::string watched = folder / "watched";
    std::filesystem::create_directories(watched + "/sub");
    const std::vector<uint8_t> text = testfiles::compressibleBytes(200000);
    for (const char* name : {"/one.txt", "/sub/two.txt"}) {
        testfiles::writeFile(watched + name, text);
    }
    ASSERT_EQ(runProgram({crambler, "compress", "-r", "-q", watched}, folder.path(), environment).status, 0);
    ASSERT_TRUE(hasCompressionAttributes(watched + "/sub/two.txt"));
    // A second name: expand leaves such a file compressed.
    ASSERT_EQ(::link((watched + "/one.txt").c_str(), (watched + "/second-name").c_str()), 0);
    // Links have no contents to bring back: they never stop the removal.
    ASSERT_EQ(::symlink("one.txt", (watched + "/a-link").c_str()), 0);
    const ProgramRun added = runProgram({crambler, "folders", "add", "--no-view", watched}, folder.path(), environment);
    ASSERT_EQ(added.status, 0) << added.output;
    bool listed = false;
    for (int attempt = 0; attempt < 100 && !listed; ++attempt) {
        listed = runProgram({crambler, "folders", "list"}, folder.path(), environment).output.find(watched) !=
                 std::string::npos;
        if (!listed) {
            ::usleep(100 * 1000);
        }
    }
    ASSERT_TRUE(listed);

    const ProgramRun refused = runProgram({"bash", source + "/scripts/uninstall.sh", "--prefix", prefix},
                                          folder.path(), environment);
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("still compressed"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("second-name"), std::string::npos) << refused.output;
    EXPECT_TRUE(isExecutableFile(crambler));
    EXPECT_FALSE(hasCompressionAttributes(watched + "/sub/two.txt")) << "what could be expanded was";
    const ProgramRun status = runProgram({crambler, "status", "--json"}, folder.path(), environment);
    EXPECT_NE(status.output.find("\"running\": false"), std::string::npos) << "the helper was not stopped\n"
                                                                            << status.output;

    ASSERT_EQ(::unlink((watched + "/second-name").c_str()), 0);
    const ProgramRun removed = runProgram({"bash", source + "/scripts/uninstall.sh", "--prefix", prefix},
                                          folder.path(), environment);
    EXPECT_EQ(removed.status, 0) << removed.output;
    for (const char* name : {"/one.txt", "/sub/two.txt"}) {
        EXPECT_FALSE(hasCompressionAttributes(watched + name)) << name;
        EXPECT_EQ(testfiles::readFile(watched + name), text) << name;
    }
    std::vector<std::string> left;
    if (std::filesystem::exists(prefix)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix)) {
            left.push_back(entry.path().string());
        }
    }
    EXPECT_TRUE(left.empty()) << left.size() << " left, the first: " << left.front();
    // Nothing installed there any more: said so, not guessed.
    EXPECT_EQ(runProgram({"bash", source + "/scripts/uninstall.sh", "--prefix", prefix}, folder.path(), environment)
                  .status,
              2);
}

// A prefix the service files would read differently (a space splits a
// command line) is refused before anything is installed.
TEST(InstallPrefix, UnsafePrefixIsRefusedBeforeAnythingIsInstalled)
{
    TemporaryFolder folder;
    const std::string prefix = folder / "with space";
    const ProgramRun run = runProgram({CRAMBLE_CMAKE_COMMAND, "--install", kBuildFolder, "--prefix", prefix}, folder.path());
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("install prefix must be an absolute path"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(prefix));
}

}  // namespace
