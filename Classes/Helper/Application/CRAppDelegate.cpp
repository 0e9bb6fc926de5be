/*
 * Takes the helper from its start to an orderly quit. awakeFromNib first claims the right to be
 * the only instance, then sets up signals, recovery, messages, views and watching. Messages from
 * the settings program make it read the settings again and pass them to the watcher, the
 * compressor and the menu bar item. Quit signals, quit messages and a version mismatch all end in
 * terminate, which runs once; its terminating_ flag keeps late events from starting work again.
 * The compressor's lock, taken on the way out, is not given back.
 */
#include "CRAppDelegate.h"

#include "CRClock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "CRCompressor.h"
#include "CRDefaultsController.h"
#include "CRExclusionsProcessor.h"
#include "CRFolderExpander.h"
#include "CRHelperDefaults.h"
#include "CRHelperStatusService.h"
#include "CRHelperUtil.h"
#include "CRHistoryContext.h"
#include "CRHistoryProcessor.h"
#include "CRMenuBarController.h"
#include "CRMessageNames.h"
#include "CRNotificationBridge.h"
#include "CRPathWatcher.h"
#include "CRPowerManager.h"
#include "CRStartupRecovery.h"
#include "CRUpdater.h"
#include "CRUtil.h"
#include "CRViewSupervisor.h"
#include "DistributedNotificationCenter.h"
#include "SystemLog.h"

#ifndef CRAMBLE_VERSION
#define CRAMBLE_VERSION ""
#endif

namespace {

// The write end of the pipe the quit signals wake the main thread through.
std::atomic<int> g_quitWakeWrite{-1};

// Runs in signal context, so it only passes on to quitSignalWasReceived, which does no more than
// write one byte.
void handleQuitSignal(int signal) { CRAppDelegate::quitSignalWasReceived(signal); }

}  // namespace

CRAppDelegate& CRAppDelegate::sharedAppDelegate()
{
    // Made on the first call and not deleted, so the lock file's descriptor and the signal pipe
    // stay open until the process ends.
    static CRAppDelegate* shared = new CRAppDelegate;
    return *shared;
}

CRAppDelegate::CRAppDelegate() = default;

bool CRAppDelegate::awakeFromNib()
{
    // Comes before everything else: a second instance must leave without touching the history, the
    // folders or the views.
    if (!becomeSingleInstance()) {
        return false;
    }
    // SIGTERM and SIGINT from here on end in the orderly quit.
    startQuitSignalHandling();
    // Exists from the start, so that the update messages find it.
    CRUpdater& updater = CRUpdater::sharedUpdater();

    CRHelperDefaults& helperDefaults = CRHelperDefaults::sharedHelperDefaults();
    if (helperDefaults.shouldRelaunchPrefs()) {
        // Cleared before the message is posted, so the restart is announced once. Without a bus
        // the flag is cleared all the same and nothing is sent.
        helperDefaults.setShouldRelaunchPrefs(false);
        if (hasBus_) {
            DistributedNotificationCenter& center = DistributedNotificationCenter::defaultCenter();
            center.postNotification(QString::fromLatin1(CRMessageNames::kRestartingAfterUpdate));
            center.flush();
        }
    }

    checkIntegrityOfPreviousRun();

    // A damaged history is moved aside now, before anything books into it.
    CRHelperUtil::managedObjectContext();
    // Made here, on the main thread, so its lists are read and its messages
    // heard from the start.
    CRExclusionsProcessor::sharedExclusionsProcessor();

    if (hasBus_) {
        listenToPrefPane();
        status_ = new CRHelperStatusService(*this, this);
        // Only slots marked scriptable can be called over the bus; the object's other members stay
        // out of reach.
        QDBusConnection::sessionBus().registerObject(QString::fromLatin1(CRHelperStatusService::kPath), status_,
                                                     QDBusConnection::ExportScriptableSlots);
    }

    // The status item's pause switch, which the power monitor also uses,
    // pauses and resumes all work.
    CRMenuBarController::sharedMenuBarController().setPauseHandlers([this] { pauseApp(); },
                                                                    [this] { resumeApp(); });
    CRPathWatcher::sharedWatcher().setEventStreamEnabled(true);
    // Views are their own processes: they outlive this helper, and the
    // next one takes them over.
    CRViewSupervisor& views = CRViewSupervisor::shared();
    views.setEnabled(true);
    // Both conditions matter: quitting and switching the helper off clear the watch list, and a
    // late change of the real folders would otherwise fill it again.
    views.setRealFoldersChangedHandler([this] {
        if (!terminating_ && CRDefaultsController::sharedDefaultsController().helperActive()) {
            CRPathWatcher::sharedWatcher().setWatchPaths(CRHistoryProcessor::sharedHistoryProcessor().folders());
        }
    });
    // Folders removed while no helper ran leave the list before it is watched.
    CRFolderExpander::shared().start();
    // Sets the first watch list, so it follows the views, their handler and the folder expander,
    // which have to be ready by then.
    updateActiveStatus();
    updateLoadPolicy();
    updater.setAutomaticUpdates(CRDefaultsController::sharedDefaultsController().checkForUpdates());
    ownVersion_ = CRAMBLE_VERSION;
    CRCrashController::startHandlingCrashesWithDelegate(this);
    // Polling the power source is worth it only on a battery.
    CRPowerManager& power = CRPowerManager::sharedPowerManager();
    if (power.hasBattery()) {
        power.startMonitoringPowerSource();
    }
    return true;
}

// Answers whether this process may run. With a session bus the ownership of the bus name decides;
// without one, an exclusive lock on a file does. Both are released by the system when the process
// ends, even after a crash, so nothing left behind blocks the next start.
bool CRAppDelegate::becomeSingleInstance()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()) {
        // Not queueing makes a second helper get its refusal at once instead of waiting for the
        // name, and refusing replacement keeps a later one from taking the name away.
        const auto reply = bus.interface()->registerService(QString::fromLatin1(kBundleIdentifier),
                                                            QDBusConnectionInterface::DontQueueService,
                                                            QDBusConnectionInterface::DontAllowReplacement);
        if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
            CRLog("Another CramblerHelper owns %s; quitting", kBundleIdentifier);
            return false;
        }
        // Set only here. Without it awakeFromNib neither listens for messages nor offers the
        // status object.
        hasBus_ = true;
        return true;
    }
    const std::string folder = CRUtil::applicationSupportFolder();
    if (folder.empty()) {
        CRLog("No session bus and no application-support folder to lock; quitting");
        return false;
    }
    const std::string lockPath = folder + "/" + kLockFileName;
    // Close-on-exec keeps programs started by the helper from inheriting the descriptor and
    // holding the lock after it has quit. O_NOFOLLOW makes the open fail if the lock path is a
    // symbolic link.
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
        CRLog("Cannot open %s: %s; quitting", lockPath.c_str(), std::strerror(errno));
        return false;
    }
    // The lock counts, not the file's existence. lockFd_ must stay open while the helper runs,
    // since closing it gives the lock up.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        CRLog("Another CramblerHelper holds %s; quitting", lockPath.c_str());
        ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    CRLog("No D-Bus session bus: running without messages from the settings program");
    return true;
}

// Turns a signal into an ordinary event: the handler writes a byte into a pipe, the notifier wakes
// the main thread's event loop, and terminate runs there, where it may save, lock and wait.
void CRAppDelegate::startQuitSignalHandling()
{
    int fds[2];
    // Non-blocking on both ends: the handler cannot hang on a full pipe, and the draining loop
    // below stops once the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        CRLog("Cannot make the quit signals' pipe: %s", std::strerror(errno));
        // The handlers are not installed in this case, so the signals keep the effect they had
        // before.
        return;
    }
    // Stored before the handlers are installed, so the first signal already finds the pipe.
    g_quitWakeWrite.store(fds[1]);
    quitNotifier_ = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
    connect(quitNotifier_.get(), &QSocketNotifier::activated, this, [this, readFd = fds[0]] {
        char bytes[16];
        // Empties the pipe so that the notifier does not fire again for old bytes. Three signals
        // in quick succession can leave three bytes: one read takes them, the next fails, and
        // terminate is called once.
        while (::read(readFd, bytes, sizeof bytes) > 0) {
        }
        terminate();
    });
    struct sigaction action {};
    action.sa_handler = handleQuitSignal;
    sigemptyset(&action.sa_mask);
    // System calls that can be restarted go on after the signal instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// May interrupt any code at any point, so it keeps to calls allowed in a signal handler: no
// logging, no allocation, no lock. errno is put back because the interrupted code may be about to
// read it.
void CRAppDelegate::quitSignalWasReceived(int)
{
    const int saved = errno;
    const int fd = g_quitWakeWrite.load();
    if (fd >= 0) {
        const char byte = 1;
        // The result can be ignored: if the pipe is full, the bytes in it already wake the main
        // thread.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

void CRAppDelegate::checkIntegrityOfPreviousRun() { CRStartupRecovery::checkIntegrityOfPreviousRun(); }

void CRAppDelegate::listenToPrefPane()
{
    DistributedNotificationCenter& center = DistributedNotificationCenter::defaultCenter();
    // Where the bus admits other users, their messages must not steer us.
    center.setHearsOnlyOwnUser(true);
    center.addObserver(QString::fromLatin1(CRMessageNames::kHelperShouldQuit),
                       [this](const QString&, const QVariantMap&) { getReadyToQuit(); });
    center.addObserver(QString::fromLatin1(CRMessageNames::kVisible),
                       [this](const QString&, const QVariantMap&) { updateVisibility(); });
    center.addObserver(QString::fromLatin1(CRMessageNames::kActive),
                       [this](const QString&, const QVariantMap&) { updateActiveStatus(); });
    center.addObserver(QString::fromLatin1(CRMessageNames::kIgnoreSystemLoad),
                       [](const QString&, const QVariantMap&) { updateLoadPolicy(); });
    center.addObserver(QString::fromLatin1(CRMessageNames::kVersion),
                       [this](const QString&, const QVariantMap& userInfo) { checkOwnVersion(userInfo); });
    center.addObserver(QString::fromLatin1(CRMessageNames::kFolders), [](const QString&, const QVariantMap& userInfo) {
        CRHistoryProcessor::sharedHistoryProcessor().foldersChanged(userInfo);
    });
    CRUpdater& updater = CRUpdater::sharedUpdater();
    center.addObserver(QString::fromLatin1(CRMessageNames::kHelperShouldCheckForUpdates),
                       [&updater](const QString&, const QVariantMap&) { updater.checkForUpdates(); });
    center.addObserver(QString::fromLatin1(CRMessageNames::kHelperEnableUpdates),
                       [&updater](const QString&, const QVariantMap&) { updater.enableAutomaticUpdates(); });
    center.addObserver(QString::fromLatin1(CRMessageNames::kHelperDisableUpdates),
                       [&updater](const QString&, const QVariantMap&) { updater.disableAutomaticUpdates(); });
}

void CRAppDelegate::updateLoadPolicy()
{
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    // The message brings no value that is used here, so the settings must be read again before the
    // switch is passed on.
    settings.reload();
    CRCompressor::sharedCompressor().setIgnoresSystemLoad(settings.ignoreSystemLoad());
}

void CRAppDelegate::updateActiveStatus()
{
    // The quit runs the event loop while it waits, so a message can still arrive here; it must not
    // start the watching again.
    if (terminating_) {
        return;
    }
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    settings.reload();
    if (!settings.helperActive()) {
        CRPathWatcher::sharedWatcher().setWatchPaths(std::nullopt);
    } else {
        watchPaths();
    }
    updateVisibility();
}

void CRAppDelegate::watchPaths()
{
    CRHistoryProcessor& history = CRHistoryProcessor::sharedHistoryProcessor();
    // Comes before folders() is read, so that the views and the watcher get the list as it stands
    // after resolving.
    history.resolveAliases();
    const auto folders = history.folders();
    // Mounted and their real folders known before they are watched.
    CRViewSupervisor::shared().superviseFolders(folders.value_or(std::vector<std::string>()));
    CRPathWatcher::sharedWatcher().setWatchPaths(folders);
}

void CRAppDelegate::updateVisibility()
{
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    settings.reload();
    // A switched-off helper never shows its item.
    CRMenuBarController::sharedMenuBarController().setVisible(settings.visible() && settings.helperActive());
}

void CRAppDelegate::checkOwnVersion(const QVariantMap& userInfo)
{
    const QVariant version = userInfo.value(QString::fromLatin1(CRMessageNames::kVersionKey));
    // A message without a version is ignored. Otherwise the texts must match exactly: "2.1" and
    // "2.1.0" count as different, and an older settings program makes the helper quit just as a
    // newer one does.
    if (!version.isValid() || version.toString().toStdString() == ownVersion_) {
        return;
    }
    CRLog("The settings program is version %s, this helper %s: quitting so that the new helper starts",
          qPrintable(version.toString()), ownVersion_.c_str());
    // Without the relaunch tool its service manager or the next `crambler`
    // command starts the new helper.
    if (!CRUpdater::sharedUpdater().relaunch()) {
        CRLog("The relaunch tool could not be started");
    }
    terminate();
}

void CRAppDelegate::getReadyToQuit()
{
    if (!shouldQuit_) {
        // The signal goes out once and before terminate, so its listeners hear of the quit while
        // everything still runs.
        shouldQuit_ = true;
        emit shouldQuitChanged();
    }
    terminate();
}

void CRAppDelegate::pauseApp()
{
    if (paused_ || terminating_) {
        return;
    }
    paused_ = true;
    CRPathWatcher::sharedWatcher().setPaused(true);
    CRCompressor::sharedCompressor().pauseCompression();
}

void CRAppDelegate::resumeApp()
{
    // Resuming during the quit would undo the pause that finishFileInProgress relies on.
    if (!paused_ || terminating_) {
        return;
    }
    paused_ = false;
    CRPathWatcher::sharedWatcher().setPaused(false);
    CRCompressor::sharedCompressor().resumeCompression();
}

void CRAppDelegate::saveHistory()
{
    CRHistoryProcessor::sharedHistoryProcessor().saveContext();
    // Saves what the processor's own save left unsaved; the context may be null.
    if (CRHistoryContext* context = CRHelperUtil::managedObjectContext(); context && context->hasChanges()) {
        context->save();
    }
}

void CRAppDelegate::terminate()
{
    if (terminating_) {
        return;
    }
    // Set before anything that runs the event loop: a second quit request arriving during the
    // waits below returns at once instead of starting a nested quit.
    terminating_ = true;
    CRLog("CramblerHelper is quitting");
    // Saves what is booked so far, because the wait that follows can last up to kQuitGraceSeconds.
    saveHistory();
    finishFileInProgress();
    terminateActivity();
    // Lets the last swap's booking reach the history before it is saved.
    QCoreApplication::processEvents();
    saveHistory();
    CRPathWatcher::sharedWatcher().setEventStreamEnabled(false);
    // The views stay: programs may be using the folders.
    CRViewSupervisor::shared().setEnabled(false);
    CRFolderExpander::shared().stop();
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->exit(0);
    }
}

// Gives the file in work a limited time to finish. Watching and compression are stopped first, so
// no other file takes its place, and the wait ends when currentFile is empty or the deadline
// passes, whichever comes first.
void CRAppDelegate::finishFileInProgress()
{
    CRPathWatcher::sharedWatcher().setWatchPaths(std::nullopt);
    CRCompressor& compressor = CRCompressor::sharedCompressor();
    compressor.pauseCompression();
    if (compressor.currentFile().empty()) {
        return;
    }
    // A file is being compressed: the user hears why the quit takes a while.
    showFinishingOperations();
    // The event loop keeps running meanwhile: the file's saving is booked
    // on this thread, and the status interface still answers.
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (compressor.currentFile().empty()) {
            loop.quit();
        }
    });
    poll.start();
    CRClock& clock = CRClock::current();
    // Bounds the wait for a long file; terminateActivity then still waits for the critical
    // section.
    const CRClock::TimerId deadline = clock.scheduleOnMainThread(kQuitGraceSeconds, [&loop] { loop.quit(); });
    loop.exec();
    // The timer's callback refers to the loop on this stack, so it must be gone before this method
    // returns.
    clock.cancel(deadline);
}

void CRAppDelegate::terminateActivity()
{
    if (activityTerminated_) {
        return;  // the lock is ours already: waiting for it again would never end
    }
    activityTerminated_ = true;
    CRPathWatcher::sharedWatcher().setWatchPaths(std::nullopt);
    CRCompressor& compressor = CRCompressor::sharedCompressor();
    compressor.pauseCompression();
    std::mutex& criticalSection = compressor.compressorCriticalSectionLock();
    // Tried first so that the user is told only when there is really something to wait for.
    if (!criticalSection.try_lock()) {
        showFinishingOperations();
        criticalSection.lock();
    }
    // Kept until the process ends: no swap begins after this.
    criticalSectionTaken_ = true;
}

void CRAppDelegate::showFinishingOperations()
{
    // Both finishFileInProgress and terminateActivity may ask for this during one quit; the user
    // gets one message.
    if (!finishingOperationsShown_) {
        finishingOperationsShown_ = true;
        CRNotificationBridge::sharedNotificationBridge().notifyTerminationRequested();
    }
}

void CRAppDelegate::crashController(CRCrashController* controller, int signal)
{
    CRLog("*** CramblerHelper received signal %d and is about to crash. Orderly saving database.", signal);
    // Saved before terminateActivity, which may have to wait for the compressor's lock.
    if (CRHistoryContext* context = CRHelperUtil::managedObjectContext(); context && context->hasChanges()) {
        context->save();
    }
    terminateActivity();
    controller->forwardToDefaultHandler();
}
