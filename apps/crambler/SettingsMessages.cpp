/*
 * Carries messages of the settings commands to the helper over the session bus and turns the
 * outcome into text and an exit status. sendSettingsMessage() makes sure of the application
 * object, asks whether the helper is there, posts and flushes, and passes a message nobody heard
 * to reportUnheard(); the Delivery it answers is what exitStatusOf() takes. The two path functions
 * stand apart from the bus and bring typed paths into absolute form.
 */
#include "SettingsMessages.h"

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <cstdio>
#include <filesystem>

#include "CRMessageNames.h"
#include "CommandRegistry.h"
#include "DistributedNotificationCenter.h"
#include "StringAdditions.h"

namespace {

// What a message asks, as the user said it: its name is the programs' own.
std::string requestOf(const char* name)
{
    // A std::string, so that the comparisons below look at the characters and not at the pointers.
    const std::string message = name;
    if (message == CRMessageNames::kHelperShouldQuit) {
        return "the request to quit";
    }
    if (message == CRMessageNames::kHelperShouldCheckForUpdates) {
        return "the request to check for updates";
    }
    if (message == CRMessageNames::kFolders) {
        return "the folders";
    }
    return "the change";
}

}  // namespace

void ensureSettingsApplication()
{
    if (!QCoreApplication::instance()) {
        // QCoreApplication keeps references to argc and argv for as long as it lives, so they must
        // be static and not locals of this call.
        static int argc = 1;
        static char name[] = "crambler";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

bool helperIsRunning()
{
    ensureSettingsApplication();
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    // A bus that cannot be reached, or a failed reply, whose value is false, counts as no helper.
    return bus && bus->isServiceRegistered(QString::fromLatin1(kHelperBusName)).value();
}

Delivery sendSettingsMessage(const char* name, const QVariantMap& userInfo, const std::string& doneAlready)
{
    ensureSettingsApplication();
    auto& center = DistributedNotificationCenter::defaultCenter();
    Delivery delivery = Delivery::NoBus;
    // Asked before sending: a helper told to quit may be gone by the time
    // the message is flushed, and it heard it all the same.
    const bool running = helperIsRunning();
    // If either the posting or the flush fails, delivery stays NoBus.
    if (center.postNotification(QString::fromLatin1(name), userInfo) && center.flush()) {
        delivery = running ? Delivery::Heard : Delivery::HelperNotRunning;
    }
    if (delivery != Delivery::Heard) {
        reportUnheard(name, delivery, doneAlready);
    }
    return delivery;
}

void reportUnheard(const char* name, Delivery delivery, const std::string& doneAlready)
{
    if (delivery == Delivery::NoBus) {
        // The centre's own reason, without saying twice that there is no bus.
        const QLatin1String noBus("no D-Bus session bus");
        QString reason = DistributedNotificationCenter::defaultCenter().lastErrorText();
        if (reason.startsWith(noBus)) {
            reason = reason.mid(noBus.size()).trimmed();
        } else if (!reason.isEmpty()) {
            reason.prepend(QLatin1String(": "));
        }
        // What is left of a reason that began with the phrase needs a space before it; one that
        // opens with a colon does not.
        std::fprintf(stderr, "crambler: cannot send %s: no D-Bus session bus%s%s\n", requestOf(name).c_str(),
                     reason.isEmpty() || reason.startsWith(QLatin1Char(':')) ? "" : " ", qPrintable(reason));
    } else if (delivery == Delivery::HelperNotRunning) {
        std::fprintf(stderr, "crambler: the helper is not running, so nobody heard %s\n", requestOf(name).c_str());
    }
    if (delivery == Delivery::Heard) {
        return;
    }
    // doneAlready must be a plural clause such as "the settings were written", since the sentence
    // goes on with "reads them".
    if (!doneAlready.empty()) {
        std::fprintf(stderr, "crambler: %s; the helper reads them when it next starts\n", doneAlready.c_str());
    } else {
        std::fprintf(stderr, "crambler: nothing was saved\n");
    }
}

int exitStatusOf(Delivery delivery, bool savedSomething)
{
    if (delivery == Delivery::Heard) {
        return kExitSuccess;
    }
    return savedSomething ? kExitNotHeard : kExitFailure;
}

std::string absolutePathFromArgument(const std::string& argument)
{
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link counts as existing; if
    // canonicalizing then gives no absolute path, the plain form below is used.
    if (std::filesystem::exists(std::filesystem::symlink_status(argument, error))) {
        const std::string canonical = stringByCanonicalizingPath(argument);
        if (!canonical.empty() && canonical[0] == '/') {
            return canonical;
        }
    }
    std::filesystem::path absolute = std::filesystem::absolute(argument, error);
    return absolute.lexically_normal().string();
}

std::string viewFolderFromArgument(const std::string& argument)
{
    std::error_code error;
    std::string absolute = std::filesystem::absolute(argument, error).lexically_normal().string();
    // With a trailing slash lstat would follow a link, and the last path component below would be
    // empty.
    while (absolute.size() > 1 && absolute.back() == '/') {
        absolute.pop_back();
    }
    struct stat status {};
    if (::lstat(absolute.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        return stringByCanonicalizingPath(absolute);
    }
    const size_t slash = absolute.rfind('/');
    if (slash == std::string::npos || absolute == "/") {
        return absolute;
    }
    const std::string parent = stringByCanonicalizingPath(slash == 0 ? "/" : absolute.substr(0, slash));
    // A parent of "/" is dropped, because the rest starts with its own slash: "/view" stays
    // "/view" and does not become "//view".
    return (parent == "/" ? std::string() : parent) + absolute.substr(slash);
}
