#pragma once

#include <QDBusContext>
#include <QJsonObject>
#include <QObject>
#include <QString>

class CRAppDelegate;

// What the helper is doing, for people and scripts, on the helper's bus
// name: object kPath, interface kInterface. Status() answers a JSON object
// (fields below); Pause, Resume and Quit do what the menu and the settings
// program's quit message do. The session bus is the user's own, but each
// call is still checked to come from a process of the helper's user.
//
// Status fields: "state" ("idle", "waiting", "compressing" or "paused"),
// "waitingFor" (why nothing moves, in words: "processors busy (load 93 %)",
// "disk busy (90 %)", "on battery", "paused by you", "switched off in the
// settings"...; null when work goes on), "load" ({"processors", "disk"}
// fractions, only while they hold a file back), "active" (the settings'
// switch), "currentFile" (string or null), "filesWaiting",
// "analysesRunning", "folders" (list of {"path", "watched", "view",
// "progress" and "scanProgress" (0-100: how far the folder's scan got),
// "savings" (bytes its compressed files save now), "filesCompressed",
// "filesWaiting", "filesSkipped" and "skipped" ({reason: count}; both null
// until a complete walk of the folder), "lastError" ({"file", "message",
// "time"} or null)}), "expanding" (list of {"path",
// "filesDone", "filesTotal"}: folders no longer watched whose files are
// being brought back; the total is 0 until the folder has been walked),
// "totalSavings" (bytes), "log" (the log file's path,
// "journal" or "standard error"), "lastError" ({"message", "time"} of the
// last failure logged, or null), "version", "pid". Times are seconds since
// 1970. New fields are added, none renamed, so that scripts keep working.
class CRHelperStatusService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.brisvalenton.CramblerHelper.Status")

public:
    static constexpr const char* kPath = "/com/brisvalenton/CramblerHelper";
    static constexpr const char* kInterface = "com.brisvalenton.CramblerHelper.Status";

    explicit CRHelperStatusService(CRAppDelegate& delegate, QObject* parent = nullptr);
    QJsonObject statusObject() const;

public slots:
    Q_SCRIPTABLE QString Status();
    Q_SCRIPTABLE void Pause();
    Q_SCRIPTABLE void Resume();
    Q_SCRIPTABLE void Quit();

private:
    bool callerIsOwnUser();
    CRAppDelegate& delegate_;
};
