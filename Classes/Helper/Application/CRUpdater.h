#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CRClock.h"

// The one place that knows how the installation is updated. The settings
// program's "bundle" is the installation prefix, three folders above the
// helper's own (<prefix>/lib/crambler/helper); its "share/crambler/Info.plist"
// gives the identifier, the installed version and the update feed. The feed
// is a property list in a local file (a path or a file:// address) whose
// "CFBundleVersion" names the newest version. Nothing is downloaded or run
// from it: a newer version is announced with a desktop notice.
class CRUpdater {
public:
    static constexpr const char* kBundleIdentifier = "com.brisvalenton.Crambler";
    static constexpr const char* kInfoFile = "share/crambler/Info.plist";
    static constexpr const char* kIdentifierKey = "CFBundleIdentifier";
    static constexpr const char* kVersionKey = "CFBundleVersion";
    static constexpr const char* kFeedKey = "CRUpdateFeedURL";
    static constexpr const char* kRelaunchTool = "crambler-relaunch";
    static constexpr const char* kHelperProgram = "crambler-helper";
    // The helper's service under the user's service manager.
    static constexpr const char* kHelperUnit = "crambler-helper.service";
    // Automatic checks: the first a minute after they are switched on, then daily.
    static constexpr double kFirstAutomaticCheck = 60.0;
    static constexpr double kAutomaticCheckInterval = 24 * 60 * 60.0;

    enum class CheckResult {
        NoUpdater,      // not installed as a whole: nothing to update
        UpToDate,
        NewerVersion,
        FeedMissing,    // no feed named, or no file there
        FeedMalformed,  // no property list, no version in it, or not a local file
    };

    // What the updater reaches outside itself; an empty member takes the
    // product's own: desktop notices, the distributed "quit" message and
    // starting a detached process.
    struct Links {
        std::function<void(const QString& title, const QString& text)> notice;
        std::function<void()> postQuit;
        std::function<bool(const QString& program, const QStringList& arguments)> startProcess;
        // Under the user's service manager: restarts the helper's unit,
        // true once that is under way; false elsewhere.
        std::function<bool()> restartHelperUnit;
    };

    // Made on first use for the folder of the running program.
    static CRUpdater& sharedUpdater();

    // helperBundlePath: the folder holding the helper program.
    explicit CRUpdater(std::string helperBundlePath);
    CRUpdater(std::string helperBundlePath, Links links);
    ~CRUpdater();
    CRUpdater(const CRUpdater&) = delete;
    CRUpdater& operator=(const CRUpdater&) = delete;

    // Whether the installation was found with the right identifier.
    bool hasUpdater() const { return !paneBundlePath_.empty(); }
    const std::string& paneBundlePath() const { return paneBundlePath_; }
    const std::string& installedVersion() const { return installedVersion_; }
    const std::string& feedLocation() const { return feedLocation_; }

    // A check the user asked for: every outcome is told with a notice.
    CheckResult checkForUpdates();
    // The feed's verdict without a notice; newestVersion receives the feed's version.
    CheckResult readFeed(std::string* newestVersion = nullptr) const;

    void setAutomaticUpdates(bool automatic);
    void enableAutomaticUpdates() { setAutomaticUpdates(true); }
    void disableAutomaticUpdates() { setAutomaticUpdates(false); }
    bool automaticUpdates() const { return automaticCheck_ != 0; }

    // Has the helper started again once this process has ended: under the
    // user's service manager by restarting its unit, otherwise with the
    // relaunch tool, which waits for this process to end. False when
    // neither could be set going.
    bool relaunch();
    // Just before an installed update restarts the helper.
    void updaterWillRelaunchApplication();

    // Dotted versions compared part by part as numbers ("1.10" > "1.9",
    // "2" == "2.0"); nothing when either is no such version.
    static std::optional<int> compareVersions(const std::string& left, const std::string& right);

private:
    void automaticCheck();
    void armAutomaticCheck(double seconds);

    std::string helperBundlePath_;
    Links links_;
    std::string paneBundlePath_;
    std::string installedVersion_;
    std::string feedLocation_;
    CRClock::TimerId automaticCheck_ = 0;
    std::string lastAnnouncedVersion_;
};
