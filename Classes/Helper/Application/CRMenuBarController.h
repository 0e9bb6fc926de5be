#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "CRClock.h"
#include "CRNotificationCenter.h"

class QMenu;
class QAction;
class QSystemTrayIcon;

// The helper's status item: an icon that animates while files are being
// compressed and a menu with the savings, the status, the pause switch and
// "Open Crambler". The controller keeps the state, texts and image names;
// a tray icon shows them when the desktop has a tray. Everything runs on
// the main thread.
class CRMenuBarController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool paused READ paused NOTIFY pausedChanged)
public:
    enum Status : int32_t {
        kIdle = 0,
        kPaused = 2,
        kAnalyzing = 3,
        kCompressing = 4,
    };

    static constexpr const char* kImageNormal = "menubar-cramble-normal";
    static constexpr const char* kImageClicked = "menubar-cramble-clicked";
    static constexpr const char* kImageDisabled = "menubar-cramble-disabled";
    // Frame n (1 to 4) is "menubar-cramble-normal-a<n>".
    static constexpr const char* kFramePrefix = "menubar-cramble-normal-a";
    static constexpr double kFrameDelays[4] = {0.01, 0.1, 0.2, 0.3};
    static constexpr double kAnimationPeriod = 0.4;

    // What the controller reaches outside itself. An empty member takes the
    // product's own: the local notification centre, the history's total
    // savings, the desktop notices and starting the settings program.
    // pauseApp and resumeApp belong to the application's lifecycle.
    struct Links {
        CRNotificationCenter* statusNotifications = nullptr;
        std::function<uint64_t()> totalSavings;
        std::function<void()> pauseApp;
        std::function<void()> resumeApp;
        std::function<void()> notifyPause;
        std::function<void()> notifyResume;
        std::function<void()> openPreferencePane;
    };

    // Made on first use with the product's links; the lifecycle then sets
    // its pause handlers and the wanted visibility.
    static CRMenuBarController& sharedMenuBarController();

    CRMenuBarController();
    explicit CRMenuBarController(Links links);
    ~CRMenuBarController() override;
    CRMenuBarController(const CRMenuBarController&) = delete;
    CRMenuBarController& operator=(const CRMenuBarController&) = delete;

    // Where pause and resume end up: the lifecycle's pauseApp and resumeApp.
    void setPauseHandlers(std::function<void()> pauseApp, std::function<void()> resumeApp);

    void setVisible(bool visible);
    bool visible() const { return visible_; }

    void pause();
    void resume();
    // The pause entry's action: pause or resume, with the user's notice.
    void togglePause();
    // The "Open Crambler" entry's action.
    void showHistory();

    void setAppStatus(int32_t status);
    int32_t appStatus() const { return appStatus_; }
    int32_t appStatusPriorToPausing() const { return appStatusPriorToPausing_; }
    bool paused() const { return paused_; }
    bool analyzing() const { return analyzing_; }

    void updateSavings();
    // One of "analysisStarted", "analysisEnded", "compressionStarted" and
    // "compressionEnded".
    void processStatusNotification(const QString& name);

    // What the item shows, whether or not a tray shows it.
    static QString textForStatus(int32_t status);
    QString toolTip() const { return QStringLiteral("Crambler Menu"); }
    QString savingsTitle() const { return savingsTitle_; }
    QString statusTitle() const { return statusTitle_; }
    QString pauseTitle() const { return pauseTitle_; }
    QString imageName() const { return imageName_; }
    QString alternateImageName() const { return QString::fromLatin1(kImageClicked); }
    // The entries in order; an empty title is the separator.
    QStringList menuTitles() const;
    // Delayed calls armed for the animation.
    size_t pendingDelayedCalls() const { return pendingCalls_.size(); }

    // The tray icon while one is shown, else nothing.
    QSystemTrayIcon* trayIcon() const { return trayIcon_.get(); }
    QMenu* menu() const { return menu_.get(); }

signals:
    void pausedChanged();
    void imageChanged();

private:
    void readyMenuExtra();
    void removeMenuExtra();
    void animate();
    void setAnimationImage(const QString& name);
    void setImage(const QString& name);
    void cancelDelayedCalls();
    void after(double seconds, std::function<void()> call);
    void refreshMenu();
    QString localized(const char* text) const;

    Links links_;
    bool visible_ = false;
    bool paused_ = false;
    bool analyzing_ = false;
    int32_t appStatus_ = kIdle;
    int32_t appStatusPriorToPausing_ = kIdle;
    QString savingsTitle_ = QStringLiteral("Savings: -");
    QString statusTitle_ = QStringLiteral("Status: Idle");
    QString pauseTitle_ = QStringLiteral("Pause");
    QString imageName_ = QString::fromLatin1(kImageNormal);

    std::set<CRClock::TimerId> pendingCalls_;
    std::vector<CRNotificationCenter::Token> observations_;
    QMetaObject::Connection savingsConnection_;

    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    QAction* savingsAction_ = nullptr;
    QAction* statusAction_ = nullptr;
    QAction* pauseAction_ = nullptr;
};
