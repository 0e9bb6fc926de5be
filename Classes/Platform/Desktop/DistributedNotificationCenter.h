#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Named messages between the programs of one user, over the D-Bus session
// bus: each is one broadcast signal
//   interface com.brisvalenton.cramble.DistributedNotificationCenter,
//   member Notification, path /com/brisvalenton/cramble/DistributedNotificationCenter,
//   arguments (s name, a{sv} userInfo)
// with strings as s, lists of strings as as and booleans as b. The object of
// a message is always empty, so it does not travel. Observers run on the
// thread the centre lives in, the main thread for the default centre.
//
// A centre that acts on messages (the helper's) hears only those of its own
// user: where a bus admits other users, theirs are dropped. The bus tells a
// sender's user only while the sender is connected, so a message whose
// sender left before it was looked up is dropped too; flush() keeps a
// sender connected until the helper has handled what it sent.
class DistributedNotificationCenter : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.brisvalenton.cramble.DistributedNotificationCenter")
public:
    static constexpr const char* kInterface = "com.brisvalenton.cramble.DistributedNotificationCenter";
    static constexpr const char* kMember = "Notification";
    static constexpr const char* kPath = "/com/brisvalenton/cramble/DistributedNotificationCenter";
    // The bus name of the program that acts on messages; flush() waits for it.
    static constexpr const char* kHelperBusName = "com.brisvalenton.CramblerHelper";
    // Answered by every centre once it has handled the messages before it.
    static constexpr const char* kFlushMember = "Flush";

    using Observer = std::function<void(const QString& name, const QVariantMap& userInfo)>;
    using Token = uint64_t;

    // The centre over the session bus, created on first use in the main thread.
    static DistributedNotificationCenter& defaultCenter();

    // A centre over a given connection (tests use private buses).
    explicit DistributedNotificationCenter(const QDBusConnection& connection, QObject* parent = nullptr);
    ~DistributedNotificationCenter() override;

    bool isConnected() const { return connection_.isConnected(); }
    // Why the last post or the connection failed, for messages to the user.
    QString lastErrorText() const;

    // Sends the message; false when there is no bus.
    bool postNotification(const QString& name, const QVariantMap& userInfo = {});
    // Returns once the bus daemon has received every message sent so far and
    // a running helper has handled them, so that a program may exit right
    // after posting.
    bool flush();

    // From now on only messages whose sender the bus vouches for as this
    // process's user reach the observers.
    void setHearsOnlyOwnUser(bool only) { hearsOnlyOwnUser_.store(only); }
    bool hearsOnlyOwnUser() const { return hearsOnlyOwnUser_.load(); }

    // An empty name observes every message.
    Token addObserver(const QString& name, Observer observer);
    void removeObserver(Token token);

public slots:
    // The bus method kFlushMember: nothing to do, its answer is the point.
    Q_SCRIPTABLE void Flush() {}

private slots:
    void handleSignal(const QDBusMessage& message);

private:
    // Whether the connection of this unique name belongs to our own user;
    // answers are kept per name, which the bus never gives out twice.
    bool senderIsOwnUser(const QString& sender);
    // One question about a name to the bus daemon, answered before any
    // other message is handled.
    QDBusMessage askBus(const QString& method, const QString& name);
    struct Entry {
        Token token;
        QString name;
        Observer observer;
        std::atomic<bool> removed{false};
    };

    QDBusConnection connection_;
    QString lastError_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    Token nextToken_ = 1;
    std::atomic<bool> hearsOnlyOwnUser_{false};
    std::mutex sendersMutex_;
    QHash<QString, bool> ownUserBySender_;
};
