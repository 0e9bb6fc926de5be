#pragma once

#include <QString>
#include <QVariantMap>

// Posts the settings program's messages on the distributed centre, with no
// object and no payload. Each operation answers whether the message went out
// (false without a session bus).
class CRPreferenceCommunicator {
public:
    static CRPreferenceCommunicator& sharedCommunicatorController();

    bool notifyHelperShouldKeepAlive();
    bool notifyHelperShouldQuit();
    bool notifyHelperActiveStatusChanged();
    bool notifyHelperShouldCheckForUpdates();
    bool notifyAutomaticUpdatesEnabled();
    bool notifyAutomaticUpdatesDisabled();

private:
    CRPreferenceCommunicator() = default;
    bool post(const char* name);
};
