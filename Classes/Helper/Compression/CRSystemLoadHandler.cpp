#include "CRSystemLoadHandler.h"

#include <QCoreApplication>
#include <QLocale>
#include <QMetaObject>
#include <QTimer>
#include <cstdio>

namespace {

// Per processor: busy = user + system + nice, total = busy + idle, each a
// difference modulo 2^32 so that a counter that wrapped still counts right.
float processorLoad(const ProcessorLoadSource::Ticks& now, const ProcessorLoadSource::Ticks& prior)
{
    const uint64_t busy = uint64_t(uint32_t(now.user - prior.user)) + uint64_t(uint32_t(now.system - prior.system)) +
                          uint64_t(uint32_t(now.nice - prior.nice));
    const uint64_t total = busy + uint64_t(uint32_t(now.idle - prior.idle));
    return float(busy) / (total == 0 ? 1.0f : float(total));
}

}  // namespace

CRSystemLoadHandler& CRSystemLoadHandler::sharedSystemLoadHandler()
{
    static CRSystemLoadHandler* shared =
        new CRSystemLoadHandler(std::make_unique<ProcessorLoadSource>(), std::make_unique<DiskLoadSource>());
    shared->startSampling();
    return *shared;
}

void CRSystemLoadHandler::startSampling()
{
    if (startRequested_.load()) {
        return;
    }
    // Made before the application object, the monitor asks again at its next
    // use: without that it would read an idle machine for good.
    QCoreApplication* application = QCoreApplication::instance();
    if (!application || startRequested_.exchange(true)) {
        return;
    }
    QMetaObject::invokeMethod(application, [this] { ready(); }, Qt::QueuedConnection);
}

CRSystemLoadHandler::CRSystemLoadHandler(std::unique_ptr<ProcessorLoadSource> processors,
                                         std::unique_ptr<DiskLoadSource> disks, Scheduler scheduler)
    : processorSource(std::move(processors)), diskSource(std::move(disks)), scheduler_(std::move(scheduler))
{
    if (!scheduler_) {
        scheduler_ = [](double seconds, std::function<void()> action) {
            if (QCoreApplication* application = QCoreApplication::instance()) {
                QTimer::singleShot(int(seconds * 1000), application, std::move(action));
            }
        };
    }
}

void CRSystemLoadHandler::ready()
{
    if (readyRan_) {
        return;
    }
    readyRan_ = true;

    // The clock rate is only shown, never used; many Linux machines (virtual
    // ones above all) do not tell it, so its absence does not stop sampling.
    uint64_t hertz = 0;
    if (processorSource->clockRate(hertz)) {
        if (hertz <= kClockRateSwitch) {
            char text[32];
            std::snprintf(text, sizeof text, "%dMHz", int(hertz / 1000000));
            _clockSpeed = text;
        } else {
            const float gigahertz = float(hertz) / 1000000000.0f;
            _clockSpeed = QLocale().toString(double(gigahertz), 'f', 2).toStdString() + "GHz";
        }
    }
    if (!processorSource->processorCount(_cpuCount)) {
        return;
    }
    if (!processorSource->sample(priorCPUTicks)) {
        return;
    }
    calculateCurrentCPULoad();

    refreshDriveList();
    _maxDiskActivityInAPeriod = kInitialMaxDiskActivity;
    previousDiskActivity = diskActivity();
    calculateCurrentDiskLoad();
}

void CRSystemLoadHandler::calculateCurrentCPULoad()
{
    if (!processorSource->sample(sample_) || sample_.empty()) {
        _currentCPULoad.store(0.0f);
        return;
    }
    float sum = 0.0f;
    for (const ProcessorLoadSource::Ticks& now : sample_) {
        // Matched by processor number: one taken offline drops out of the
        // listing without shifting the others.
        for (const ProcessorLoadSource::Ticks& prior : priorCPUTicks) {
            if (prior.processor == now.processor) {
                sum += processorLoad(now, prior);
                break;
            }
        }
    }
    priorCPUTicks.swap(sample_);
    _currentCPULoad.store(sum / float(priorCPUTicks.size()));
    scheduler_(kSamplingPeriod, [this] { calculateCurrentCPULoad(); });
}

void CRSystemLoadHandler::refreshDriveList() { drivelist = diskSource->wholeDisks(); }

uint64_t CRSystemLoadHandler::diskActivity() { return diskSource->bytesMoved(drivelist); }

void CRSystemLoadHandler::calculateCurrentDiskLoad()
{
    const uint64_t now = diskActivity();
    // A drive that went away takes its bytes out of the total; the period's
    // true amount is unknown, so it counts as nothing moved rather than as a
    // wrapped, enormous maximum that would make every later period read idle.
    _currentDiskActivityInPeriod = now >= previousDiskActivity ? now - previousDiskActivity : 0;
    if (_currentDiskActivityInPeriod > _maxDiskActivityInAPeriod) {
        _maxDiskActivityInAPeriod = _currentDiskActivityInPeriod;
    }
    diskLoad.store(float(_currentDiskActivityInPeriod) / float(_maxDiskActivityInAPeriod));
    previousDiskActivity = now;
    scheduler_(kSamplingPeriod, [this] { calculateCurrentDiskLoad(); });
}
