/*
 * Fills a throwaway data folder with sample history and exclusions, shows the real settings window
 * and a menu built from the status item's titles, and saves both as PNG files. The order matters:
 * the data folder is redirected before anything is written, and the lists are on disk before the
 * window is constructed, because its constructor reads them. The program's exit status tells
 * whether both pictures were written.
 */
#include "Pictures.h"

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QTemporaryDir>

#include "CRHelperUtil.h"
#include "CRHistoryContext.h"
#include "CRMenuBarController.h"
#include "CRMessageNames.h"
#include "CRNotificationCenter.h"
#include "CRUtil.h"
#include "DistributedNotificationCenter.h"
#include "PropertyList.h"
#include "SettingsWindow.h"

namespace {

bool writeSampleData()
{
    CRHistoryContext* context = CRHelperUtil::managedObjectContext();
    if (!context) {
        return false;
    }
    const struct {
        const char* folder;
        uint32_t progress;
        uint64_t savings;
    } samples[] = {
        {"/home/ada/Documents", 100, 2400000000ull},
        {"/home/ada/Projects", 64, 880000000ull},
        {"/home/ada/Mail", 100, 310000000ull},
        {"/srv/shared/Scans", 12, 45000000ull},
    };
    for (const auto& sample : samples) {
        auto entry = context->insertNewEntry();
        entry->setFolder(sample.folder);
        entry->setStatus(sample.progress);
        entry->setSavings(sample.savings);
    }
    return context->save();
}

bool save(QWidget& widget, const QString& path)
{
    // grab() paints the widget into a pixmap, so the picture does not depend on what covers it on
    // a screen.
    const bool saved = widget.grab().save(path, "PNG");
    std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "wrote" : "cannot write", qPrintable(path));
    return saved;
}

}  // namespace

int renderPictures(const QString& folder)
{
    // Declared first and so destroyed last: the folder is deleted only after the window and the
    // status item are gone.
    QTemporaryDir data;
    if (!data.isValid() || !QDir().mkpath(folder)) {
        std::fprintf(stderr, "crambler-settings: no folder for the pictures\n");
        return 1;
    }
    ::setenv("XDG_DATA_HOME", qPrintable(data.path()), 1);
    CRUtil::resetApplicationSupportFolderForTesting();
    CRHelperUtil::resetForTesting();
    writeSampleData();
    CRHelperUtil::resetForTesting();
    PropertyList::stringList({"/home/ada/Projects/build"}).writeFile(CRUtil::pathToExclusionPathsFile());
    PropertyList::stringList({".iso", ".mkv"}).writeFile(CRUtil::pathToExclusionExtensionsFile());

    DistributedNotificationCenter center{QDBusConnection(QString())};
    SettingsWindow window(center);
    window.show();
    QApplication::processEvents();

    CRNotificationCenter statusNotifications;
    CRMenuBarController::Links links;
    links.statusNotifications = &statusNotifications;
    // The sum of the four sample savings: 2400 + 880 + 310 + 45 million bytes.
    links.totalSavings = [] { return uint64_t(3635000000ull); };
    links.openPreferencePane = [] {};
    CRMenuBarController statusItem(links);
    // Posted once the status item exists and before its titles are read, so the menu can show a
    // compression under way.
    statusNotifications.postNotification(CRMessageNames::kCompressionStarted);
    QMenu menu;
    const QStringList titles = statusItem.menuTitles();
    for (int index = 0; index < titles.size(); ++index) {
        // An empty title stands for a separator.
        if (titles[index].isEmpty()) {
            menu.addSeparator();
        } else {
            menu.addAction(titles[index])->setEnabled(index >= 2);  // savings and status are not actions
        }
    }
    menu.adjustSize();
    menu.show();
    QApplication::processEvents();

    const bool saved = save(window, folder + "/settings-window.png") && save(menu, folder + "/status-menu.png");
    return saved ? 0 : 1;
}
