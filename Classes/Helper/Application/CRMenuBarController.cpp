/*
 * Turns the analysis and compression messages and the pause switch into one status, and derives
 * the title, the icon and a timer-driven animation from it. Messages go through
 * processStatusNotification() to setAppStatus(); while paused they only update the status that
 * resume() will restore. The members hold the truth, and the tray menu, which may be absent, is a
 * view refreshed from them. Outside effects go through links_: the constructor fills its gaps,
 * except the two pause handlers, which may stay empty.
 */
#include "CRMenuBarController.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include "CRHistoryProcessor.h"
#include "CRMessageNames.h"
#include "CRNotificationBridge.h"
#include "CRUtil.h"
#include "DistributedNotificationCenter.h"

namespace {

// The settings program: beside the running program (a build tree), in the
// installation's bin folder (the helper lies in <prefix>/lib/crambler/helper),
// else on the search path.
QString settingsProgram()
{
    const QString folder = QCoreApplication::applicationDirPath();
    // The first executable file wins. With the helper in /usr/lib/crambler/helper, three steps up
    // lead to /usr, so the second candidate is /usr/bin/crambler-settings.
    for (const QString& candidate : {folder + "/crambler-settings", folder + "/../../../bin/crambler-settings"}) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable()) {
            return info.canonicalFilePath();
        }
    }
    return QStandardPaths::findExecutable(QStringLiteral("crambler-settings"));
}

void openPreferencePaneAndShowHistory()
{
    const QString program = settingsProgram();
    // The message is posted only after a successful start; an empty path means that the search
    // path had no such program either.
    if (program.isEmpty() || !QProcess::startDetached(program, {})) {
        return;
    }
    DistributedNotificationCenter::defaultCenter().postNotification(CRMessageNames::kShowHistory);
}

}  // namespace

CRMenuBarController& CRMenuBarController::sharedMenuBarController()
{
    // Never deleted, so its destructor doesn't run during static destruction, when the Qt
    // application object may already be gone.
    static CRMenuBarController* controller = new CRMenuBarController;
    return *controller;
}

CRMenuBarController::CRMenuBarController() : CRMenuBarController(Links()) {}

CRMenuBarController::CRMenuBarController(Links links) : links_(std::move(links))
{
    if (!links_.statusNotifications) {
        links_.statusNotifications = &CRNotificationCenter::defaultCenter();
    }
    if (!links_.notifyPause) {
        links_.notifyPause = [] { CRNotificationBridge::sharedNotificationBridge().notifyPause(); };
    }
    if (!links_.notifyResume) {
        links_.notifyResume = [] { CRNotificationBridge::sharedNotificationBridge().notifyResume(); };
    }
    if (!links_.openPreferencePane) {
        links_.openPreferencePane = openPreferencePaneAndShowHistory;
    }
    // updateSavings() calls this link without a check, and setVisible(true) below already reaches
    // it, so it must be filled by then. The change signal is connected only for the shared
    // history; whoever supplies another source has to call updateSavings() when its value changes.
    if (!links_.totalSavings) {
        CRHistoryProcessor& history = CRHistoryProcessor::sharedHistoryProcessor();
        links_.totalSavings = [&history] { return history.totalSavings(); };
        savingsConnection_ = connect(&history, &CRHistoryProcessor::totalSavingsChanged, this,
                                     &CRMenuBarController::updateSavings);
    }

    // The menu is made once and the item taken away again; the lifecycle
    // then shows it if the settings say so.
    setVisible(true);
    setVisible(false);
    for (const char* name : {CRMessageNames::kAnalysisStarted, CRMessageNames::kAnalysisEnded,
                             CRMessageNames::kCompressionStarted, CRMessageNames::kCompressionEnded}) {
        // The callback runs on the posting thread and touches timers and widgets, so these
        // messages have to be posted on the main thread.
        observations_.push_back(links_.statusNotifications->addObserver(
            name, nullptr, [this](const CRNotification& notification) {
                processStatusNotification(notification.name);
            }));
    }
    appStatusPriorToPausing_ = kIdle;
}

CRMenuBarController::~CRMenuBarController()
{
    // Observers and timers both capture this, so they are taken away before any member is
    // destroyed.
    for (CRNotificationCenter::Token token : observations_) {
        links_.statusNotifications->removeObserver(token);
    }
    cancelDelayedCalls();
    disconnect(savingsConnection_);
    removeMenuExtra();
}

// Only stores the handlers: neither is called here, even if the controller is already paused.
void CRMenuBarController::setPauseHandlers(std::function<void()> pauseApp, std::function<void()> resumeApp)
{
    links_.pauseApp = std::move(pauseApp);
    links_.resumeApp = std::move(resumeApp);
}

QString CRMenuBarController::localized(const char* text) const
{
    return QCoreApplication::translate("CRMenuBarController", text);
}

QString CRMenuBarController::textForStatus(int32_t status)
{
    switch (status) {
    case kPaused:
        return QCoreApplication::translate("CRMenuBarController", "Paused");
    case kAnalyzing:
        return QCoreApplication::translate("CRMenuBarController", "Analyzing");
    case kCompressing:
        return QCoreApplication::translate("CRMenuBarController", "Compressing");
    default:
        return QCoreApplication::translate("CRMenuBarController", "Idle");
    }
}

QStringList CRMenuBarController::menuTitles() const
{
    return {savingsTitle_, statusTitle_, pauseTitle_, QString(), localized("Open Crambler")};
}

void CRMenuBarController::setVisible(bool visible)
{
    if (visible == visible_) {
        return;
    }
    if (visible) {
        readyMenuExtra();
        // Applies the unchanged status again so that title, icon and animation match it. Hiding,
        // in contrast, leaves a running animation armed; its frames then only change imageName_
        // and emit imageChanged().
        setAppStatus(appStatus_);
    } else {
        removeMenuExtra();
    }
    visible_ = visible;
}

void CRMenuBarController::readyMenuExtra()
{
    // A tray needs a widget application and a desktop that offers one;
    // without them the controller alone keeps the state.
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) && QSystemTrayIcon::isSystemTrayAvailable()) {
        menu_ = std::make_unique<QMenu>(QStringLiteral("menubar"));
        savingsAction_ = menu_->addAction(savingsTitle_);
        savingsAction_->setEnabled(false);
        statusAction_ = menu_->addAction(statusTitle_);
        statusAction_->setEnabled(false);
        pauseAction_ = menu_->addAction(pauseTitle_, this, [this] { togglePause(); });
        menu_->addSeparator();
        menu_->addAction(localized("Open Crambler"), this, [this] { showHistory(); });

        trayIcon_ = std::make_unique<QSystemTrayIcon>();
        trayIcon_->setToolTip(toolTip());
        trayIcon_->setContextMenu(menu_.get());
        setImage(imageName_);
        trayIcon_->show();
    }
    updateSavings();
}

void CRMenuBarController::removeMenuExtra()
{
    if (trayIcon_) {
        trayIcon_->hide();
    }
    // The tray icon doesn't own its context menu, so the icon goes first. The actions die with the
    // menu, and their pointers must be cleared because refreshMenu() tests them.
    trayIcon_.reset();
    menu_.reset();
    savingsAction_ = statusAction_ = pauseAction_ = nullptr;
}

void CRMenuBarController::refreshMenu()
{
    // The three action pointers are set and cleared together, so testing one is enough.
    if (savingsAction_) {
        savingsAction_->setText(savingsTitle_);
        statusAction_->setText(statusTitle_);
        pauseAction_->setText(pauseTitle_);
    }
}

void CRMenuBarController::setImage(const QString& name)
{
    imageName_ = name;
    if (trayIcon_) {
        trayIcon_->setIcon(QIcon(QString::fromStdString(CRUtil::resourcesFolder()) + "/" + name + ".png"));
    }
    emit imageChanged();
}

void CRMenuBarController::setAppStatus(int32_t status)
{
    appStatus_ = status;
    statusTitle_ = localized("Status: %1").arg(textForStatus(status));
    refreshMenu();
    // Without this a repeated kCompressing would run two animations side by side, and frames armed
    // earlier would replace the icon of the new status.
    cancelDelayedCalls();
    // The icon follows paused_, not the status, so pause() and resume() change the flag before
    // they call this method.
    setImage(QString::fromLatin1(paused_ ? kImageDisabled : kImageNormal));
    if (status == kCompressing) {
        animate();
    }
}

void CRMenuBarController::after(double seconds, std::function<void()> call)
{
    // An id stays in the set after its call has run, until the next animation round or a cancel
    // clears it.
    pendingCalls_.insert(CRClock::current().scheduleOnMainThread(seconds, std::move(call)));
}

void CRMenuBarController::cancelDelayedCalls()
{
    for (CRClock::TimerId timer : pendingCalls_) {
        CRClock::current().cancel(timer);
    }
    pendingCalls_.clear();
}

void CRMenuBarController::animate()
{
    // The calls of the previous round have all run by now.
    pendingCalls_.clear();
    // Frame 0 shows "menubar-cramble-normal-a1" after 0.01 s and frame 3 shows
    // "menubar-cramble-normal-a4" after 0.3 s; the next round is armed at 0.4 s. The period must
    // stay longer than the last delay, or clearing the set above would forget calls still to come.
    for (int frame = 0; frame < 4; ++frame) {
        const QString name = QString::fromLatin1(kFramePrefix) + QString::number(frame + 1);
        after(kFrameDelays[frame], [this, name] { setAnimationImage(name); });
    }
    after(kAnimationPeriod, [this] { animate(); });
}

void CRMenuBarController::setAnimationImage(const QString& name)
{
    setImage(name);
}

void CRMenuBarController::processStatusNotification(const QString& name)
{
    // While paused, the message is applied to the remembered status, so work that starts or ends
    // meanwhile shows correctly after resume().
    int32_t current = appStatus_ == kPaused ? appStatusPriorToPausing_ : appStatus_;
    if (name == CRMessageNames::kAnalysisStarted) {
        analyzing_ = true;
        if (current != kCompressing) {
            current = kAnalyzing;
        }
    } else if (name == CRMessageNames::kAnalysisEnded) {
        analyzing_ = false;
        if (current != kCompressing) {
            current = kIdle;
        }
    } else if (name == CRMessageNames::kCompressionStarted) {
        current = kCompressing;
    } else if (name == CRMessageNames::kCompressionEnded) {
        // Compression outranks analysis, and analyzing_ remembers what it covers. Analysis started
        // gives 3, compression started 4, compression ended 3 again because the flag is still set,
        // and analysis ended 0.
        current = analyzing_ ? kAnalyzing : kIdle;
    } else {
        return;
    }
    if (appStatus_ == kPaused) {
        appStatusPriorToPausing_ = current;
    } else {
        setAppStatus(current);
    }
}

void CRMenuBarController::pause()
{
    paused_ = true;
    // Emitted before the status and the titles change, so a slot connected directly still sees the
    // old ones. It is also emitted when the controller was paused already.
    emit pausedChanged();
    // Pausing twice must not make "Paused" the status to come back to.
    if (appStatus_ != kPaused) {
        appStatusPriorToPausing_ = appStatus_;
    }
    setAppStatus(kPaused);
    setImage(QString::fromLatin1(kImageDisabled));
    pauseTitle_ = localized("Resume");
    refreshMenu();
    // The handler comes last, when status, icon and menu text already say paused.
    if (links_.pauseApp) {
        links_.pauseApp();
    }
}

void CRMenuBarController::resume()
{
    paused_ = false;
    emit pausedChanged();
    setAppStatus(appStatusPriorToPausing_);
    if (appStatus_ != kCompressing) {
        setImage(QString::fromLatin1(kImageNormal));
    }
    pauseTitle_ = localized("Pause");
    refreshMenu();
    if (links_.resumeApp) {
        links_.resumeApp();
    }
}

// The notice is sent here alone; pause() and resume() called directly show none, which leaves
// their callers free to give another reason.
void CRMenuBarController::togglePause()
{
    cancelDelayedCalls();
    if (paused_) {
        resume();
        links_.notifyResume();
    } else {
        pause();
        links_.notifyPause();
    }
}

void CRMenuBarController::showHistory()
{
    links_.openPreferencePane();
}

void CRMenuBarController::updateSavings()
{
    // Showing the item runs this too, which replaces the initial "Savings: -" with a real figure.
    savingsTitle_ = localized("Savings: %1").arg(QString::fromStdString(CRUtil::getPrettySize(links_.totalSavings())));
    refreshMenu();
}
