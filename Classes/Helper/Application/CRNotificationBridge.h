#pragma once

#include <QString>

#include <cstdint>

// The one place that knows the desktop-notification service: every notice
// of the helper goes through here. Without a service there is no notice and
// no error.
class CRNotificationBridge {
public:
    // Type codes and the notice names they stand for.
    enum NoticeType : int32_t {
        kSavingsIncreased = 0,     // "Savings Increased"
        kPause = 1,                // "Pause"
        kResume = 2,               // "Resume"
        kFinishingOperations = 5,  // "Finishing Operations"
    };

    static CRNotificationBridge& sharedNotificationBridge();

    // The notice name of a type code; empty for any other code.
    static QString noticeNameForType(int32_t type);

    void showNotificationOfType(int32_t type, const QString& title, const QString& description);

    void notifySavingsIncreasedBy(uint64_t increase, uint64_t total);
    void notifyPause();
    void notifyResume();
    void notifyPauseOnBattery();
    void notifyResumeOnNonBatteryPowerSource();
    void notifyTerminationRequested();

private:
    CRNotificationBridge() = default;
};
