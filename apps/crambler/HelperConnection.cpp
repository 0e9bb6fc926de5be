/*
 * Talks to the helper process over the D-Bus session bus and starts one when none answers. Status
 * queries and plain commands both go through callStatusInterface, which turns a failure into an
 * empty optional and a reason in error. ensureHelperRunning tries a status query, then bus
 * activation, then launching the program itself, and finally repeats the query until it succeeds
 * or the wait runs out. Error pointers may be null, and the functions write to them only on
 * failure.
 */
#include "HelperConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QJsonDocument>
#include <QThread>

#include <chrono>
#include <climits>
#include <filesystem>

#include "CRHelperStatusService.h"
#include "SettingsMessages.h"
#include "SystemLog.h"

namespace {

constexpr int kCallTimeoutMs = 10000;
constexpr int kStartWaitMs = 15000;

bool isExecutable(const std::string& path)
{
    struct stat st {};
    // Directories can pass the X_OK test too, so the regular file check is what rejects them.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Follows the /proc link to the running executable, so the result does not depend on the working
// directory. Empty on failure, which helperProgramPath passes on as not found.
std::string ownFolder()
{
    char buffer[PATH_MAX];
    // readlink writes no terminating null, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) {
        return {};
    }
    return std::filesystem::path(std::string(buffer, size_t(length))).parent_path().string();
}

// Starts the program in a process of its own session, its output going to
// the helper's log (which it keeps itself once it runs), and does not wait
// for it.
bool spawnDetached(const std::string& program, std::string* error)
{
    const std::string file = SystemLog::userStateFile("helper.log");
    const std::string logPath = file.empty() ? std::string("/dev/null") : file;
    // Creates each parent folder in turn: for /a/b/helper.log, first /a, then /a/b, never the last
    // part. Folders that exist make mkdir fail harmlessly, and an empty path skips the loop.
    for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
        ::mkdir(file.substr(0, slash).c_str(), 0700);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        if (error) {
            *error = "cannot start the helper: fork failed";
        }
        return false;
    }
    if (child == 0) {
        ::setsid();
        // The second fork leaves the helper without session leadership, so it cannot gain a
        // controlling terminal by opening one. The middle process leaves with _exit, which skips
        // this program's exit handlers and buffered output.
        if (::fork() != 0) {
            ::_exit(0);
        }
        const int in = ::open("/dev/null", O_RDONLY);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
        if (in >= 0) {
            ::dup2(in, 0);
        }
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Reaps the middle process, which exits at once, so no zombie stays behind and the wait is
    // short.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Success here does not prove that the program ran: a failed execl shows only when
    // ensureHelperRunning gets no answer.
    return true;
}

}  // namespace

namespace {

// One call on the status interface; a plain message, so that nothing asks
// the helper to describe itself first.
std::optional<QDBusMessage> callStatusInterface(const char* method, std::string* error)
{
    ensureSettingsApplication();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        if (error) {
            *error = "no D-Bus session bus";
        }
        return std::nullopt;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kHelperBusName), QString::fromLatin1(CRHelperStatusService::kPath),
        QString::fromLatin1(CRHelperStatusService::kInterface), QString::fromLatin1(method));
    // Asking a helper that is not running must not start one (D-Bus
    // activation would): `status` after `quit` reports it stopped. Starting
    // is ensureHelperRunning()'s alone.
    call.setAutoStartService(false);
    // Blocks the calling thread; a timeout comes back as an error message too, not as an empty
    // reply.
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        if (error) {
            *error = reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
                             reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
                         ? std::string("the helper is not running")
                         : "the helper did not answer: " + reply.errorMessage().toStdString();
        }
        return std::nullopt;
    }
    return reply;
}

}  // namespace

std::optional<QJsonObject> helperStatus(std::string* error)
{
    const auto reply = callStatusInterface("Status", error);
    if (!reply) {
        return std::nullopt;
    }
    const QList<QVariant> arguments = reply->arguments();
    // The answer is JSON text in the first argument. A missing argument or malformed text gives a
    // null document, which the object test below rejects along with arrays.
    const QJsonDocument document =
        arguments.isEmpty() ? QJsonDocument() : QJsonDocument::fromJson(arguments.first().toString().toUtf8());
    if (!document.isObject()) {
        if (error) {
            *error = "the helper's answer was not understood";
        }
        return std::nullopt;
    }
    return document.object();
}

bool callHelper(const char* method, std::string* error) { return callStatusInterface(method, error).has_value(); }

std::string helperProgramPath()
{
    const std::string folder = ownFolder();
    if (folder.empty()) {
        return {};
    }
    // The second candidate is relative to the program's folder: from /usr/bin it normalizes to
    // /usr/lib/crambler/helper/crambler-helper.
    for (const std::string& candidate : {folder + "/crambler-helper", folder + "/../lib/crambler/helper/crambler-helper"}) {
        if (isExecutable(candidate)) {
            return std::filesystem::path(candidate).lexically_normal().string();
        }
    }
    return {};
}

bool ensureHelperRunning(std::string* error, bool* started)
{
    // Cleared first so that every return leaves it defined. It becomes true once a start was
    // requested, even if no answer follows.
    if (started) {
        *started = false;
    }
    std::string why;
    if (helperStatus(&why)) {
        return true;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) {
        if (error) {
            *error = "no D-Bus session bus";
        }
        return false;
    }
    // A registered name with no status answer means some process already holds it, so nothing is
    // started and only the wait below applies.
    if (!bus.interface()->isServiceRegistered(QString::fromLatin1(kHelperBusName)).value()) {
        // Activation through the bus first (a service manager may own the
        // helper); a bus without it answers at once.
        const auto activated = bus.interface()->startService(QString::fromLatin1(kHelperBusName));
        if (!activated.isValid()) {
            const std::string program = helperProgramPath();
            if (program.empty()) {
                if (error) {
                    *error = "the helper is not running, and the program crambler-helper was not found";
                }
                return false;
            }
            if (!spawnDetached(program, error)) {
                return false;
            }
        }
        if (started) {
            *started = true;
        }
    }
    // The status interface appears once the helper listens to messages.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    // The deadline is checked between queries only, and one query may itself block for
    // kCallTimeoutMs, so the total wait can exceed kStartWaitMs.
    while (std::chrono::steady_clock::now() < deadline) {
        if (helperStatus(nullptr)) {
            return true;
        }
        QThread::msleep(50);
    }
    if (error) {
        *error = "the helper was started but did not answer";
    }
    return false;
}
