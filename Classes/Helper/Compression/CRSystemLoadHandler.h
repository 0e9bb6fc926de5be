#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DiskLoadSource.h"
#include "ProcessorLoadSource.h"

// Samples the processors' and the disks' cumulative counters every 2 seconds
// on the main thread and turns the change since the previous sample into two
// fractions between 0 and 1: the busy share of processor time, averaged over
// the processors, and the bytes moved in the period relative to the most
// bytes moved in one period since start. The compression thread reads them.
class CRSystemLoadHandler {
public:
    // Runs an action once after a delay on the main thread.
    using Scheduler = std::function<void(double seconds, std::function<void()> action)>;

    static constexpr double kSamplingPeriod = 2.0;
    static constexpr uint64_t kInitialMaxDiskActivity = 10000;
    static constexpr uint64_t kClockRateSwitch = 1000000000;

    // Created on first use. Every use asks the main thread to run ready()
    // soon, until one such request could be made (an application object exists).
    static CRSystemLoadHandler& sharedSystemLoadHandler();
    // Asks the main thread to run ready(), once.
    void startSampling();

    // Nothing samples until ready() runs. The default scheduler uses the
    // main event loop.
    CRSystemLoadHandler(std::unique_ptr<ProcessorLoadSource> processors, std::unique_ptr<DiskLoadSource> disks,
                        Scheduler scheduler = {});
    CRSystemLoadHandler(const CRSystemLoadHandler&) = delete;
    CRSystemLoadHandler& operator=(const CRSystemLoadHandler&) = delete;

    float currentCPULoad() const { return _currentCPULoad.load(); }
    float currentDiskLoad() const { return diskLoad.load(); }
    std::string clockSpeed() const { return _clockSpeed; }
    uint32_t cpuCount() const { return _cpuCount; }
    uint64_t currentDiskActivityInPeriod() const { return _currentDiskActivityInPeriod; }
    uint64_t maxDiskActivityInAPeriod() const { return _maxDiskActivityInAPeriod; }

    // Set-up, once; a step that fails leaves both loads at 0 for good.
    void ready();
    // One sample each; they re-arm themselves after kSamplingPeriod.
    void calculateCurrentCPULoad();
    void calculateCurrentDiskLoad();
    // Fixes the drives counted: those present now.
    void refreshDriveList();
    // Bytes read plus written so far over the drives of the list.
    uint64_t diskActivity();

private:
    std::atomic<float> _currentCPULoad{0.0f};
    std::string _clockSpeed;
    uint32_t _cpuCount = 0;
    std::unique_ptr<ProcessorLoadSource> processorSource;
    std::vector<ProcessorLoadSource::Ticks> priorCPUTicks;
    std::unique_ptr<DiskLoadSource> diskSource;
    std::vector<std::string> drivelist;
    uint64_t previousDiskActivity = 0;
    uint64_t _currentDiskActivityInPeriod = 0;
    uint64_t _maxDiskActivityInAPeriod = kInitialMaxDiskActivity;
    std::atomic<float> diskLoad{0.0f};

    Scheduler scheduler_;
    bool readyRan_ = false;
    std::atomic<bool> startRequested_{false};
    std::vector<ProcessorLoadSource::Ticks> sample_;  // reused by every sample
};
