#pragma once

#include <QString>
#include <QVariantMap>

// Stands in for the desktop-notification service: one notice through
// org.freedesktop.Notifications on the session bus. Without a bus or a
// service there is no notice and no error; the call never blocks the caller.
class DesktopNotifier {
public:
    static constexpr const char* kApplicationName = "Crambler";

    // noticeName travels as the hint "x-crambler-notice" so that a notice
    // can be told apart from the others.
    static void notify(const QString& title, const QString& text, const QString& noticeName = QString());
};
