#include "CRHelperStatusService.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <set>

#include "CRAppDelegate.h"
#include "CRCompressor.h"
#include "CRDefaultsController.h"
#include "CRHistoryEntry.h"
#include "CRHistoryProcessor.h"
#include "CRMenuBarController.h"
#include "CRPathAnalyzer.h"
#include "CRPathWatcher.h"
#include "CRRealFolderMap.h"
#include "CRViewSupervisor.h"
#include "ViewMountState.h"

CRHelperStatusService::CRHelperStatusService(CRAppDelegate& delegate, QObject* parent)
    : QObject(parent), delegate_(delegate)
{
}

QJsonObject CRHelperStatusService::statusObject() const
{
    CRCompressor& compressor = CRCompressor::sharedCompressor();
    const std::string current = compressor.currentFile();
    const size_t queued = compressor.queuedCount();
    const size_t inFlight = compressor.inFlightCount();
    const uint64_t analyses = CRPathAnalyzer::analyzersCount();
    QString state = QStringLiteral("idle");
    if (delegate_.paused()) {
        state = QStringLiteral("paused");
    } else if (!current.empty() || inFlight > 0) {
        state = QStringLiteral("compressing");
    } else if (queued > 0 || analyses > 0) {
        state = QStringLiteral("waiting");
    }
    const auto watched = CRPathWatcher::sharedWatcher().watchPaths();
    // Watched by their real paths; shown by their own.
    std::set<std::string> watchedSet;
    for (const std::string& path : watched.value_or(std::vector<std::string>())) {
        watchedSet.insert(CRRealFolderMap::shared().ownPathFor(path));
    }
    QJsonArray folders;
    for (const auto& entry : CRHistoryProcessor::sharedHistoryProcessor().allFolderEntries()) {
        if (!entry->enabled()) {
            continue;
        }
        QJsonObject folder;
        folder.insert("path", QString::fromStdString(entry->folder()));
        folder.insert("watched", watchedSet.count(entry->folder()) > 0);
        folder.insert("progress", qint64(entry->status()));
        folder.insert("view", CRRealFolderMap::shared().isAttached(entry->folder()) &&
                                  ViewMountState::isMountedAt(entry->folder()));
        folder.insert("savings", qint64(entry->savings()));
        folders.append(folder);
    }
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    settings.reload();
    QJsonObject status;
    status.insert("state", state);
    status.insert("active", settings.helperActive());
    status.insert("currentFile", current.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(current)));
    // Files in the running batch count as waiting until they are done.
    status.insert("filesWaiting", qint64(queued + inFlight));
    status.insert("analysesRunning", qint64(analyses));
    status.insert("ignoreSystemLoad", compressor.ignoresSystemLoad());
    status.insert("heldBackByLoad", compressor.heldBackByLoad());
    status.insert("folders", folders);
    status.insert("totalSavings", qint64(CRHistoryProcessor::sharedHistoryProcessor().totalSavings()));
    status.insert("version", QString::fromStdString(delegate_.ownVersion()));
    status.insert("pid", qint64(::getpid()));
    return status;
}

bool CRHelperStatusService::callerIsOwnUser()
{
    if (!calledFromDBus()) {
        return true;
    }
    QDBusConnectionInterface* bus = connection().interface();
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
    if (callerIsOwnUser() && statusItem.paused()) {
        statusItem.resume();
    }
}

void CRHelperStatusService::Quit()
{
    if (callerIsOwnUser()) {
        // After the reply has gone out: the quit may wait for a swap.
        QTimer::singleShot(0, &delegate_, [this] { delegate_.getReadyToQuit(); });
    }
}
