#pragma once

#include <QObject>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CRClock.h"

class CRHistoryContext;
class CRHistoryEntry;

// The keeper of the history database: one entry per folder ever watched,
// with its alias, whether it is watched, its last sweep, its progress and the
// bytes saved in it. Turns the settings program's folder changes into
// entries and a new watch list, books savings and progress, keeps the total
// of all savings observable, and saves 0.2 s after the last change.
//
// Every database operation runs on the main thread. The savings, progress
// and sweep operations may be called from any thread: they run on the main
// thread while the caller waits.
class CRHistoryProcessor : public QObject {
    Q_OBJECT
    Q_PROPERTY(quint64 totalSavings READ totalSavings NOTIFY totalSavingsChanged)
public:
    static constexpr double kSaveDelay = 0.2;
    static constexpr uint64_t kSavingsNoticeStep = 1000000000;

    // Made on first use; making it reads the total.
    static CRHistoryProcessor& sharedHistoryProcessor();

    // The settings program's "com.brisvalenton.cramble.folders" message.
    void foldersChanged(const QVariantMap& userInfo);
    bool shouldAllowFolder(const std::string& path);

    // The enabled folders, their aliases resolved now; nothing without one.
    std::optional<std::vector<std::string>> folders();
    std::vector<std::vector<uint8_t>> folderAliases();
    std::vector<std::shared_ptr<CRHistoryEntry>> allFolderEntries();
    void resolveAliases();
    void watchedFolderAtPath(const std::string& oldPath, const std::string& wasRenamedTo);

    std::shared_ptr<CRHistoryEntry> enabledFolderHistoryForFolderPath(const std::string& folder);
    // The enabled folder that holds the path (at a component boundary), or
    // empty. Works on the folder list as of the last change of the enabled
    // folders, so booking a file's saving resolves no alias.
    std::string enabledFolderPathForPath(const std::string& path);

    // What the file saves now, compressed (again): it replaces what the
    // file saved before, so the folder's savings are what its files save.
    void addSavings(uint64_t bytes, const std::string& forPath);
    void addSavingsForFolder(uint64_t bytes, const std::string& folder);
    void refreshTotalSavings();
    uint64_t totalSavings() const { return totalSavings_; }

    void setProgressForFolder(uint32_t percent, const std::string& folder);
    void setProgressForPath(uint32_t percent, const std::string& path);
    void resetProgressForFolder(const std::string& folder);
    uint32_t progressForFolder(const std::string& folder);
    void justSweptFolder(const std::string& folder);
    // Seconds since 1970, or nothing.
    std::optional<double> folderSweepDate(const std::string& folder);

    // The files of a folder that are compressed and what they save, as
    // booked (main thread).
    struct CompressedFiles {
        uint64_t count = 0;
        uint64_t saved = 0;
    };
    CompressedFiles compressedFilesIn(const std::string& folder);

    // Asks for a save kSaveDelay from now, replacing one still pending.
    void notifyHistoryChanged();
    void saveContext();

    // The enabled folders are read again at the next saving booked (another
    // database was opened).
    void forgetEnabledFolders() { cachedFolders_.reset(); }

    // Where the gigabyte notices go (the desktop by default).
    using SavingsNotice = std::function<void(uint64_t increase, uint64_t total)>;
    void setSavingsNoticeForTesting(SavingsNotice notice);

signals:
    void totalSavingsChanged();

private:
    CRHistoryProcessor();
    static CRHistoryContext* context();
    std::vector<std::shared_ptr<CRHistoryEntry>> fetch(const char* templateName, const std::string& path = {});
    void addSavingsForPath_main(uint64_t bytes, const std::string& path);
    void addSavingsForFolder_main(uint64_t bytes, const std::string& folder);
    // The folder's savings lose removed and gain added bytes; the total and
    // the gigabyte notice follow.
    void changeSavingsForFolder_main(uint64_t removed, uint64_t added, const std::string& folder);
    // After a sweep: files booked as compressed that are not any more save nothing.
    void forgetSavingsOfFilesGone_main(const std::string& folder);
    void setProgressForFolder_main(uint32_t percent, const std::string& folder);
    void enabledFoldersChanged();

    uint64_t totalSavings_ = 0;
    CRClock::TimerId pendingSave_ = 0;
    // The enabled folders as resolved at their last change; nothing until
    // first asked for.
    std::optional<std::vector<std::string>> cachedFolders_;
    SavingsNotice savingsNotice_;
};
