/*
 * Shows the shared settings, the exclusion lists and the history, and turns the user's changes
 * into file writes and notifications. Reading runs through refresh(), which redraws the folders
 * from the history and then asks the helper over D-Bus for live figures that are added to the rows
 * later. Changes run the other way: a slot checks the input, stores what must last, then posts a
 * message through the notification center. Folder rows are not redrawn by the slots; they follow
 * when the savings message arrives, while the exclusion lists are reread at once.
 */
#include "SettingsWindow.h"

#include <sys/stat.h>

#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <optional>

#include "CRDefaultsController.h"
#include "CRExclusionsProcessor.h"
#include "CRHelperStatusService.h"
#include "CRFolderCheck.h"
#include "CRHelperUtil.h"
#include "CRHistoryContext.h"
#include "CRHistoryFetchRequest.h"
#include "CRMessageNames.h"
#include "CRPendingExpansions.h"
#include "CRUtil.h"
#include "DistributedNotificationCenter.h"
#include "PropertyList.h"
#include "SizeText.h"
#include "StringAdditions.h"

namespace {

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

// In the units of `crambler`: KiB, MiB, GiB.
QString sizeText(uint64_t bytes)
{
    return text(SizeText::human(bytes));
}

// The flag used throughout for the two exclusion lists: true is the file extensions, false the
// folders.
std::string listFile(bool extension)
{
    return extension ? CRUtil::pathToExclusionExtensionsFile() : CRUtil::pathToExclusionPathsFile();
}

// A list as stored; nothing when the file exists but is damaged, which is
// then left alone.
std::optional<std::vector<std::string>> readList(bool extension)
{
    CRError error;
    const auto file = PropertyList::readFile(listFile(extension), &error);
    if (!file) {
        // A missing or empty file counts as an empty list, so the first entry a user adds can
        // create it. Any other error gives no list at all, and the methods that add or remove
        // entries then stop before writing.
        if (error.code == PropertyList::kErrorNotFound || error.code == PropertyList::kErrorEmpty) {
            return std::vector<std::string>{};
        }
        return std::nullopt;
    }
    return file->strings();
}

// How entries are compared: the form the helper uses.
std::optional<std::string> keyOf(bool extension, const std::string& entry)
{
    // Entries are matched by key, not by spelling, so two forms of one extension or path count as
    // the same entry. No key means the entry is unusable, as a relative path is.
    if (extension) {
        return CRExclusionsProcessor::normalizedExtension(entry);
    }
    if (entry.empty() || entry.front() != '/') {
        return std::nullopt;
    }
    const std::string canonical = stringByCanonicalizingPath(entry);
    // Where canonicalizing yields nothing, the path as given serves as its own key, so such an
    // entry can still be matched and removed.
    return canonical.empty() ? entry : canonical;
}

}  // namespace

// The widgets must exist before refresh() fills them. The observer is registered before that first
// read, so a save by the helper in between still leads to a redraw.
SettingsWindow::SettingsWindow(DistributedNotificationCenter& center, QWidget* parent)
    : QWidget(parent), center_(center)
{
    setWindowTitle(tr("Crambler"));
    buildInterface();
    // The helper saves its history and says so; progress and savings follow.
    observation_ = center_.addObserver(CRMessageNames::kSavingsChanged, [this](const QString&, const QVariantMap&) {
        refreshFolders();
    });
    refresh();
}

// The observer's callback holds a plain pointer to this window, so it has to be taken off before
// the window is gone. The center is held by reference and must outlive the window.
SettingsWindow::~SettingsWindow()
{
    center_.removeObserver(observation_);
}

// Runs once, from the constructor, and sets the widget pointers that the other methods use without
// checking them for null. It only lays out and connects; the values come from refresh().
void SettingsWindow::buildInterface()
{
    // Colours and fonts are the desktop's own, so a dark theme stays readable.
    auto* layout = new QVBoxLayout(this);

    activeBox_ = new QCheckBox(tr("&Compress files in the watched folders"), this);
    connect(activeBox_, &QCheckBox::toggled, this, &SettingsWindow::setHelperActive);
    layout->addWidget(activeBox_);

    auto* foldersBox = new QGroupBox(tr("Watched folders"), this);
    auto* foldersLayout = new QVBoxLayout(foldersBox);
    folders_ = new QTreeWidget(foldersBox);
    folders_->setColumnCount(5);
    // What users ask: how much is compressed and what it saves; how far the
    // scan of the folder got is a figure of its own.
    folders_->setHeaderLabels({tr("Folder"), tr("Compressed"), tr("Savings"), tr("Scanned"), tr("Share of savings")});
    folders_->setRootIsDecorated(false);
    // The path column takes the spare width, as paths are the longest texts.
    folders_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    foldersLayout->addWidget(folders_);
    auto* folderButtons = new QHBoxLayout;
    auto* addFolderButton = new QPushButton(tr("&Add Folder…"), foldersBox);
    auto* removeFolderButton = new QPushButton(tr("&Remove Folder"), foldersBox);
    connect(addFolderButton, &QPushButton::clicked, this, &SettingsWindow::chooseFolderToAdd);
    connect(removeFolderButton, &QPushButton::clicked, this, &SettingsWindow::removeSelectedFolder);
    // WidgetShortcut limits the key to the moment this list has the focus. The exclusion lists
    // below bind Delete in the same way, so the three do not compete for it.
    new QShortcut(QKeySequence::Delete, folders_, [this] { removeSelectedFolder(); }, Qt::WidgetShortcut);
    totalLabel_ = new QLabel(foldersBox);
    folderButtons->addWidget(addFolderButton);
    folderButtons->addWidget(removeFolderButton);
    folderButtons->addStretch();
    folderButtons->addWidget(totalLabel_);
    foldersLayout->addLayout(folderButtons);
    layout->addWidget(foldersBox, 2);

    auto* exclusionsBox = new QGroupBox(tr("Never compress"), this);
    auto* exclusionsLayout = new QHBoxLayout(exclusionsBox);
    // Builds the two columns in one pass, folders first. The lambdas capture the flag by value
    // because they run long after the loop variable is gone.
    for (bool extension : {false, true}) {
        auto* column = new QVBoxLayout;
        auto* list = new QListWidget(exclusionsBox);
        auto* label = new QLabel(extension ? tr("File &extensions") : tr("&Folders"), exclusionsBox);
        // The buddy makes the label's mnemonic move the focus to the list, which has no caption of
        // its own.
        label->setBuddy(list);
        auto* buttons = new QHBoxLayout;
        auto* add = new QPushButton(extension ? tr("Add E&xtension…") : tr("Add Excluded F&older…"), exclusionsBox);
        auto* remove = new QPushButton(tr("Remove"), exclusionsBox);
        connect(add, &QPushButton::clicked, this, [this, extension] { chooseExclusionToAdd(extension); });
        connect(remove, &QPushButton::clicked, this, [this, extension] { removeSelectedExclusion(extension); });
        new QShortcut(QKeySequence::Delete, list, [this, extension] { removeSelectedExclusion(extension); },
                      Qt::WidgetShortcut);
        buttons->addWidget(add);
        buttons->addWidget(remove);
        column->addWidget(label);
        column->addWidget(list);
        column->addLayout(buttons);
        exclusionsLayout->addLayout(column);
        (extension ? excludedExtensions_ : excludedPaths_) = list;
    }
    layout->addWidget(exclusionsBox, 1);

    auto* updates = new QHBoxLayout;
    updatesBox_ = new QCheckBox(tr("Check for &updates automatically"), this);
    connect(updatesBox_, &QCheckBox::toggled, this, &SettingsWindow::setAutomaticUpdates);
    auto* checkNowButton = new QPushButton(tr("Check &Now"), this);
    connect(checkNowButton, &QPushButton::clicked, this, &SettingsWindow::checkNow);
    updates->addWidget(updatesBox_);
    updates->addStretch();
    updates->addWidget(checkNowButton);
    layout->addLayout(updates);

    problemLabel_ = new QLabel(this);
    problemLabel_->setWordWrap(true);
    problemLabel_->hide();
    layout->addWidget(problemLabel_);
    resize(720, 560);
}

// Flushes after each post, so callers need no step of their own to send a message on its way.
void SettingsWindow::post(const char* name, const QVariantMap& userInfo)
{
    center_.postNotification(QString::fromLatin1(name), userInfo);
    center_.flush();
}

void SettingsWindow::refresh()
{
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    // The settings file is shared with other programs, so it is read again before the boxes are
    // set from it.
    settings.reload();
    // setChecked() emits toggled() when the state changes, and that signal is connected to the
    // slots that write the settings. Without the blockers, merely showing a changed setting would
    // store it again and send messages about it.
    const QSignalBlocker quietActive(activeBox_);
    const QSignalBlocker quietUpdates(updatesBox_);
    activeBox_->setChecked(settings.helperActive());
    updatesBox_->setChecked(settings.checkForUpdates());
    refreshFolders();
    refreshExclusions();
}

void SettingsWindow::refreshFolders()
{
    // Rebuilds all rows from scratch, which also drops the waiting and skipped figures; that is
    // why the helper is asked again at the end. Runs on refresh() and on each savings message, and
    // the current selection is lost with the old items.
    folders_->clear();
    // This window only reads the history, so the store is requested read-only before it is
    // obtained.
    CRHelperUtil::setReadOnly(true);
    CRHistoryStore* store = CRHelperUtil::persistentStoreCoordinator();
    std::vector<std::shared_ptr<CRHistoryEntry>> entries;
    std::map<std::string, size_t> compressedFiles;
    if (store) {
        // A context of its own each time, so the helper's latest save is read.
        CRHistoryContext context(*store);
        CRError error;
        entries = context.executeFetchRequest(CRHistoryFetchRequest(), &error);
        for (const auto& entry : entries) {
            // Counted here because the query needs the context, which ends with this block. The
            // later loops use only the entries and this map.
            compressedFiles[entry->folder()] = context.fileSavingsIn(entry->folder()).size();
        }
    }
    // A folder whose files are being expanded is shown as such, not as watched.
    const std::vector<std::string> expanding = CRPendingExpansions::folders();
    auto isExpanding = [&expanding](const std::string& folder) {
        return std::find(expanding.begin(), expanding.end(), folder) != expanding.end();
    };
    // Filtered before the sums below, so disabled and expanding folders count neither in the total
    // nor in the scale of the bars.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const auto& entry) { return !entry->enabled() || isExpanding(entry->folder()); }),
                  entries.end());
    uint64_t total = 0;
    uint64_t largest = 0;
    for (const auto& entry : entries) {
        total += entry->savings();
        largest = std::max(largest, entry->savings());
    }
    for (const auto& entry : entries) {
        const size_t compressed = compressedFiles[entry->folder()];
        // Fills the first four columns; the fifth holds the bar set below. A status of 64 shows as
        // "64%", and a single compressed file gets its own wording.
        auto* item = new QTreeWidgetItem(
            folders_, {text(entry->folder()), compressed == 1 ? tr("1 file") : tr("%1 files").arg(compressed),
                       sizeText(entry->savings()), QString("%1%").arg(entry->status())});
        for (int column : {1, 2, 3}) {
            item->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
        }
        auto* bar = new QProgressBar(folders_);
        bar->setRange(0, 1000);
        // The bar is relative to the folder that saves most, in thousandths. With savings of
        // 2400000000 and 880000000 bytes the first bar stands at 1000 and the second at 880000000
        // * 1000 / 2400000000 = 366. When no folder has saved anything, largest is 0 and the test
        // avoids dividing by it.
        bar->setValue(largest ? int(entry->savings() * 1000 / largest) : 0);
        bar->setTextVisible(false);
        bar->setAccessibleName(tr("Savings of %1").arg(text(entry->folder())));
        folders_->setItemWidget(item, 4, bar);
    }
    // Expanding folders follow the watched ones, with no savings figure and no bar.
    for (const std::string& folder : expanding) {
        auto* item = new QTreeWidgetItem(folders_, {text(folder), tr("expanding"), QString()});
        item->setToolTip(0, tr("No longer watched: its files are being brought back to plain files"));
    }
    totalLabel_->setText(tr("Total savings: %1").arg(sizeText(total)));
    askHelperForFolderFigures();
    if (!store) {
        problemLabel_->setText(tr("The history cannot be read: %1").arg(text(CRHelperUtil::lastStoreError().description)));
    }
    // With a readable store this hides the label, which also clears a reason that addFolder() left
    // there.
    problemLabel_->setVisible(!store);
}

// Returns at once; the answer is handled later from the event loop, so a slow helper does not
// freeze the window. On an error or after five seconds without an answer the rows stay as the
// history filled them.
void SettingsWindow::askHelperForFolderFigures()
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("com.brisvalenton.CramblerHelper"), QString::fromLatin1(CRHelperStatusService::kPath),
        QString::fromLatin1(CRHelperStatusService::kInterface), QStringLiteral("Status"));
    call.setAutoStartService(false);
    // Owned by the window: if the window goes first, the watcher goes with it and the callback
    // does not run. Otherwise the callback disposes of the watcher, since a new one is made for
    // every question.
    auto* watcher = new QDBusPendingCallWatcher(helperBus_.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        const QDBusPendingReply<QString> reply = *finished;
        if (reply.isValid()) {
            showFolderFigures(reply.value());
        }
        finished->deleteLater();
    });
}

// Replaces the bus for this question and for those that later redraws ask.
void SettingsWindow::askHelperOver(const QDBusConnection& bus)
{
    helperBus_ = bus;
    askHelperForFolderFigures();
}

void SettingsWindow::showFolderFigures(const QString& statusJson)
{
    // Text that is not valid JSON, or has no "folders" array, gives an empty array here, so the
    // rows stay unchanged.
    const QJsonArray folders = QJsonDocument::fromJson(statusJson.toUtf8()).object().value("folders").toArray();
    for (const auto& value : folders) {
        const QJsonObject folder = value.toObject();
        const QString path = folder.value("path").toString();
        // Rows are found by path rather than by position, because the list may have been redrawn
        // between question and answer. A folder in the answer without a row is passed over.
        for (int row = 0; row < folders_->topLevelItemCount(); ++row) {
            QTreeWidgetItem* item = folders_->topLevelItem(row);
            if (item->text(0) != path) {
                continue;
            }
            // Keeps only the part before the first comma, so a second answer replaces the earlier
            // figures instead of adding to them: "12 files, 3 waiting" is cut to "12 files" before
            // the new count is appended.
            QString figures = item->text(1).section(QLatin1Char(','), 0, 0);
            const qint64 waiting = folder.value("filesWaiting").toInteger();
            if (waiting > 0) {
                figures += tr(", %1 waiting").arg(waiting);
            }
            // A missing count is not a number in Qt's JSON and is passed over, as is a count of
            // zero; then neither the text nor the tooltip mentions skipped files.
            if (folder.value("filesSkipped").isDouble() && folder.value("filesSkipped").toInteger() > 0) {
                figures += tr(", %1 skipped").arg(folder.value("filesSkipped").toInteger());
                QStringList reasons;
                const QJsonObject skipped = folder.value("skipped").toObject();
                // Each key is a reason and each value its count, so an entry with key "too small"
                // and value 4 would read "4 too small".
                for (auto reason = skipped.begin(); reason != skipped.end(); ++reason) {
                    reasons << QStringLiteral("%1 %2").arg(reason.value().toInteger()).arg(reason.key());
                }
                item->setToolTip(1, tr("Skipped: %1").arg(reasons.join(QStringLiteral(", "))));
            }
            if (folder.value("lastError").isObject()) {
                item->setToolTip(0, tr("Last error: %1").arg(folder.value("lastError").toObject().value("message").toString()));
            }
            item->setText(1, figures);
        }
    }
}

void SettingsWindow::refreshExclusions()
{
    for (bool extension : {false, true}) {
        QListWidget* list = extension ? excludedExtensions_ : excludedPaths_;
        list->clear();
        // No value means a damaged file; a valid but empty list simply shows no entries.
        if (const auto entries = readList(extension)) {
            for (const auto& entry : *entries) {
                list->addItem(text(entry));
            }
        } else {
            list->addItem(tr("(the list %1 is damaged)").arg(text(listFile(extension))));
            list->setEnabled(false);
        }
    }
}

QStringList SettingsWindow::folderRows() const
{
    QStringList rows;
    for (int row = 0; row < folders_->topLevelItemCount(); ++row) {
        const QTreeWidgetItem* item = folders_->topLevelItem(row);
        // Takes the texts as displayed, so figures added by the helper's answer are part of the
        // second field. The bar has no text and is left out.
        rows << item->text(0) + " | " + item->text(1) + " | " + item->text(2) + " | " + item->text(3);
    }
    return rows;
}

QString SettingsWindow::totalSavingsText() const
{
    return totalLabel_->text();
}

bool SettingsWindow::addFolder(const QString& path)
{
    struct stat status {};
    const std::string raw = path.toStdString();
    // stat() follows symbolic links, so a link to a folder is accepted here and becomes its
    // target's path in the next step.
    if (raw.empty() || ::stat(raw.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return false;
    }
    const std::string canonical = stringByCanonicalizingPath(raw);
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    // The check below depends on whether this folder is set to have no view, so the settings are
    // read afresh first.
    settings.reload();
    if (const std::string reason = CRFolderCheck::reasonAgainst(canonical, !settings.folderHasNoView(canonical));
        !reason.empty()) {
        problemLabel_->setText(tr("%1 cannot be watched: %2").arg(text(canonical), text(reason)));
        problemLabel_->setVisible(true);
        return false;
    }
    // Taken off the pending list before the message goes out; a folder still on it would be drawn
    // as expanding instead of watched.
    CRPendingExpansions::remove(canonical);
    const QStringList folders{text(canonical)};
    // The message carries both lists, and the one not needed is sent empty. The new row appears
    // only once the history holds the folder and a redraw follows.
    post(CRMessageNames::kFolders, {{CRMessageNames::kFoldersToAddKey, folders},
                                    {CRMessageNames::kFoldersToRemoveKey, QStringList()}});
    return true;
}

// Compares paths exactly, so the caller must pass the path in the form the history holds. A
// disabled entry counts as not watched, and so does every folder when the store cannot be opened.
bool SettingsWindow::isWatched(const std::string& folder) const
{
    CRHelperUtil::setReadOnly(true);
    CRHistoryStore* store = CRHelperUtil::persistentStoreCoordinator();
    if (!store) {
        return false;
    }
    CRHistoryContext context(*store);
    for (const auto& entry : context.executeFetchRequest(CRHistoryFetchRequest())) {
        if (entry->enabled() && entry->folder() == folder) {
            return true;
        }
    }
    return false;
}

// Noting the expansion comes before the message, so the wish is already recorded when a helper
// reacts. A folder that is not watched is not put on the pending list, but the message is sent all
// the same, and true means no more than that.
bool SettingsWindow::removeFolder(const QString& path)
{
    if (path.isEmpty()) {
        return false;
    }
    // A folder that is gone can still be let go of: its path as the history holds it.
    const std::string canonical = stringByCanonicalizingPath(path.toStdString());
    const QStringList folders{canonical.empty() ? path : text(canonical)};
    // Its files come back even if no helper hears of it now.
    if (isWatched(folders.front().toStdString())) {
        CRPendingExpansions::add(folders.front().toStdString());
    }
    post(CRMessageNames::kFolders, {{CRMessageNames::kFoldersToAddKey, QStringList()},
                                    {CRMessageNames::kFoldersToRemoveKey, folders}});
    return true;
}

void SettingsWindow::chooseFolderToAdd()
{
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Watch a Folder"));
    if (!folder.isEmpty()) {
        // The result is not needed: addFolder() shows a refusal by the folder check in the problem
        // label.
        addFolder(folder);
    }
}

void SettingsWindow::removeSelectedFolder()
{
    // There is no current item in an empty list or before the user picks one. Column 0 holds the
    // full path, so it can be passed on as it is.
    if (const QTreeWidgetItem* item = folders_->currentItem()) {
        removeFolder(item->text(0));
    }
}

// Refuses a damaged list, a path that is not absolute and an entry whose key is already there. The
// key itself is stored, not the user's spelling.
bool SettingsWindow::addExcludedPath(const QString& path)
{
    auto list = readList(false);
    const auto key = keyOf(false, path.toStdString());
    if (!list || !key) {
        return false;
    }
    for (const auto& entry : *list) {
        // A stored entry without a key compares unequal here, since the new key is known to hold a
        // value.
        if (keyOf(false, entry) == key) {
            return false;
        }
    }
    list->push_back(*key);
    if (!PropertyList::stringList(*list).writeFile(listFile(false))) {
        return false;
    }
    // Sent only after the file is written, so a helper that reads the list on this message finds
    // the new entry.
    post(CRMessageNames::kExcludedPaths);
    refreshExclusions();
    return true;
}

// Follows the same steps as addExcludedPath(), with the helper's own normalization deciding what
// is a valid extension and what is a duplicate.
bool SettingsWindow::addExcludedExtension(const QString& extension)
{
    auto list = readList(true);
    const auto key = keyOf(true, extension.toStdString());
    if (!list || !key) {
        return false;
    }
    for (const auto& entry : *list) {
        if (keyOf(true, entry) == key) {
            return false;
        }
    }
    list->push_back(*key);
    if (!PropertyList::stringList(*list).writeFile(listFile(true))) {
        return false;
    }
    post(CRMessageNames::kExcludedExtensions);
    refreshExclusions();
    return true;
}

bool SettingsWindow::removeExclusion(bool extension, const QString& entry)
{
    auto list = readList(extension);
    const auto key = keyOf(extension, entry.toStdString());
    if (!list || !key) {
        return false;
    }
    // Drops every stored entry with this key, so differently spelled duplicates go together. If
    // none matches, the file is not rewritten and no message is sent.
    const auto kept = std::remove_if(list->begin(), list->end(),
                                     [&](const std::string& stored) { return keyOf(extension, stored) == key; });
    if (kept == list->end()) {
        return false;
    }
    list->erase(kept, list->end());
    if (!PropertyList::stringList(*list).writeFile(listFile(extension))) {
        return false;
    }
    post(extension ? CRMessageNames::kExcludedExtensions : CRMessageNames::kExcludedPaths);
    refreshExclusions();
    return true;
}

void SettingsWindow::chooseExclusionToAdd(bool extension)
{
    if (extension) {
        bool accepted = false;
        const QString entry = QInputDialog::getText(this, tr("Never Compress"), tr("File extension:"),
                                                    QLineEdit::Normal, QString(), &accepted);
        // The flag tells a cancelled dialog from a confirmed one, which the returned text alone
        // cannot do.
        if (accepted) {
            addExcludedExtension(entry);
        }
    } else {
        const QString folder = QFileDialog::getExistingDirectory(this, tr("Never Compress a Folder"));
        if (!folder.isEmpty()) {
            addExcludedPath(folder);
        }
    }
}

void SettingsWindow::removeSelectedExclusion(bool extension)
{
    QListWidget* list = extension ? excludedExtensions_ : excludedPaths_;
    if (const QListWidgetItem* item = list->currentItem()) {
        removeExclusion(extension, item->text());
    }
}

// Runs when the user toggles the box; refresh() blocks the signal while it sets it. The helper is
// told only if the settings could be reread and the change was stored.
void SettingsWindow::setHelperActive(bool active)
{
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    if (settings.reload() && settings.setHelperActive(active)) {
        post(CRMessageNames::kActive);
    }
}

void SettingsWindow::setAutomaticUpdates(bool automatic)
{
    // Writes the file and tells the helper itself.
    CRDefaultsController& settings = CRDefaultsController::sharedDefaultsController();
    if (settings.reload()) {
        settings.setCheckForUpdates(automatic);
        // The setter sends its own message, so post() is not used and the flush it would have done
        // is made here.
        center_.flush();
    }
}

// Only sends the request; the window does not wait for a result or show one.
void SettingsWindow::checkNow()
{
    post(CRMessageNames::kHelperShouldCheckForUpdates);
}
