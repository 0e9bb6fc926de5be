/*
 * Sends requests to the helper as distributed notifications that consist of a name without a
 * payload. Each notify function hands one name to post() and returns what the notification centre
 * reports.
 */
#include "CRPreferenceCommunicator.h"

#include "CRMessageNames.h"
#include "DistributedNotificationCenter.h"

CRPreferenceCommunicator& CRPreferenceCommunicator::sharedCommunicatorController()
{
    static CRPreferenceCommunicator* communicator = new CRPreferenceCommunicator;
    return *communicator;
}

bool CRPreferenceCommunicator::post(const char* name)
{
    return DistributedNotificationCenter::defaultCenter().postNotification(QString::fromLatin1(name));
}

bool CRPreferenceCommunicator::notifyHelperShouldKeepAlive() { return post(CRMessageNames::kHelperShouldKeepAlive); }
bool CRPreferenceCommunicator::notifyHelperShouldQuit() { return post(CRMessageNames::kHelperShouldQuit); }
// Says only that the switch changed; the new value isn't in the message, so the receiver has to
// get it elsewhere.
bool CRPreferenceCommunicator::notifyHelperActiveStatusChanged() { return post(CRMessageNames::kActive); }
bool CRPreferenceCommunicator::notifyHelperShouldCheckForUpdates()
{
    return post(CRMessageNames::kHelperShouldCheckForUpdates);
}
bool CRPreferenceCommunicator::notifyAutomaticUpdatesEnabled() { return post(CRMessageNames::kHelperEnableUpdates); }
bool CRPreferenceCommunicator::notifyAutomaticUpdatesDisabled()
{
    return post(CRMessageNames::kHelperDisableUpdates);
}
