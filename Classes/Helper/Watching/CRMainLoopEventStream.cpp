/*
 * Joins the kernel's event queue to the main loop: the notifier triggers a read, the read sets a
 * timer for the moment the gathered batch falls due, and the timer hands the batch to the callback
 * and is set again for what is left. stop() silences notifier and timer but keeps the stream open,
 * so a later start() goes on with the same descriptor.
 */
#include "CRMainLoopEventStream.h"

#include <QSocketNotifier>

#include <algorithm>

CRMainLoopEventStream::CRMainLoopEventStream(std::vector<std::string> roots, double latency, Callback callback)
    : stream_(std::move(roots), latency), callback_(std::move(callback))
{
}

CRMainLoopEventStream::~CRMainLoopEventStream() { stop(); }

bool CRMainLoopEventStream::start(uint64_t since)
{
    if (running_) {
        return true;
    }
    CRClock& clock = CRClock::current();
    if (!stream_.open(clock.now())) {
        return false;
    }
    if (!notifier_) {
        notifier_ = std::make_unique<QSocketNotifier>(stream_.descriptor(), QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readNow(); });
    }
    running_ = true;
    // What the kernel queued while stopped counts as arriving now.
    stream_.readEvents(clock.now());
    stream_.startFrom(since, clock.now());
    notifier_->setEnabled(true);
    arm();
    return true;
}

void CRMainLoopEventStream::stop()
{
    running_ = false;
    if (notifier_) {
        notifier_->setEnabled(false);
    }
    if (timer_) {
        CRClock::current().cancel(timer_);
        timer_ = 0;
    }
}

void CRMainLoopEventStream::readNow()
{
    if (!running_) {
        return;
    }
    stream_.readEvents(CRClock::current().now());
    arm();
}

void CRMainLoopEventStream::arm()
{
    const auto due = stream_.deliveryTime();
    // A timer that fires no later than the new due time is kept: one set for 10 stays when 12 is
    // due, as deliver() arms again, while 9 replaces it.
    if (!due || (timer_ && timerDue_ <= *due)) {
        return;
    }
    CRClock& clock = CRClock::current();
    if (timer_) {
        clock.cancel(timer_);
    }
    timerDue_ = *due;
    timer_ = clock.scheduleOnMainThread(std::max(0.0, *due - clock.now()), [this] {
        // Cleared first, or arm() inside deliver() would take the fired timer for a pending one.
        timer_ = 0;
        deliver();
    });
}

void CRMainLoopEventStream::deliver()
{
    if (!running_) {
        return;
    }
    std::vector<FileSystemEvent> events = stream_.takeDueEvents(CRClock::current().now());
    arm();
    if (events.empty()) {
        return;
    }
    // The callback may stop or even release this stream: nothing of it is
    // touched afterwards.
    const Callback callback = callback_;
    callback(events);
}
