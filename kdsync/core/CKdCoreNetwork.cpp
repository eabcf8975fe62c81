// The network settings of a user (proxy, speed limits) in force from the start of the program.
//
// The stored user's settings apply before the start's first request (the token refresh, the update
// check): behind a network that reaches the service only through a proxy, nothing could get out
// otherwise. The login then keeps them, or puts the settings of the user who logged in in their
// place.

#include "kdsync/core/CKdCore.h"
#include "kdsync/core/settings/SettingEffects.h"

void CKdCore::applyStoredUserNetwork() {
    UserSettingInfo stored;
    stored.userID = m_global.curUserID;
    if (m_settings.loadUserSettingInfo(stored) != 0) {
        return;  // the background login finds the record unusable and says so
    }
    kdsettings::applyLoginProxy(stored);
    kdsettings::applyLoginSpeedLimits(stored);
    m_startNetwork = stored;
}

void CKdCore::applyLoginNetwork() {
    const bool inForce = m_startNetwork && kdsettings::sameNetworkSettings(*m_startNetwork, m_user);
    if (m_startNetwork && !inForce) {
        // Another user, or settings changed meanwhile: what the start applied goes first.
        if (m_startNetwork->isProxy) {
            kdsettings::useDesktopProxy();
        }
        kdsettings::clearLoginSpeedLimits(*m_startNetwork);
    }
    m_startNetwork.reset();
    if (!inForce) {
        kdsettings::applyLoginProxy(m_user);
        kdsettings::applyLoginSpeedLimits(m_user);
    }
}
