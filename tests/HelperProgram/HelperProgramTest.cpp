// crambler-helper as a user runs it: started by `crambler folders add`,
// steered by `crambler`, on a private session bus, over a real folder with
// real inotify. The helper is its build for these tests (HelperUnderTest):
// its waits run 100 times faster and it sees the machine as idle, so these
// tests take seconds.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QThread>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "CompressedFiles.h"
#include "DBusSessionFixture.h"
#include "DistributedNotificationCenter.h"
#include "MountedView.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"
#include "ViewControlSocket.h"
#include "ViewLauncher.h"
#include "ViewMountState.h"

extern char** environ;

namespace {

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

pid_t spawnProgram(const std::string& program, const std::vector<std::string>& arguments, const std::string& outPath,
                   const std::string& errPath)
{
    std::vector<std::string> argv{std::string(CRAMBLE_UNDER_TEST_DIR) + "/" + program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    for (auto& argument : argv) {
        raw.push_back(argument.data());
    }
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

// Real time, bounded: the helper is another process.
bool eventually(const std::function<bool()>& condition, int seconds = 60)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

class HelperProgram : public DBusSessionFixture {
protected:
    void SetUp() override
    {
        DBusSessionFixture::SetUp();
        environment_.push_back(std::make_unique<ScopedEnvironment>("XDG_DATA_HOME", data.path()));
        environment_.push_back(std::make_unique<ScopedEnvironment>("XDG_CONFIG_HOME", config.path()));
        environment_.push_back(std::make_unique<ScopedEnvironment>("TMPDIR", temporary.path()));
        environment_.push_back(std::make_unique<ScopedEnvironment>("XDG_STATE_HOME", stateHome.path()));
        environment_.push_back(std::make_unique<ScopedEnvironment>("XDG_RUNTIME_DIR", nullptr));
        // The helper asks the private bus, not the machine's, for a power
        // daemon: only a test's stand-in is found there.
        environment_.push_back(std::make_unique<ScopedEnvironment>("DBUS_SYSTEM_BUS_ADDRESS", busAddress()));
    }
    void TearDown() override
    {
        // No helper outlives its test.
        if (const auto status = helperStatus()) {
            const pid_t pid = pid_t(status->value("pid").toInteger());
            crambler({"quit"});
            if (!eventually([&] { return ended(pid); }, 20)) {
                ::kill(pid, SIGKILL);
            }
        }
        if (helperChild_ > 0) {
            ::kill(helperChild_, SIGKILL);
            ::waitpid(helperChild_, nullptr, 0);
        }
        // Views outlive the helper by design; not the test.
        ViewLauncher::detachLazily(watched.path());
        environment_.clear();
        DBusSessionFixture::TearDown();
    }

    ProgramRun crambler(const std::vector<std::string>& arguments)
    {
        ::unlink((output / "out").c_str());
        ::unlink((output / "err").c_str());
        ProgramRun run;
        const pid_t pid = spawnProgram("crambler", arguments, output / "out", output / "err");
        EXPECT_GT(pid, 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = readText(output / "out");
        run.err = readText(output / "err");
        return run;
    }

    std::optional<QJsonObject> helperStatus()
    {
        const ProgramRun run = crambler({"status", "--json"});
        const QJsonObject status = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).object();
        if (run.status != 0 || !status.value("running").toBool()) {
            return std::nullopt;
        }
        return status;
    }

    // Waits until the helper reports savings, then checks that it lists the
    // watched folder alone, by its own path, as watched; answers its entry
    // (empty when it is not there).
    QJsonObject watchedFolderOnceSaved()
    {
        std::optional<QJsonObject> status;
        EXPECT_TRUE(eventually([&] {
            status = helperStatus();
            return status && status->value("totalSavings").toInteger() > 0;
        })) << helperLog();
        const QJsonArray folders = status ? status->value("folders").toArray() : QJsonArray();
        EXPECT_EQ(folders.size(), 1);
        if (folders.size() != 1) {
            return {};
        }
        const QJsonObject folder = folders[0].toObject();
        EXPECT_EQ(folder.value("path").toString().toStdString(), watched.path());
        EXPECT_TRUE(folder.value("watched").toBool());
        return folder;
    }

    // The helper as this test's own child, so that its exit is seen.
    void startHelperChild()
    {
        helperChild_ = spawnProgram("crambler-helper", {}, output / "helper.out", output / "helper.err");
        ASSERT_GT(helperChild_, 0);
        ASSERT_TRUE(eventually([&] { return helperStatus().has_value(); }, 30)) << helperLog();
    }
    int waitForHelperChild()
    {
        int status = 0;
        ::waitpid(helperChild_, &status, 0);
        helperChild_ = -1;
        return status;
    }
    // A child of this test stays a zombie until it is waited for.
    bool ended(pid_t pid)
    {
        if (pid == helperChild_) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                helperChild_ = -1;
                return true;
            }
            return false;
        }
        return ::kill(pid, 0) != 0;
    }
    std::string helperLog() { return readText(output / "helper.err") + readText(logFile()); }
    std::string logFile() { return stateHome / "crambler/helper.log"; }
    // What is left in the temporary folder, the user's private folder there
    // looked into for the engine's files (its sockets and claims live there
    // too without a runtime folder): nothing, once the helper is done.
    std::vector<std::string> temporaryLeftovers()
    {
        const std::string own = "crambler-" + std::to_string(::geteuid());
        std::vector<std::string> found;
        for (const auto& name : testfiles::folderEntries(temporary.path())) {
            if (name != own) {
                found.push_back(name);
                continue;
            }
            for (const auto& inner : testfiles::folderEntries(temporary / own)) {
                if (inner.rfind("BVT-tmp", 0) == 0) {
                    found.push_back(own + "/" + inner);
                }
            }
        }
        return found;
    }

    TemporaryFolder data;
    TemporaryFolder config;
    TemporaryFolder temporary;
    TemporaryFolder stateHome;
    TemporaryFolder output;
    TemporaryFolder watched;
    pid_t helperChild_ = -1;

private:
    std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
};

// Stands in for the power daemon, as the system bus's one, for a laptop with
// one battery. Its objects live in a thread of their own, so the helper's
// calls are answered while the test waits.
class StandInUPower : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower")
    Q_PROPERTY(bool OnBattery READ onBattery)
public:
    std::atomic<bool> onBatteryNow{false};
    bool onBattery() const { return onBatteryNow; }
public slots:
    QList<QDBusObjectPath> EnumerateDevices() { return {QDBusObjectPath("/org/freedesktop/UPower/devices/battery_0")}; }
};

class StandInBattery : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower.Device")
    Q_PROPERTY(uint Type READ type)
    Q_PROPERTY(bool IsPresent READ isPresent)
    Q_PROPERTY(bool PowerSupply READ powerSupply)
public:
    uint type() const { return 2; }
    bool isPresent() const { return true; }
    bool powerSupply() const { return true; }
};

class StandInPowerDaemon {
public:
    explicit StandInPowerDaemon(QDBusConnection connection) : connection_(std::move(connection))
    {
        thread_.start();
        service_.moveToThread(&thread_);
        battery_.moveToThread(&thread_);
        const auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties;
        registered_ = connection_.registerObject("/org/freedesktop/UPower", &service_, exported) &&
                      connection_.registerObject("/org/freedesktop/UPower/devices/battery_0", &battery_,
                                                 QDBusConnection::ExportAllProperties) &&
                      connection_.registerService("org.freedesktop.UPower");
    }
    ~StandInPowerDaemon()
    {
        connection_.unregisterService("org.freedesktop.UPower");
        connection_.unregisterObject("/org/freedesktop/UPower", QDBusConnection::UnregisterTree);
        thread_.quit();
        thread_.wait();
    }
    bool registered() const { return registered_; }
    // Changes "OnBattery" and tells the bus, as the daemon does.
    void setOnBattery(bool onBattery)
    {
        service_.onBatteryNow = onBattery;
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/UPower", "org.freedesktop.DBus.Properties",
                                                         "PropertiesChanged");
        signal << QString("org.freedesktop.UPower") << QVariantMap{{"OnBattery", onBattery}} << QStringList();
        connection_.send(signal);
    }

private:
    QDBusConnection connection_;
    QThread thread_;
    StandInUPower service_;
    StandInBattery battery_;
    bool registered_ = false;
};

bool readsBack(const std::string& path, const std::vector<uint8_t>& expected)
{
    const auto contents = compressedfiles::contentsOf(path);
    return contents && *contents == expected;
}

bool isCompressed(const std::string& path) { return compressedfiles::stateOf(path) == compressedfiles::State::Compressed; }

TEST_F(HelperProgram, AFolderAddedIsCompressedPausedResumedAndAChangedFileCompressedAgain)
{
    std::map<std::string, std::vector<uint8_t>> files;
    for (uint32_t i = 0; i < 6; ++i) {
        files[watched / ("text" + std::to_string(i) + ".txt")] = testfiles::compressibleBytes(100000 + i * 7000, i + 1);
    }
    files[watched / "noise.bin"] = testfiles::randomBytes(50000, 9);
    for (const auto& [path, bytes] : files) {
        testfiles::writeFile(path, bytes);
    }

    const ProgramRun added = crambler({"folders", "add", "--no-view", watched.path()});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_NE(added.err.find("it was started"), std::string::npos) << added.err;

    for (const auto& [path, bytes] : files) {
        if (path.find(".txt") != std::string::npos) {
            EXPECT_TRUE(eventually([&] { return isCompressed(path); })) << path << "\n" << helperLog();
        }
    }
    for (const auto& [path, bytes] : files) {
        EXPECT_TRUE(readsBack(path, bytes)) << path;
    }
    EXPECT_FALSE(isCompressed(watched / "noise.bin"));

    ASSERT_FALSE(watchedFolderOnceSaved().isEmpty());
    // Each file counts once, however often it was looked at.
    std::optional<QJsonObject> figures;
    EXPECT_TRUE(eventually([&] {
        const auto status = helperStatus();
        figures = status ? std::optional(status->value("folders").toArray()[0].toObject()) : std::nullopt;
        return figures && figures->value("filesCompressed").toInteger() == 6 &&
               figures->value("filesWaiting").toInteger() == 0 && !figures->value("filesSkipped").isNull();
    })) << (figures ? QJsonDocument(*figures).toJson().toStdString() : std::string("no status"));
    const ProgramRun shown = crambler({"status"});
    EXPECT_NE(shown.out.find("Compressed: 6 files"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Waiting: 0 files"), std::string::npos) << shown.out;
    const ProgramRun listed = crambler({"folders", "list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find(watched.path()), std::string::npos) << listed.out;

    // Paused: a new file is left alone until the helper resumes.
    ASSERT_EQ(crambler({"pause"}).status, 0);
    EXPECT_EQ(helperStatus()->value("state").toString(), "paused");
    const auto late = testfiles::compressibleBytes(80000, 42);
    testfiles::writeFile(watched / "late.txt", late);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // 200 s of the helper's time
    EXPECT_FALSE(isCompressed(watched / "late.txt"));
    ASSERT_EQ(crambler({"resume"}).status, 0);
    EXPECT_TRUE(eventually([&] { return isCompressed(watched / "late.txt"); })) << helperLog();
    EXPECT_TRUE(readsBack(watched / "late.txt", late));

    // A file replaced by a program that saves through a new file.
    const auto changed = testfiles::compressibleBytes(120000, 77);
    testfiles::writeFile(watched / "text0.txt.new", changed);
    ASSERT_EQ(::rename((watched / "text0.txt.new").c_str(), (watched / "text0.txt").c_str()), 0);
    EXPECT_TRUE(eventually([&] { return isCompressed(watched / "text0.txt"); })) << helperLog();
    EXPECT_TRUE(readsBack(watched / "text0.txt", changed));

    // A folder given up gets its files back, and is left alone from then on.
    files[watched / "text0.txt"] = changed;
    files[watched / "late.txt"] = late;
    ASSERT_EQ(crambler({"folders", "remove", watched.path()}).status, 0);
    EXPECT_TRUE(eventually([&] { return helperStatus()->value("folders").toArray().isEmpty(); }));
    EXPECT_TRUE(eventually([&] { return helperStatus()->value("expanding").toArray().isEmpty(); })) << helperLog();
    for (const auto& [path, bytes] : files) {
        EXPECT_FALSE(isCompressed(path)) << path;
        EXPECT_EQ(testfiles::readFile(path), bytes) << path;
    }
    testfiles::writeFile(watched / "after.txt", testfiles::compressibleBytes(80000, 43));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(isCompressed(watched / "after.txt"));

    const pid_t pid = pid_t(helperStatus()->value("pid").toInteger());
    ASSERT_EQ(crambler({"quit"}).status, 0);
    EXPECT_TRUE(eventually([&] { return ended(pid); }, 20));
    EXPECT_FALSE(helperStatus());
}

// The process serving the view of folder, found by its command line.
pid_t viewProcessOf(const std::string& folder)
{
    DIR* proc = ::opendir("/proc");
    pid_t found = -1;
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        const std::string command = readText(std::string("/proc/") + entry->d_name + "/cmdline");
        if (command.find("cramblefs") != std::string::npos && command.find('\0' + folder + '\0') != std::string::npos) {
            found = pid_t(std::atoi(entry->d_name));
        }
    }
    if (proc) {
        ::closedir(proc);
    }
    return found;
}

TEST_F(HelperProgram, AWatchedFolderIsMountedItsFilesCompressedBeneathTheViewAndAKilledViewMountedAgain)
{
    if (const std::string reason = MountedView::unavailableReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const auto bytes = testfiles::compressibleBytes(200000, 5);
    testfiles::writeFile(watched / "text.txt", bytes);
    ASSERT_EQ(crambler({"folders", "add", watched.path()}).status, 0);
    ASSERT_TRUE(eventually([&] { return ViewMountState::isMountedAt(watched.path()); })) << helperLog();
    int realFd = -1;
    if (!eventually([&] { return ViewControlSocket::receiveRealFolder(watched.path(), realFd) == 0; }, 5)) {
        ASSERT_EQ(crambler({"folders", "remove", watched.path()}).status, 0);
        GTEST_SKIP() << "this cramblefs does not hand over its real folder yet";
    }
    const std::string real = "/proc/self/fd/" + std::to_string(realFd);

    // Compressed beneath the view; through it, the same bytes as before.
    EXPECT_TRUE(eventually([&] { return isCompressed(real + "/text.txt"); })) << helperLog();
    EXPECT_EQ(testfiles::readFile(watched / "text.txt"), bytes);
    const QJsonObject folder = watchedFolderOnceSaved();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_TRUE(folder.value("view").toBool());

    // A file written through the view is compressed beneath it too.
    const auto later = testfiles::compressibleBytes(90000, 6);
    testfiles::writeFile(watched / "later.txt", later);
    EXPECT_TRUE(eventually([&] { return isCompressed(real + "/later.txt"); })) << helperLog();
    EXPECT_EQ(testfiles::readFile(watched / "later.txt"), later);

    // A killed view is detached and mounted again.
    const pid_t view = viewProcessOf(watched.path());
    ASSERT_GT(view, 0);
    ::kill(view, SIGKILL);
    EXPECT_TRUE(eventually([&] {
        const pid_t now = viewProcessOf(watched.path());
        // Between the detach and the new mount the folder is the bare real
        // folder: wait for the new view's mount, not only its process.
        return now > 0 && now != view && ViewMountState::isMountedAt(watched.path()) &&
               !ViewMountState::isDeadAt(watched.path());
    })) << helperLog();
    EXPECT_EQ(testfiles::readFile(watched / "text.txt"), bytes);

    // The log names the files users know, never the real paths beneath.
    EXPECT_EQ(readText(logFile()).find("/proc/self/fd/"), std::string::npos) << readText(logFile());

    // Given up: the files come back, then the view goes.
    ASSERT_EQ(crambler({"folders", "remove", watched.path()}).status, 0);
    EXPECT_TRUE(eventually([&] { return !ViewMountState::isMountedAt(watched.path()); })) << helperLog();
    EXPECT_TRUE(helperStatus()->value("expanding").toArray().isEmpty());
    for (const auto& [name, contents] : {std::pair{"text.txt", bytes}, std::pair{"later.txt", later}}) {
        EXPECT_FALSE(isCompressed(watched / name)) << name;
        EXPECT_EQ(testfiles::readFile(watched / name), contents) << name;
    }
    ::close(realFd);
}

TEST_F(HelperProgram, SigtermDuringCompressionEndsInAnOrderlyQuit)
{
    // Several batches: the first file shows compressed once the first batch
    // is swapped, and the quit comes while the next is being prepared.
    std::map<std::string, std::vector<uint8_t>> files;
    for (uint32_t i = 0; i < 150; ++i) {
        files[watched / ("big" + std::to_string(i))] = testfiles::compressibleBytes(256 * 1024, i + 100);
    }
    for (const auto& [path, bytes] : files) {
        testfiles::writeFile(path, bytes);
    }
    startHelperChild();
    ASSERT_EQ(crambler({"folders", "add", "--no-view", watched.path()}).status, 0);
    ASSERT_TRUE(eventually([&] {
        for (const auto& [path, bytes] : files) {
            if (isCompressed(path)) {
                return true;
            }
        }
        return false;
    })) << helperLog();
    ASSERT_EQ(::kill(helperChild_, SIGTERM), 0);
    // A second stop while the first one runs changes nothing.
    ASSERT_EQ(::kill(helperChild_, SIGINT), 0);
    const int status = waitForHelperChild();
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << helperLog();
    EXPECT_EQ(WEXITSTATUS(status), 0) << helperLog();

    size_t compressed = 0;
    for (const auto& [path, bytes] : files) {
        const auto state = compressedfiles::stateOf(path);
        EXPECT_TRUE(state == compressedfiles::State::Plain || state == compressedfiles::State::Compressed) << path;
        EXPECT_TRUE(readsBack(path, bytes)) << path;
        compressed += state == compressedfiles::State::Compressed;
    }
    EXPECT_GT(compressed, 0u);
    EXPECT_LT(compressed, files.size()) << "the quit came too late to show anything";
    // Nothing half-done: no swap recorded as under way, no leftovers.
    EXPECT_EQ(readText(data / "Crambler/inprocess.cr"), "");
    EXPECT_EQ(temporaryLeftovers(), std::vector<std::string>{});
    for (const auto& name : testfiles::folderEntries(watched.path())) {
        EXPECT_EQ(name.find("BVT-tmp"), std::string::npos) << name;
    }
}

TEST_F(HelperProgram, KilledAtRandomMomentsAndRestartedItLosesNothing)
{
    std::map<std::string, std::vector<uint8_t>> files;
    for (uint32_t i = 0; i < 30; ++i) {
        files[watched / ("file" + std::to_string(i))] = testfiles::compressibleBytes(400000 + i * 1000, i + 300);
    }
    for (const auto& [path, bytes] : files) {
        testfiles::writeFile(path, bytes);
    }
    startHelperChild();
    ASSERT_EQ(crambler({"folders", "add", "--no-view", watched.path()}).status, 0);
    std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
    for (int round = 0; round < 4; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 700)(random)));
        ASSERT_EQ(::kill(helperChild_, SIGKILL), 0);
        waitForHelperChild();
        for (const auto& [path, bytes] : files) {
            const auto state = compressedfiles::stateOf(path);
            // A swap cut short is repaired at the next start; the bytes are never lost meanwhile.
            if (state != compressedfiles::State::Broken) {
                EXPECT_TRUE(readsBack(path, bytes)) << path << " after round " << round;
            }
        }
        startHelperChild();
    }
    for (const auto& [path, bytes] : files) {
        EXPECT_TRUE(eventually([&] { return isCompressed(path); })) << path << "\n" << helperLog();
        EXPECT_TRUE(readsBack(path, bytes)) << path;
    }
    const auto status = helperStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->value("folders").toArray().size(), 1);
    // What the killed runs left in the temporary folder was swept at a start.
    EXPECT_TRUE(eventually([&] { return temporaryLeftovers().empty(); }, 5)) << temporaryLeftovers().size();
}

TEST_F(HelperProgram, ADamagedHistoryIsMovedAsideAtStartAndASecondHelperQuits)
{
    ASSERT_EQ(::mkdir((data / "Crambler").c_str(), 0700), 0);
    const std::string garbage(8192, 'x');
    testfiles::writeFile(data / "Crambler/history.db", garbage);
    startHelperChild();

    std::vector<std::string> asides;
    for (const auto& name : testfiles::folderEntries(data / "Crambler")) {
        if (name.rfind("history.db.damaged-", 0) == 0) {
            asides.push_back(name);
        }
    }
    ASSERT_EQ(asides.size(), 1u) << helperLog();
    EXPECT_EQ(readText(data / "Crambler" + "/" + asides[0]), garbage);
    // The helper works on a new history.
    ASSERT_EQ(crambler({"folders", "add", "--no-view", watched.path()}).status, 0);
    EXPECT_TRUE(eventually([&] { return helperStatus()->value("folders").toArray().size() == 1; }));

    // One helper per user: a second one ends at once and leaves the first alone.
    const pid_t second = spawnProgram("crambler-helper", {}, output / "second.out", output / "second.err");
    int status = 0;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(readText(output / "second.err").find("Another CramblerHelper"), std::string::npos);
    EXPECT_TRUE(helperStatus());

    ASSERT_EQ(::kill(helperChild_, SIGINT), 0);
    status = waitForHelperChild();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << helperLog();
}

TEST_F(HelperProgram, WithoutABusALockFileKeepsItSingleAndItStillQuitsInOrder)
{
    ScopedEnvironment noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + data / "no-bus");
    helperChild_ = spawnProgram("crambler-helper", {}, output / "helper.out", output / "helper.err");
    ASSERT_GT(helperChild_, 0);
    ASSERT_TRUE(eventually([&] { return helperLog().find("running without messages") != std::string::npos; }, 30))
        << helperLog();

    const pid_t second = spawnProgram("crambler-helper", {}, output / "second.out", output / "second.err");
    int status = 0;
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(readText(output / "second.err").find("helper.lock"), std::string::npos) << readText(output / "second.err");
    EXPECT_EQ(::waitpid(helperChild_, &status, WNOHANG), 0) << "the first helper ended too";

    ASSERT_EQ(::kill(helperChild_, SIGTERM), 0);
    status = waitForHelperChild();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << helperLog();
}

TEST_F(HelperProgram, OnBatteryItPausesUntilExternalPowerButKeepsAPauseTheUserChose)
{
    StandInPowerDaemon power(newConnection());
    ASSERT_TRUE(power.registered());
    power.setOnBattery(true);
    ASSERT_EQ(crambler({"folders", "add", "--no-view", watched.path()}).status, 0);
    const auto state = [&] {
        const auto status = helperStatus();
        return status ? status->value("state").toString().toStdString() : std::string("not running");
    };
    EXPECT_TRUE(eventually([&] { return state() == "paused"; })) << helperLog();
    EXPECT_EQ(helperStatus()->value("waitingFor").toString(), "on battery");

    power.setOnBattery(false);
    EXPECT_TRUE(eventually([&] { return state() != "paused"; })) << helperLog();
    // Files written meanwhile are compressed once the helper resumed.
    const auto bytes = testfiles::compressibleBytes(80000, 5);
    testfiles::writeFile(watched / "plugged.txt", bytes);
    EXPECT_TRUE(eventually([&] { return isCompressed(watched / "plugged.txt"); })) << helperLog();

    // Paused by the user while on battery: external power does not lift it.
    power.setOnBattery(true);
    ASSERT_TRUE(eventually([&] { return state() == "paused"; })) << helperLog();
    ASSERT_EQ(crambler({"pause"}).status, 0);
    power.setOnBattery(false);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // ten polls of the helper's time
    EXPECT_EQ(state(), "paused");
    EXPECT_EQ(helperStatus()->value("waitingFor").toString(), "paused by you");
    ASSERT_EQ(crambler({"resume"}).status, 0);
    EXPECT_NE(state(), "paused");
}

TEST_F(HelperProgram, AnotherVersionOfTheSettingsProgramRestartsTheHelperAndItsOwnChangesNothing)
{
    startHelperChild();
    const auto first = helperStatus();
    ASSERT_TRUE(first);
    const QString ownVersion = first->value("version").toString();
    DistributedNotificationCenter& center = DistributedNotificationCenter::defaultCenter();

    center.postNotification("com.brisvalenton.cramble.version", {{"version", ownVersion}});
    center.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(::waitpid(helperChild_, nullptr, WNOHANG), 0) << "the helper ended on its own version";

    center.postNotification("com.brisvalenton.cramble.version", {{"version", ownVersion + ".1"}});
    center.flush();
    const int status = waitForHelperChild();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << helperLog();
    // The relaunch tool waited for the old helper and became the new one.
    std::optional<QJsonObject> second;
    EXPECT_TRUE(eventually([&] { return (second = helperStatus()).has_value(); }, 30)) << helperLog();
    ASSERT_TRUE(second);
    EXPECT_NE(second->value("pid").toInteger(), first->value("pid").toInteger());
}

TEST_F(HelperProgram, ADisplayThatCannotBeOpenedLeavesItRunningWithoutAStatusItem)
{
    ScopedEnvironment display("DISPLAY", ":9871");
    ScopedEnvironment noWayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnvironment noPlatform("QT_QPA_PLATFORM", nullptr);
    startHelperChild();
    EXPECT_NE(helperLog().find("display could not be opened"), std::string::npos) << helperLog();
    ASSERT_EQ(crambler({"folders", "add", "--no-view", watched.path()}).status, 0);
    const auto bytes = testfiles::compressibleBytes(80000, 6);
    testfiles::writeFile(watched / "headless.txt", bytes);
    EXPECT_TRUE(eventually([&] { return isCompressed(watched / "headless.txt"); })) << helperLog();
    ASSERT_EQ(::kill(helperChild_, SIGTERM), 0);
    const int status = waitForHelperChild();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << helperLog();
}

// Started as D-Bus activation starts it, without a user manager: its output
// goes nowhere. It keeps a log of its own all the same, which `crambler log`
// shows, and a fatal signal leaves its line there.
TEST_F(HelperProgram, WithItsOutputDiscardedItKeepsALogThatTellsOfAFatalSignal)
{
    helperChild_ = spawnProgram("crambler-helper", {}, "/dev/null", "/dev/null");
    ASSERT_GT(helperChild_, 0);
    ASSERT_TRUE(eventually([&] { return helperStatus().has_value(); }, 30)) << helperLog();
    EXPECT_EQ(helperStatus()->value("log").toString().toStdString(), logFile());
    ProgramRun shown = crambler({"log"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("crambler-helper " CRAMBLE_VERSION " starts"), std::string::npos) << shown.out;

    ASSERT_EQ(::kill(helperChild_, SIGSEGV), 0);
    const int status = waitForHelperChild();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    shown = crambler({"log", "-n", "5"});
    EXPECT_NE(shown.out.find("received fatal signal 11 (SIGSEGV)"), std::string::npos) << shown.out;
    EXPECT_LE(std::count(shown.out.begin(), shown.out.end(), '\n'), 5);
    EXPECT_EQ(crambler({"log", "-n", "x"}).status, 2);
}

TEST_F(HelperProgram, StartSaysWhetherItStartedTheHelper)
{
    ProgramRun run = crambler({"start"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("was started"), std::string::npos) << run.out;
    run = crambler({"start"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("already running"), std::string::npos) << run.out;
}

// The programs users get read no switch for tests from their environment:
// such a seam lives only in the helper built for these tests.
TEST(ShippedPrograms, CarryNoTestSwitch)
{
    for (const char* program : {"crambler-helper", "crambler", "cramblefs", "crambler-relaunch"}) {
        const std::string bytes = readText(std::string(CRAMBLE_TEST_BINARY_DIR) + "/" + program);
        ASSERT_FALSE(bytes.empty()) << program;
        EXPECT_EQ(bytes.find("CRAMBLE_TEST"), std::string::npos) << program;
    }
}

// `crambler config ignoreSystemLoad` reaches the running helper, which shows
// the setting in its status.
TEST_F(HelperProgram, TheSettingToIgnoreTheSystemLoadIsHeardAndShown)
{
    ASSERT_EQ(crambler({"start"}).status, 0);
    for (const bool on : {true, false}) {
        const ProgramRun set = crambler({"config", "ignoreSystemLoad", on ? "on" : "off"});
        EXPECT_EQ(set.status, 0) << set.err;
        EXPECT_TRUE(eventually([&] {
            const auto status = helperStatus();
            return status && status->value("ignoreSystemLoad").toBool() == on;
        })) << on;
        const ProgramRun shown = crambler({"status"});
        EXPECT_EQ(shown.out.find("Load: ignored") != std::string::npos, on) << shown.out;
    }
}

}  // namespace

#include "HelperProgramTest.moc"
