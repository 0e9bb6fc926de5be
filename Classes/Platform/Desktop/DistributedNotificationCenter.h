#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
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
class DistributedNotificationCenter : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kInterface = "com.brisvalenton.cramble.DistributedNotificationCenter";
    static constexpr const char* kMember = "Notification";
    static constexpr const char* kPath = "/com/brisvalenton/cramble/DistributedNotificationCenter";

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
    // Returns once the bus daemon has received every message sent so far, so
    // that a program may exit right after posting.
    bool flush();

    // An empty name observes every message.
    Token addObserver(const QString& name, Observer observer);
    void removeObserver(Token token);

private slots:
    void handleSignal(const QDBusMessage& message);

private:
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
};
