/*
 * Words the helper's notices and sends them to the desktop through DesktopNotifier. Each notify
 * function picks a type code and its texts and passes them to showNotificationOfType(), which adds
 * the notice name for the code. Nothing is remembered between calls, so calling twice asks for two
 * notices.
 */
#include "CRNotificationBridge.h"

#include "CRUtil.h"
#include "DesktopNotifier.h"

CRNotificationBridge& CRNotificationBridge::sharedNotificationBridge()
{
    static CRNotificationBridge* bridge = new CRNotificationBridge;
    return *bridge;
}

QString CRNotificationBridge::noticeNameForType(int32_t type)
{
    switch (type) {
    case kSavingsIncreased:
        return QStringLiteral("Savings Increased");
    case kPause:
        return QStringLiteral("Pause");
    case kResume:
        return QStringLiteral("Resume");
    case kFinishingOperations:
        return QStringLiteral("Finishing Operations");
    default:
        // Codes outside the enum, 3 and 4 among them, end here; showNotificationOfType() passes
        // the empty name on and still sends the notice.
        return {};
    }
}

void CRNotificationBridge::showNotificationOfType(int32_t type, const QString& title, const QString& description)
{
    DesktopNotifier::notify(title, description, noticeNameForType(type));
}

void CRNotificationBridge::notifySavingsIncreasedBy(uint64_t increase, uint64_t total)
{
    // Both sizes go into one arg() call, which fills %1 and %2 in a single pass, so nothing in the
    // first text can be taken for a marker.
    showNotificationOfType(kSavingsIncreased, QStringLiteral("Savings Increased"),
                           QStringLiteral("Total savings of Crambler have increased by %1, they are now %2.")
                               .arg(QString::fromStdString(CRUtil::getPrettySize(increase)),
                                    QString::fromStdString(CRUtil::getPrettySize(total))));
}

void CRNotificationBridge::notifyPause()
{
    showNotificationOfType(kPause, QStringLiteral("Crambler Paused"),
                           QStringLiteral("Crambler has been paused at user's request."));
}

void CRNotificationBridge::notifyResume()
{
    showNotificationOfType(kResume, QStringLiteral("Crambler Resuming"),
                           QStringLiteral("Crambler has resumed operation at user's request."));
}

void CRNotificationBridge::notifyPauseOnBattery()
{
    // Shares its type code with notifyPause(), so both carry the notice name "Pause" and differ
    // only in the description.
    showNotificationOfType(kPause, QStringLiteral("Crambler Paused"),
                           QStringLiteral("Crambler has been paused this Mac is now running on battery."));
}

void CRNotificationBridge::notifyResumeOnNonBatteryPowerSource()
{
    showNotificationOfType(
        kResume, QStringLiteral("Crambler Resuming"),
        QStringLiteral("This Mac is now attached to an external power source. Crambler resumes operations."));
}

void CRNotificationBridge::notifyTerminationRequested()
{
    showNotificationOfType(kFinishingOperations, QStringLiteral("Finishing Operations"),
                           QStringLiteral("Cramble has been asked to quit and is orderly terminating operations."));
}
