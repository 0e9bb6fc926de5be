/*
 * Sends an alert to the first taker of three: the observer if one is set, a modal dialog if
 * canShowDialog() agrees, otherwise the log and perhaps a desktop notice. Both entry points test
 * in that order, so with an observer set neither the display nor the application object is looked
 * at. The observer is the only state shared between calls, and a mutex guards it.
 */
#include "AlertPanel.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QThread>
#include <QtGlobal>

#include <cstdlib>
#include <mutex>

#include "DesktopNotifier.h"

namespace {

std::mutex g_observerMutex;
AlertPanel::Observer g_observer;

bool observed(const QString& title, const QString& text)
{
    AlertPanel::Observer observer;
    {
        // The lock covers only the copy. The observer runs after it is released, so it may raise
        // another alert or replace itself without deadlocking on this non-recursive mutex.
        std::lock_guard lock(g_observerMutex);
        observer = g_observer;
    }
    if (!observer) {
        return false;
    }
    observer(title, text);
    return true;
}

bool environmentHas(const char* name)
{
    const char* value = std::getenv(name);
    // Set but empty counts as unset: DISPLAY="" answers false.
    return value && *value;
}

void showWithoutDisplay(const QString& title, const QString& text)
{
    qWarning("%s: %s", qUtf8Printable(title), qUtf8Printable(text));
    // A notice needs the event loop's bus connection; a plain command-line
    // process has neither and keeps to the log.
    if (QCoreApplication::instance()) {
        DesktopNotifier::notify(title, text);
    }
}

}  // namespace

bool AlertPanel::canShowDialog()
{
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    // The cast also gives null for a plain QCoreApplication, which cannot carry widgets. An alert
    // from a worker thread fails the second test and goes to the log.
    if (!application || QThread::currentThread() != application->thread()) {
        return false;
    }
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) {
        return false;
    }
    return environmentHas("DISPLAY") || environmentHas("WAYLAND_DISPLAY");
}

void AlertPanel::runAlert(const QString& title, const QString& text, const QString& button)
{
    if (observed(title, text)) {
        return;
    }
    if (!canShowDialog()) {
        showWithoutDisplay(title, text);
        return;
    }
    QMessageBox box(QMessageBox::Warning, title, text);
    box.addButton(button, QMessageBox::AcceptRole);
    // Runs a nested event loop until the user closes the box, so other events are handled before
    // this returns.
    box.exec();
}

void AlertPanel::presentError(const QString& description, const QString& failureReason)
{
    if (observed(description, failureReason)) {
        return;
    }
    if (!canShowDialog()) {
        showWithoutDisplay(description, failureReason);
        return;
    }
    QMessageBox box(QMessageBox::Critical, description, description);
    box.setInformativeText(failureReason);
    box.addButton(QMessageBox::Ok);
    box.exec();
}

void AlertPanel::setObserverForTesting(Observer observer)
{
    std::lock_guard lock(g_observerMutex);
    g_observer = std::move(observer);
}
