#pragma once

#include <QString>

#include <functional>

// Stands in for the platform's alert panel and its standard error alert.
// Where a display is present (a QApplication on a real platform, with
// DISPLAY or WAYLAND_DISPLAY set, on its own thread) the alert is a modal
// dialog. Anywhere else the text goes to the log and to a desktop notice,
// and nobody is waited for: a headless process must never block on an alert.
class AlertPanel {
public:
    // A modal alert with one button.
    static void runAlert(const QString& title, const QString& text, const QString& button = QStringLiteral("OK"));

    // The standard error alert: the error's description, then its reason.
    static void presentError(const QString& description, const QString& failureReason = QString());

    static bool canShowDialog();

    // Tests observe alerts here. While an observer is set it receives every
    // alert instead of the dialog, the log and the notice.
    using Observer = std::function<void(const QString& title, const QString& text)>;
    static void setObserverForTesting(Observer observer);
};
