/*
 * Builds one Notify call for the session bus and sends it without keeping the reply. The caller
 * therefore never learns whether the notice was shown.
 */
#include "DesktopNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>

void DesktopNotifier::notify(const QString& title, const QString& text, const QString& noticeName)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       QStringLiteral("org.freedesktop.Notifications"),
                                                       QStringLiteral("Notify"));
    QVariantMap hints;
    if (!noticeName.isEmpty()) {
        hints.insert(QStringLiteral("x-crambler-notice"), noticeName);
    }
    // Order and types must match the Notify signature, hence the casts: application name, 0 to
    // replace no earlier notice, no icon, title, text, no actions, hints, and -1 to leave the
    // expiry to the server.
    call << QString::fromLatin1(kApplicationName) << uint(0) << QString() << title << text << QStringList()
         << hints << int(-1);
    // Asynchronous: an absent service answers with an error nobody waits for.
    bus.asyncCall(call);
}
