#include "DistributedNotificationCenter.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QThread>

#include <algorithm>

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter()
{
    static DistributedNotificationCenter* center = [] {
        auto* created = new DistributedNotificationCenter(QDBusConnection::sessionBus());
        // Handlers run on the main thread, wherever the centre was first asked for.
        if (QCoreApplication* application = QCoreApplication::instance();
            application && created->thread() != application->thread()) {
            created->moveToThread(application->thread());
        }
        return created;
    }();
    return *center;
}

DistributedNotificationCenter::DistributedNotificationCenter(const QDBusConnection& connection, QObject* parent)
    : QObject(parent), connection_(connection)
{
    if (!connection_.isConnected()) {
        lastError_ = QStringLiteral("no D-Bus session bus");
        if (connection_.lastError().isValid()) {
            lastError_ += QStringLiteral(" (%1)").arg(connection_.lastError().message());
        }
        return;
    }
    // Any sender on the user's own session bus.
    connection_.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                        QString::fromLatin1(kMember), this, SLOT(handleSignal(QDBusMessage)));
    // The subscription goes to the daemon without waiting; one round trip
    // makes sure messages sent by others from now on reach us.
    flush();
}

DistributedNotificationCenter::~DistributedNotificationCenter()
{
    if (connection_.isConnected()) {
        connection_.disconnect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                               QString::fromLatin1(kMember), this, SLOT(handleSignal(QDBusMessage)));
    }
}

QString DistributedNotificationCenter::lastErrorText() const { return lastError_; }

bool DistributedNotificationCenter::postNotification(const QString& name, const QVariantMap& userInfo)
{
    if (!connection_.isConnected()) {
        if (lastError_.isEmpty()) {
            lastError_ = QStringLiteral("no D-Bus session bus");
        }
        return false;
    }
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                                                     QString::fromLatin1(kMember));
    signal << name << userInfo;
    if (!connection_.send(signal)) {
        lastError_ = connection_.lastError().message();
        return false;
    }
    return true;
}

bool DistributedNotificationCenter::flush()
{
    if (!connection_.isConnected()) {
        return false;
    }
    // The daemon handles one connection's messages in order: once it answers
    // this call, everything sent before it has reached the bus.
    QDBusMessage ping = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus.Peer"),
                                                      QStringLiteral("Ping"));
    const QDBusMessage reply = connection_.call(ping, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        lastError_ = reply.errorMessage();
        return false;
    }
    return true;
}

DistributedNotificationCenter::Token DistributedNotificationCenter::addObserver(const QString& name,
                                                                                Observer observer)
{
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->observer = std::move(observer);
    std::lock_guard lock(mutex_);
    entry->token = nextToken_++;
    entries_.push_back(entry);
    return entry->token;
}

void DistributedNotificationCenter::removeObserver(Token token)
{
    std::lock_guard lock(mutex_);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [token](const auto& entry) {
                                      if (entry->token != token) {
                                          return false;
                                      }
                                      entry->removed = true;  // also skipped by a dispatch under way
                                      return true;
                                  }),
                   entries_.end());
}

void DistributedNotificationCenter::handleSignal(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    if (message.signature() != QLatin1String("sa{sv}") || arguments.size() != 2) {
        return;  // not one of ours: ignore rather than guess
    }
    const QString name = arguments.at(0).toString();
    QVariantMap userInfo;
    const QVariant payload = arguments.at(1);
    if (payload.canConvert<QDBusArgument>()) {
        userInfo = qdbus_cast<QVariantMap>(payload.value<QDBusArgument>());
    } else {
        userInfo = payload.toMap();
    }
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry->name.isEmpty() || entry->name == name) {
                matching.push_back(entry);
            }
        }
    }
    for (const auto& entry : matching) {
        if (!entry->removed) {
            entry->observer(name, userInfo);
        }
    }
}
