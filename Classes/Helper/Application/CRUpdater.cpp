/*
 * Finds the installation around the helper, compares its version with the one named in a local
 * feed and announces a newer one. The constructor settles whether updating is possible at all;
 * with no matching identifier paneBundlePath_ stays empty and every feed reading ends as
 * NoUpdater. readFeed() gives the verdict for both the check a user asks for, which reports each
 * failure, and the timed one, which speaks only of news. They share lastAnnouncedVersion_, so a
 * version the user was told of is not announced again by the timer. Restarting the helper is
 * separate and uses no feed.
 */
#include "CRUpdater.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QUrl>

#include <filesystem>

#include "CRMessageNames.h"
#include "DesktopNotifier.h"
#include "DistributedNotificationCenter.h"
#include "PropertyList.h"
#include "UserServiceManager.h"

namespace {

const std::string* stringForKey(const PropertyList& list, const char* key)
{
    const PropertyList* value = list.find(key);
    return value ? value->string() : nullptr;
}

// The parts of a dotted version, or nothing when it is not one.
std::optional<std::vector<uint64_t>> versionParts(const std::string& version)
{
    std::vector<uint64_t> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = version.find('.', start);
        const std::string part = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Empty parts reject "", "1." and "1..2". At most 18 digits always fit in 64 bits, so
        // stoull cannot throw.
        if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        parts.push_back(std::stoull(part));
        if (dot == std::string::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

}  // namespace

CRUpdater& CRUpdater::sharedUpdater()
{
    // Never deleted, so the destructor does not run at exit and cancels nothing on a clock that
    // may be gone. The application object must exist before the first call, as the folder is taken
    // from it.
    static CRUpdater* updater = new CRUpdater(QCoreApplication::applicationDirPath().toStdString());
    return *updater;
}

CRUpdater::CRUpdater(std::string helperBundlePath) : CRUpdater(std::move(helperBundlePath), Links()) {}

CRUpdater::CRUpdater(std::string helperBundlePath, Links links)
    : helperBundlePath_(std::move(helperBundlePath)), links_(std::move(links))
{
    // Each empty link is filled here, so the other methods call them without checking.
    if (!links_.notice) {
        links_.notice = [](const QString& title, const QString& description) {
            DesktopNotifier::notify(title, description);
        };
    }
    if (!links_.postQuit) {
        links_.postQuit = [] { DistributedNotificationCenter::defaultCenter().postNotification(CRMessageNames::kQuit); };
    }
    if (!links_.restartHelperUnit) {
        links_.restartHelperUnit = [] {
            // The unit is restarted only when this very process runs in it; a helper started by
            // hand must not restart somebody else's instance and goes on to the relaunch tool.
            return UserServiceManager::isRunning() && UserServiceManager::processRunsInUnit(kHelperUnit) &&
                   UserServiceManager::restartUnitWithoutWaiting(kHelperUnit);
        };
    }
    if (!links_.startProcess) {
        links_.startProcess = [](const QString& program, const QStringList& arguments) {
            return QProcess::startDetached(program, arguments);
        };
    }

    // The helper sits three folders below the installation prefix.
    std::filesystem::path prefix(helperBundlePath_);
    // "/usr/lib/crambler/helper/" first loses its separator; without this the separator would use
    // up one of the three steps below and the prefix would come out as "/usr/lib".
    while (prefix.has_relative_path() && !prefix.has_filename()) {
        prefix = prefix.parent_path();  // a trailing separator is no folder
    }
    // From "/usr/lib/crambler/helper" the steps give "/usr/lib/crambler", "/usr/lib" and "/usr".
    for (int level = 0; level < 3; ++level) {
        prefix = prefix.parent_path();
    }
    const std::string infoPath = (prefix / kInfoFile).string();
    const std::optional<PropertyList> info = PropertyList::readFile(infoPath);
    const std::string* identifier = info ? stringForKey(*info, kIdentifierKey) : nullptr;
    if (!identifier || *identifier != kBundleIdentifier) {
        return;  // not a whole installation: updating stays off
    }
    // Set only after the identifier matched, because hasUpdater() takes a filled path as proof of
    // an installation.
    paneBundlePath_ = prefix.string();
    if (const std::string* version = stringForKey(*info, kVersionKey)) {
        installedVersion_ = *version;
    }
    if (const std::string* feed = stringForKey(*info, kFeedKey)) {
        feedLocation_ = *feed;
    }
}

CRUpdater::~CRUpdater()
{
    setAutomaticUpdates(false);
}

std::optional<int> CRUpdater::compareVersions(const std::string& left, const std::string& right)
{
    std::optional<std::vector<uint64_t>> a = versionParts(left);
    std::optional<std::vector<uint64_t>> b = versionParts(right);
    if (!a || !b) {
        return std::nullopt;
    }
    // Padding with zeros makes "2" equal to "2.0"; the vectors then compare number by number, so
    // {1, 10} is above {1, 9}, where plain text would order them the other way.
    const size_t length = std::max(a->size(), b->size());
    a->resize(length, 0);
    b->resize(length, 0);
    if (*a == *b) {
        return 0;
    }
    return *a < *b ? -1 : 1;
}

CRUpdater::CheckResult CRUpdater::readFeed(std::string* newestVersion) const
{
    if (!hasUpdater()) {
        return CheckResult::NoUpdater;
    }
    if (feedLocation_.empty()) {
        return CheckResult::FeedMissing;
    }
    // A path, or a file:// address; any other address would need a download.
    std::string path = feedLocation_;
    if (path.find("://") != std::string::npos) {
        const QUrl url(text(path));
        if (!url.isValid() || !url.isLocalFile()) {
            return CheckResult::FeedMalformed;
        }
        path = url.toLocalFile().toStdString();
    } else if (path.front() != '/') {
        // A relative feed is looked up beside Info.plist, not in the working directory.
        path = paneBundlePath_ + "/share/crambler/" + path;
    }
    CRError error;
    const std::optional<PropertyList> feed = PropertyList::readFile(path, &error);
    if (!feed) {
        return error.code == PropertyList::kErrorNotFound ? CheckResult::FeedMissing : CheckResult::FeedMalformed;
    }
    const std::string* version = stringForKey(*feed, kVersionKey);
    if (!version) {
        return CheckResult::FeedMalformed;
    }
    // There is no order either when installedVersion_ is empty because Info.plist names no
    // version; that too ends as FeedMalformed.
    const std::optional<int> order = compareVersions(*version, installedVersion_);
    if (!order) {
        return CheckResult::FeedMalformed;
    }
    // Filled for UpToDate as well as NewerVersion; on the earlier returns the caller's string is
    // left as it was.
    if (newestVersion) {
        *newestVersion = *version;
    }
    // A feed older than the installation also counts as up to date: 2.0 in the feed against 2.1
    // installed gives -1.
    return *order > 0 ? CheckResult::NewerVersion : CheckResult::UpToDate;
}

CRUpdater::CheckResult CRUpdater::checkForUpdates()
{
    std::string newest;
    const CheckResult result = readFeed(&newest);
    switch (result) {
    case CheckResult::NoUpdater:
        break;
    case CheckResult::NewerVersion:
        // Remembered so that the timed check does not repeat what the user has just been told,
        // though asking again by hand does show it again.
        lastAnnouncedVersion_ = newest;
        links_.notice(QStringLiteral("Crambler Update"),
                      QStringLiteral("Crambler %1 is available; %2 is installed.").arg(text(newest), text(installedVersion_)));
        break;
    case CheckResult::UpToDate:
        links_.notice(QStringLiteral("Crambler Update"),
                      QStringLiteral("Crambler %1 is the newest version.").arg(text(installedVersion_)));
        break;
    case CheckResult::FeedMissing:
        links_.notice(QStringLiteral("Crambler Update"),
                      QStringLiteral("The update feed %1 cannot be found.").arg(text(feedLocation_)));
        break;
    case CheckResult::FeedMalformed:
        links_.notice(QStringLiteral("Crambler Update"),
                      QStringLiteral("The update feed %1 cannot be read.").arg(text(feedLocation_)));
        break;
    }
    return result;
}

void CRUpdater::setAutomaticUpdates(bool automatic)
{
    // Cancelling first keeps at most one check armed: switching on twice starts the first delay
    // anew instead of adding a second timer. Id 0 stands for none, which automaticUpdates() relies
    // on.
    if (automaticCheck_ != 0) {
        CRClock::current().cancel(automaticCheck_);
        automaticCheck_ = 0;
    }
    if (automatic && hasUpdater()) {
        armAutomaticCheck(kFirstAutomaticCheck);
    }
}

void CRUpdater::armAutomaticCheck(double seconds)
{
    // The action holds a bare pointer to this object, which is why the destructor switches the
    // checks off.
    automaticCheck_ = CRClock::current().scheduleOnMainThread(seconds, [this] {
        // The id is spent once the timer fires; it is cleared before the check arms the next one.
        automaticCheck_ = 0;
        automaticCheck();
    });
}

void CRUpdater::automaticCheck()
{
    // Only news is worth a notice, and each version once.
    std::string newest;
    if (readFeed(&newest) == CheckResult::NewerVersion && newest != lastAnnouncedVersion_) {
        lastAnnouncedVersion_ = newest;
        links_.notice(QStringLiteral("Crambler Update"),
                      QStringLiteral("Crambler %1 is available; %2 is installed.").arg(text(newest), text(installedVersion_)));
    }
    // Timers are single-shot, so each check arms its successor, whatever the verdict; a feed that
    // is missing today is tried again after a day.
    armAutomaticCheck(kAutomaticCheckInterval);
}

bool CRUpdater::relaunch()
{
    // A tool started from the unit would be stopped with it, and the unit
    // stays down after the helper's clean exit: the manager restarts it.
    if (links_.restartHelperUnit()) {
        return true;
    }
    // The tool lies in the installation's bin folder, or beside the helper in a build.
    QString tool;
    // The installed tool is preferred; without an installation its candidate is an empty string
    // and is skipped.
    for (const std::string& candidate : {paneBundlePath_.empty() ? std::string() : paneBundlePath_ + "/bin/" + kRelaunchTool,
                                         helperBundlePath_ + "/" + kRelaunchTool}) {
        if (!candidate.empty() && access(candidate.c_str(), X_OK) == 0) {
            tool = text(candidate);
            break;
        }
    }
    if (tool.isEmpty()) {
        return false;
    }
    // The tool gets the helper's folder and this process's id, the one whose end it waits for.
    return links_.startProcess(tool, {text(helperBundlePath_), QString::asprintf("%d", int(getpid()))});
}

void CRUpdater::updaterWillRelaunchApplication()
{
    links_.postQuit();
    relaunch();
}
