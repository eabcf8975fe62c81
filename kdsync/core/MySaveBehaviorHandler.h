#pragma once

#include "kdsync/kdsync_global.h"
#include "kdtvsdk/CmdFeedback.h"

// The core's behaviour report; its reply is not looked at.
class KDSYNC_EXPORT MySaveBehaviorHandler : public SaveBehaviorHandler {
public:
    MySaveBehaviorHandler(qint64 userId, UserBehaviorType type);
    ~MySaveBehaviorHandler() override;

    void OnCallback(int result) override;
};
