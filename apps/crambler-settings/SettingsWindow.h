#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>

class DistributedNotificationCenter;
class QCheckBox;
class QLabel;
class QListWidget;
class QTreeWidget;

// The settings window: the helper on or off, the watched folders with their
// progress and savings from the history, the user's exclusions and the
// update switch. It speaks to the helper only through the shared settings
// file, the exclusion lists and the messages `crambler` sends, and redraws
// the folders when the helper says the history changed.
class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    explicit SettingsWindow(DistributedNotificationCenter& center, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    // Tell the helper to watch the folder, or to stop; false (and nothing
    // sent) when it is no folder, or one the helper cannot work in (the
    // reason is shown). A removed folder's files are expanded.
    bool addFolder(const QString& path);
    bool removeFolder(const QString& path);
    // Add or remove an exclusion and tell the helper; false when nothing changed.
    bool addExcludedPath(const QString& path);
    bool addExcludedExtension(const QString& extension);
    bool removeExclusion(bool extension, const QString& entry);

    // Reads the settings, the exclusion lists and the history again.
    void refresh();

    // The bus on which a running helper is asked for its figures (the
    // session bus unless told otherwise); asks at once.
    void askHelperOver(const QDBusConnection& bus);

    // What the lists show: one line per folder,
    // "path | files compressed | savings | scanned".
    QStringList folderRows() const;
    QString totalSavingsText() const;

private:
    void buildInterface();
    bool isWatched(const std::string& folder) const;
    void chooseFolderToAdd();
    void chooseExclusionToAdd(bool extension);
    void removeSelectedFolder();
    void removeSelectedExclusion(bool extension);
    void setHelperActive(bool active);
    void setAutomaticUpdates(bool automatic);
    void checkNow();
    void refreshFolders();
    // Asks a running helper what waits and what is skipped in each folder;
    // the rows show it when the answer comes (a helper that is not running
    // is not started for it).
    void askHelperForFolderFigures();
    void showFolderFigures(const QString& statusJson);
    void refreshExclusions();
    void post(const char* name, const QVariantMap& userInfo = {});

    DistributedNotificationCenter& center_;
    QDBusConnection helperBus_ = QDBusConnection::sessionBus();
    uint64_t observation_ = 0;
    QCheckBox* activeBox_ = nullptr;
    QCheckBox* updatesBox_ = nullptr;
    QTreeWidget* folders_ = nullptr;
    QLabel* totalLabel_ = nullptr;
    QLabel* problemLabel_ = nullptr;
    QListWidget* excludedPaths_ = nullptr;
    QListWidget* excludedExtensions_ = nullptr;
};
