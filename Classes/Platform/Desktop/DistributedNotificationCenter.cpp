#include "DistributedNotificationCenter.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusReply>
#include <QThread>

#include <unistd.h>

#include <algorithm>

namespace {
// Senders whose user is remembered at most, before the table starts again.
constexpr qsizetype kSendersKept = 4096;
}  // namespace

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
    // Any sender; whose user it is, is asked when a message comes.
    connection_.connect(QString(), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                        QString::fromLatin1(kMember), this, SLOT(handleSignal(QDBusMessage)));
    // Answers senders' flushes in turn with the messages (a second centre on
    // the same connection leaves it to the first).
    connection_.registerObject(QString::fromLatin1(kPath), this, QDBusConnection::ExportScriptableSlots);
    // The subscription goes to the daemon without waiting; one round trip
    // makes sure messages sent by others from now on reach us.
    flush();
}

DistributedNotificationCenter::~DistributedNotificationCenter()
{
    if (connection_.isConnected()) {
        if (connection_.objectRegisteredAt(QString::fromLatin1(kPath)) == this) {
            connection_.unregisterObject(QString::fromLatin1(kPath));
        }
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
    // The helper asks the bus whose our messages are while we are still
    // connected: it handles them before this call, which comes after them.
    // Not when we are the helper, nor when none runs (nothing is started).
    const QString helper = QString::fromLatin1(kHelperBusName);
    const QDBusReply<QString> owner = askBus(QStringLiteral("GetNameOwner"), helper);
    if (owner.isValid() && owner.value() != connection_.baseService()) {
        QDBusMessage handled = QDBusMessage::createMethodCall(helper, QString::fromLatin1(kPath),
                                                              QString::fromLatin1(kInterface),
                                                              QString::fromLatin1(kFlushMember));
        handled.setAutoStartService(false);
        // An older helper answers with an error at once; either answer will do.
        connection_.call(handled, QDBus::Block, 5000);
    }
    return true;
}

QDBusMessage DistributedNotificationCenter::askBus(const QString& method, const QString& name)
{
    QDBusMessage question = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                          QStringLiteral("/org/freedesktop/DBus"),
                                                          QStringLiteral("org.freedesktop.DBus"), method);
    question << name;
    // Blocking without running the event loop: messages are handled one
    // after the other, in the order they came.
    return connection_.call(question, QDBus::Block, 5000);
}

bool DistributedNotificationCenter::senderIsOwnUser(const QString& sender)
{
    if (sender.isEmpty()) {
        return false;  // no bus to vouch for it
    }
    {
        std::lock_guard lock(sendersMutex_);
        const auto known = ownUserBySender_.constFind(sender);
        if (known != ownUserBySender_.constEnd()) {
            return known.value();
        }
    }
    const QDBusReply<uint> user = askBus(QStringLiteral("GetConnectionUnixUser"), sender);
    if (!user.isValid()) {
        return false;  // gone already, or the bus did not say: not kept, not heard
    }
    const bool own = user.value() == uint(::geteuid());
    std::lock_guard lock(sendersMutex_);
    // Names are never reused, but a long life meets many: the table stays small.
    if (ownUserBySender_.size() >= kSendersKept) {
        ownUserBySender_.clear();
    }
    ownUserBySender_.insert(sender, own);
    return own;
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
    if (hearsOnlyOwnUser() && !senderIsOwnUser(message.service())) {
        return;  // another user's, where the bus admits others: never obeyed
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
