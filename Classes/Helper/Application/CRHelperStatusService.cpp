/*
 * Answers status, pause, resume and quit requests from the session bus, each after a check that
 * the caller runs under the helper's own user id. A status request gathers a picture from the
 * compressor, the analyzer, the watcher, the history and the settings file and returns it as JSON.
 * Paths are watched and queued in their real form but reported by their own, so they pass through
 * CRRealFolderMap before they are compared or counted by folder. File failures are collected
 * separately, by an observer that the first service object registers and that stays for the life
 * of the process.
 */
#include "CRHelperStatusService.h"

#include <time.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <map>
#include <set>

#include "CRAppDelegate.h"
#include "CRCompressor.h"
#include "CRDefaultsController.h"
#include "CRFolderFigures.h"
#include "CRFolderExpander.h"
#include "CRHistoryEntry.h"
#include "CRHistoryProcessor.h"
#include "CRMenuBarController.h"
#include "CRMessageNames.h"
#include "CRNotificationCenter.h"
#include "CRPathAnalyzer.h"
#include "CRPathWatcher.h"
#include "CRPowerManager.h"
#include "CRRealFolderMap.h"
#include "CRViewSupervisor.h"
#include "SystemLog.h"
#include "ViewMountState.h"

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// Seconds since 1970 as people's clocks show them (the helper's own clock
// may run at another pace).
double wallClockNow()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Gives the watched folder that holds the path, under its own name, or an empty string when the
// path is in no watched folder. Both the failure notes and the waiting counts are keyed this way,
// to match the history's folder names.
std::string ownFolderOf(const std::string& path)
{
    const std::string watched = CRPathWatcher::sharedWatcher().watchedPathForPath(path);
    return watched.empty() ? std::string() : CRRealFolderMap::shared().ownPathFor(watched);
}

// The last error of a file, kept for its folder. What is no error to a user
// (a file that does not shrink, one compressed already, one whose folder was
// given up) is not kept.
void followFileFailuresOnce()
{
    // Keeps a second service object from adding a second observer, which would note each failure
    // twice. Failures from before the first registration are not collected.
    static bool following = false;
    if (following) {
        return;
    }
    following = true;
    CRNotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(CRMessageNames::kFileCompressed), nullptr, [](const CRNotification& notification) {
            const auto error = CRCompressor::errorFromUserInfo(notification.userInfo);
            // A notification without an error reports a success and leaves the folder's last
            // failure as it was.
            if (!error || error->code == CRCompressor::kCannotBeCompressedCode ||
                error->code == CRCompressor::kAlreadyCompressedCode ||
                error->code == CRCompressor::kUnwatchedFolderCode) {
                return;
            }
            const std::string path = notification.userInfo.value(QStringLiteral("path")).toString().toStdString();
            const std::string folder = ownFolderOf(path);
            if (folder.empty()) {
                return;
            }
            CRRealFolderMap& map = CRRealFolderMap::shared();
            // A failure without a description still needs a readable text: domain "D" with code 5
            // becomes "D error 5".
            const std::string message = error->description.empty()
                                            ? error->domain + " error " + std::to_string(error->code)
                                            : error->description;
            // Real paths inside the message are rewritten too, so that the user sees only the
            // names they know.
            CRFolderFigures::shared().noteFailure(folder, {map.ownPathFor(path), map.ownPathsIn(message),
                                                           wallClockNow()});
        });
}

QJsonValue failureObject(const std::optional<CRFolderFigures::Failure>& failure)
{
    // The default QJsonValue is null, so readers find the key present even when nothing failed.
    if (!failure) {
        return QJsonValue();
    }
    QJsonObject object;
    object.insert("file", text(failure->file));
    object.insert("message", text(failure->message));
    object.insert("time", failure->time);
    return object;
}

// Adding 0.5 before the cut rounds to the nearest whole: 0.756 gives 76.1 and so "76", where a
// plain cut would give "75". This holds for fractions of zero and above.
QString percent(double fraction) { return QString::number(int(fraction * 100 + 0.5)); }

}  // namespace

CRHelperStatusService::CRHelperStatusService(CRAppDelegate& delegate, QObject* parent)
    : QObject(parent), delegate_(delegate)
{
    followFileFailuresOnce();
}

// Builds the whole answer from separate calls, so work that moves on between them can leave the
// figures slightly apart, such as a current file that has just left the batch.
QJsonObject CRHelperStatusService::statusObject() const
{
    CRCompressor& compressor = CRCompressor::sharedCompressor();
    const std::string current = compressor.currentFile();
    const std::vector<std::string> queuedPaths = compressor.queuedPaths();
    const std::vector<std::string> inFlightPaths = compressor.inFlightPaths();
    const size_t queued = queuedPaths.size();
    const size_t inFlight = inFlightPaths.size();
    const uint64_t analyses = CRPathAnalyzer::analyzersCount();
    const CRCompressor::LoadHoldBack holdBack = compressor.loadHoldBack();
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    // The settings program may have rewritten the file since the last read. A damaged file does
    // not stop the answer: the built-in defaults are reported in its place.
    settings.reload();
    QString state = QStringLiteral("idle");
    // Why nothing moves, in the user's words.
    QString waitingFor;
    // The first case that fits wins: a pause hides a busy machine, and a busy machine hides the
    // batch it holds back. Idle remains when nothing is current, in flight, queued or being
    // analysed.
    if (delegate_.paused()) {
        state = QStringLiteral("paused");
        waitingFor = CRPowerManager::sharedPowerManager().pausedForBattery() ? QStringLiteral("on battery")
                                                                             : QStringLiteral("paused by you");
    } else if (holdBack.held && inFlight > 0) {
        state = QStringLiteral("waiting");
        // When both limits are exceeded, the processors are named and the disk is not.
        waitingFor = holdBack.cpu > CRCompressor::kMaximumCPULoad
                         ? QStringLiteral("processors busy (load %1 %)").arg(percent(holdBack.cpu))
                         : QStringLiteral("disk busy (%1 %)").arg(percent(holdBack.disk));
    } else if (!current.empty() || inFlight > 0) {
        state = QStringLiteral("compressing");
    } else if (queued > 0 || analyses > 0) {
        state = QStringLiteral("waiting");
        // Queued files outrank running analyses as the reason given.
        waitingFor = queued > 0 ? QStringLiteral("files to settle before the next batch")
                                : QStringLiteral("folders being analysed");
    }
    // Replaces only the reason, so an idle helper keeps its state and still says why nothing will
    // start. A pause keeps its own reason.
    if (!settings.helperActive() && state != QLatin1String("paused")) {
        waitingFor = QStringLiteral("switched off in the settings");
    }
    const auto watched = CRPathWatcher::sharedWatcher().watchPaths();
    // Watched by their real paths; shown by their own.
    std::set<std::string> watchedSet;
    // Without a watch list the set stays empty and every folder below is reported as not watched.
    for (const std::string& path : watched.value_or(std::vector<std::string>())) {
        watchedSet.insert(CRRealFolderMap::shared().ownPathFor(path));
    }
    std::map<std::string, uint64_t> waitingByFolder;
    // Queued and in-flight files are added together, as in the overall filesWaiting. Files outside
    // the watched folders gather under the empty key, so the folder counts can add up to less than
    // that total.
    for (const auto* paths : {&queuedPaths, &inFlightPaths}) {
        for (const std::string& path : *paths) {
            ++waitingByFolder[ownFolderOf(path)];
        }
    }
    CRHistoryProcessor& history = CRHistoryProcessor::sharedHistoryProcessor();
    QJsonArray folders;
    for (const auto& entry : history.allFolderEntries()) {
        if (!entry->enabled()) {
            continue;
        }
        const std::string& path = entry->folder();
        QJsonObject folder;
        folder.insert("path", text(path));
        folder.insert("watched", watchedSet.count(path) > 0);
        // How far the scan of the folder got, not how much is compressed.
        folder.insert("progress", qint64(entry->status()));
        folder.insert("scanProgress", qint64(entry->status()));
        // Both must hold: an attached folder whose mount is gone, or a mount at a folder that is
        // not attached, does not count as a view.
        folder.insert("view", CRRealFolderMap::shared().isAttached(path) && ViewMountState::isMountedAt(path));
        folder.insert("savings", qint64(entry->savings()));
        folder.insert("filesCompressed", qint64(history.compressedFilesIn(path).count));
        // Indexing adds a zero for a folder with no waiting files, so the lookup needs no check of
        // its own.
        folder.insert("filesWaiting", qint64(waitingByFolder[path]));
        const auto skipped = CRFolderFigures::shared().skipped(path);
        qint64 skippedCount = 0;
        QJsonObject byReason;
        // Sums the reasons while listing them: counts of 2 and 3 under two reasons give
        // filesSkipped 5.
        for (const auto& [reason, count] : skipped.value_or(std::map<std::string, uint64_t>())) {
            byReason.insert(text(reason), qint64(count));
            skippedCount += qint64(count);
        }
        // Null until a complete walk of the folder counted them.
        folder.insert("filesSkipped", skipped ? QJsonValue(skippedCount) : QJsonValue());
        folder.insert("skipped", skipped ? QJsonValue(byReason) : QJsonValue());
        folder.insert("lastError", failureObject(CRFolderFigures::shared().lastFailure(path)));
        folders.append(folder);
    }
    QJsonObject status;
    status.insert("state", state);
    status.insert("waitingFor", waitingFor.isEmpty() ? QJsonValue() : QJsonValue(waitingFor));
    // Depends on the hold alone, not on the state, so a paused helper can report a load as well.
    if (holdBack.held) {
        status.insert("load", QJsonObject{{"processors", holdBack.cpu}, {"disk", holdBack.disk}});
    }
    status.insert("active", settings.helperActive());
    status.insert("currentFile", current.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(current)));
    // Files in the running batch count as waiting until they are done.
    status.insert("filesWaiting", qint64(queued + inFlight));
    status.insert("analysesRunning", qint64(analyses));
    // Taken from the compressor rather than from the settings just re-read, so it shows the policy
    // in force, which can lag behind the file until updateLoadPolicy() runs.
    status.insert("ignoreSystemLoad", compressor.ignoresSystemLoad());
    status.insert("heldBackByLoad", compressor.heldBackByLoad());
    status.insert("folders", folders);
    QJsonArray expanding;
    for (const auto& progress : CRFolderExpander::shared().progress()) {
        QJsonObject folder;
        folder.insert("path", QString::fromStdString(progress.folder));
        folder.insert("filesDone", qint64(progress.filesDone));
        folder.insert("filesTotal", qint64(progress.filesTotal));
        expanding.append(folder);
    }
    status.insert("expanding", expanding);
    status.insert("totalSavings", qint64(CRHistoryProcessor::sharedHistoryProcessor().totalSavings()));
    const std::string logFile = SystemLog::logFile();
    status.insert("log", logFile.empty() ? (SystemLog::standardErrorIsJournal() ? QStringLiteral("journal")
                                                                                  : QStringLiteral("standard error"))
                                         : text(logFile));
    const auto lastFailure = SystemLog::lastFailureLine();
    // The last failure line of the helper's whole log, unlike the lastError of each folder, which
    // concerns a single file.
    status.insert("lastError", lastFailure ? QJsonValue(QJsonObject{{"message", text(lastFailure->line)},
                                                                    {"time", lastFailure->time}})
                                           : QJsonValue());
    status.insert("version", QString::fromStdString(delegate_.ownVersion()));
    status.insert("pid", qint64(::getpid()));
    return status;
}

// Call it first in each bus method and stop when it answers false, because the error reply has
// then been sent already. A direct call from inside the process passes without a check.
bool CRHelperStatusService::callerIsOwnUser()
{
    if (!calledFromDBus()) {
        return true;
    }
    QDBusConnectionInterface* bus = connection().interface();
    // The bus daemon is asked who owns the sender's connection, so the answer does not rest on
    // anything the caller says. A lookup that returns an error is refused like a foreign user id.
    const auto uid = bus ? bus->serviceUid(message().service()) : QDBusReply<uint>();
    if (!uid.isValid() || uid.value() != ::getuid()) {
        sendErrorReply(QDBusError::AccessDenied, QStringLiteral("only the helper's own user may ask"));
        return false;
    }
    return true;
}

QString CRHelperStatusService::Status()
{
    if (!callerIsOwnUser()) {
        // This value does not reach the caller: sendErrorReply() marks the call as answered, so Qt
        // sends no second reply.
        return {};
    }
    return QString::fromUtf8(QJsonDocument(statusObject()).toJson(QJsonDocument::Compact));
}

void CRHelperStatusService::Pause()
{
    // Through the status item, so that its switch shows the pause and the
    // power monitor keeps it as the user's own, even over its own pause.
    if (callerIsOwnUser()) {
        CRMenuBarController::sharedMenuBarController().pause();
    }
}

void CRHelperStatusService::Resume()
{
    CRMenuBarController& statusItem = CRMenuBarController::sharedMenuBarController();
    // The user check comes first, so a foreign caller gets the error even when there is nothing to
    // resume. For the own user, a Resume without a pause on the status item does nothing.
    if (callerIsOwnUser() && statusItem.paused()) {
        statusItem.resume();
    }
}

void CRHelperStatusService::Quit()
{
    // The timer is bound to the delegate, so the call is dropped if the delegate is destroyed
    // before the event loop reaches it.
    if (callerIsOwnUser()) {
        // After the reply has gone out: the quit may wait for a swap.
        QTimer::singleShot(0, &delegate_, [this] { delegate_.getReadyToQuit(); });
    }
}
