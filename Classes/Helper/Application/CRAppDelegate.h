#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <string>

#include "CRCrashController.h"

#include <QSocketNotifier>
class CRHelperStatusService;

// The helper's start and end. Brings the subsystems up in order (single
// instance, repair of the previous run's swap, history, exclusions,
// messages, watching, fatal signals), pauses and resumes all work, and stops
// it in an order that never leaves a file half-swapped: on the settings
// program's quit message, the status interface's Quit, SIGTERM or SIGINT.
// Everything runs on the main thread.
class CRAppDelegate : public QObject, public CRCrashControllerDelegate {
    Q_OBJECT
    Q_PROPERTY(bool shouldQuit READ shouldQuit NOTIFY shouldQuitChanged)

public:
    // The helper's name on the session bus, owned while it runs.
    static constexpr const char* kBundleIdentifier = "com.brisvalenton.CramblerHelper";
    // Beside the helper's files: held locked by the running helper when
    // there is no session bus to own a name on.
    static constexpr const char* kLockFileName = "helper.lock";
    // How long an orderly quit lets the file in progress finish, so that no
    // half-built image is left behind, before it waits only for a swap
    // under way (well inside a service manager's stop timeout).
    static constexpr double kQuitGraceSeconds = 20.0;

    static CRAppDelegate& sharedAppDelegate();

    // The start-up sequence. False when another helper runs: nothing was
    // started and the process should end.
    bool awakeFromNib();
    bool hasMessages() const { return hasBus_; }

    void checkIntegrityOfPreviousRun();
    void listenToPrefPane();
    void watchPaths();
    void updateActiveStatus();
    // Gives the compressor the "ignoreSystemLoad" setting of the shared settings file.
    static void updateLoadPolicy();
    void updateVisibility();
    void checkOwnVersion(const QVariantMap& userInfo);
    void getReadyToQuit();

    void pauseApp();
    void resumeApp();
    bool paused() const { return paused_; }

    // The orderly quit: saves the history, stops watching, pauses the
    // compressor and lets the file in progress finish (for at most
    // kQuitGraceSeconds, then waits only for a swap under way), saves again
    // and ends the event loop with status 0.
    // A second call (a signal during the quit) returns at once.
    void terminate();
    // Stops the work; afterwards no swap can begin. Safe to call twice: the
    // second call does not wait for the lock the first one kept.
    void terminateActivity();
    bool terminating() const { return terminating_; }

    bool shouldQuit() const { return shouldQuit_; }
    const std::string& ownVersion() const { return ownVersion_; }

    // CRCrashControllerDelegate
    void crashController(CRCrashController* controller, int signal) override;

    // Async-signal-safe: asks the main thread for the orderly quit.
    static void quitSignalWasReceived(int signal);

signals:
    void shouldQuitChanged();

private:
    CRAppDelegate();
    bool becomeSingleInstance();
    void startQuitSignalHandling();
    void saveHistory();
    void finishFileInProgress();
    // The "Finishing Operations" notice, once per quit.
    void showFinishingOperations();

    bool hasBus_ = false;
    int lockFd_ = -1;
    bool paused_ = false;
    bool shouldQuit_ = false;
    bool terminating_ = false;
    bool activityTerminated_ = false;
    bool criticalSectionTaken_ = false;
    bool finishingOperationsShown_ = false;
    std::string ownVersion_;
    std::unique_ptr<QSocketNotifier> quitNotifier_;
    CRHelperStatusService* status_ = nullptr;
};
