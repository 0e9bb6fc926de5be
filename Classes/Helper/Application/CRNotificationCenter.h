#pragma once

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// One message inside the helper: a name, the object that posted it (or
// none) and a payload.
struct CRNotification {
    QString name;
    const void* object = nullptr;
    QVariantMap userInfo;
};

// The helper's local notification centre. A post is delivered synchronously
// on the posting thread to every observer of its name (and of its sender,
// for observers that named one), in the order they were added; the post
// returns when they all ran. Any thread may post, add and remove.
class CRNotificationCenter {
public:
    using Observer = std::function<void(const CRNotification&)>;
    using Token = uint64_t;

    static CRNotificationCenter& defaultCenter();

    CRNotificationCenter() = default;
    CRNotificationCenter(const CRNotificationCenter&) = delete;
    CRNotificationCenter& operator=(const CRNotificationCenter&) = delete;

    // An empty object observes the name from every sender.
    Token addObserver(const QString& name, const void* object, Observer observer);
    // When this returns, the observer runs on no other thread and is never
    // called again, so its captures may be destroyed. Called from inside the
    // observer itself, it returns at once. Do not call it while holding a
    // lock the observer takes: a delivery under way on another thread would
    // wait for that lock.
    void removeObserver(Token token);

    void postNotification(const QString& name, const void* object = nullptr, const QVariantMap& userInfo = {});

private:
    struct Entry {
        Token token;
        QString name;
        const void* object;
        Observer observer;
        std::recursive_mutex running;  // held while the observer runs
        bool removed = false;          // guarded by running
    };

    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    Token nextToken_ = 1;
};
