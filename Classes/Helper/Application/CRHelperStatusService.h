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
// "active" (the settings' switch), "currentFile" (string or null),
// "filesWaiting", "analysesRunning", "folders" (list of {"path", "watched",
// "progress" (0-100), "savings" (bytes)}), "expanding" (list of {"path",
// "filesDone", "filesTotal"}: folders no longer watched whose files are
// being brought back; the total is 0 until the folder has been walked),
// "totalSavings" (bytes), "version", "pid".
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
