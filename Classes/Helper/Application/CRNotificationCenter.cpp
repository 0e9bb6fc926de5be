/*
 * Keeps a list of observers and calls the matching ones directly from within the post. The lock
 * mutex_ covers the list and is released before an observer runs, while each entry's own lock
 * covers its calls and its removed flag. A post works on a copy of the matching entries, so
 * observers may themselves add, remove or post.
 */
#include "CRNotificationCenter.h"

#include <algorithm>

CRNotificationCenter& CRNotificationCenter::defaultCenter()
{
    static CRNotificationCenter* center = new CRNotificationCenter;
    return *center;
}

CRNotificationCenter::Token CRNotificationCenter::addObserver(const QString& name, const void* object,
                                                              Observer observer)
{
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->object = object;
    entry->observer = std::move(observer);
    std::lock_guard lock(mutex_);
    entry->token = nextToken_++;
    entries_.push_back(entry);
    return entry->token;
}

void CRNotificationCenter::removeObserver(Token token)
{
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(entries_.begin(), entries_.end(),
                                        [token](const auto& candidate) { return candidate->token == token; });
        if (found == entries_.end()) {
            return;
        }
        entry = *found;
        entries_.erase(found);
    }
    // Waits for a delivery under way on another thread; re-entrant on this one.
    std::lock_guard running(entry->running);
    // A post may have copied this entry before it was erased; the flag stops that call, and the
    // shared pointer keeps the entry alive until then.
    entry->removed = true;
}

void CRNotificationCenter::postNotification(const QString& name, const void* object, const QVariantMap& userInfo)
{
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry->name == name && (!entry->object || entry->object == object)) {
                matching.push_back(entry);
            }
        }
    }
    const CRNotification notification{name, object, userInfo};
    for (const auto& entry : matching) {
        std::lock_guard running(entry->running);
        if (!entry->removed) {
            entry->observer(notification);
        }
    }
}
