/*
 * Supplies real time, delayed actions and sleeps, with one factor applied to them all so that a
 * whole program can run faster. A request from another thread waits in unarmed_ until the main
 * event loop turns it into a QTimer listed in timers_; a request on the main thread is armed at
 * once. Firing and cancel() both erase the id, and a timeout that finds it gone does nothing.
 * mutex_ guards the two containers and the id counter.
 */
#include "CRQtClock.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

double wallClockNow()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

}  // namespace

// A scale outside the range, 0 and NaN included, becomes 1.0, so now() cannot divide by zero.
CRQtClock::CRQtClock(double timeScale)
    : scale_(timeScale > 0 && timeScale <= 1 ? timeScale : 1.0), origin_(wallClockNow())
{
}

CRQtClock::~CRQtClock() = default;

double CRQtClock::now()
{
    const double wall = wallClockNow();
    // At scale 0.01, one wall second after construction reads as origin_ + 100.
    return scale_ == 1.0 ? wall : origin_ + (wall - origin_) / scale_;
}

CRClock::TimerId CRQtClock::scheduleOnMainThread(double seconds, std::function<void()> action)
{
    seconds *= scale_;
    QCoreApplication* application = QCoreApplication::instance();
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
    }
    if (!application) {
        return id;
    }
    auto arm = [this, id, seconds, action = std::move(action), application]() mutable {
        auto* timer = new QTimer(application);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        {
            std::lock_guard lock(mutex_);
            timers_[id] = timer;
        }
        QObject::connect(timer, &QTimer::timeout, application, [this, id, timer, action = std::move(action)] {
            {
                std::lock_guard lock(mutex_);
                if (timers_.erase(id) == 0) {
                    return;  // cancelled meanwhile
                }
            }
            // Deferred because this lambda belongs to the timer's connection: deleting the timer
            // here would destroy the captured action before it runs.
            timer->deleteLater();
            action();
        });
        // Whole milliseconds: 60 s at scale 0.01 is 0.6 by now and starts as 600.
        timer->start(int(std::lround(seconds * 1000)));
    };
    if (QThread::currentThread() == application->thread()) {
        arm();
    } else {
        // A timer belongs to the thread that starts it: arm it on the main one.
        {
            // Entered before the call is queued; otherwise the main thread could run it first,
            // find no id and take the request for cancelled.
            std::lock_guard lock(mutex_);
            unarmed_.insert(id);
        }
        QMetaObject::invokeMethod(application, [this, id, arm = std::move(arm)]() mutable {
            {
                std::lock_guard lock(mutex_);
                if (unarmed_.erase(id) == 0) {
                    return;  // cancelled before it was armed
                }
            }
            arm();
        }, Qt::QueuedConnection);
    }
    return id;
}

void CRQtClock::cancel(TimerId timer)
{
    QTimer* armed = nullptr;
    {
        std::lock_guard lock(mutex_);
        const auto found = timers_.find(timer);
        if (found == timers_.end()) {
            unarmed_.erase(timer);  // not armed yet: it never will be
            return;
        }
        armed = found->second;
        timers_.erase(found);
    }
    // Stopped and deleted on its own thread; its timeout finds no entry.
    QMetaObject::invokeMethod(armed, [armed] {
        armed->stop();
        armed->deleteLater();
    }, Qt::QueuedConnection);
}

void CRQtClock::sleepFor(double seconds)
{
    seconds *= scale_;
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}
