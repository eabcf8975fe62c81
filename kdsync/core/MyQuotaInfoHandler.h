#pragma once

#include "kdsync/kdsync_global.h"
#include "kdtvsdk/CmdAccount.h"

// The core's quota request: reports the request's result through quotaInfoSignal.
class KDSYNC_EXPORT MyQuotaInfoHandler : public CAsyncGetQuotaInfoHander {
    Q_OBJECT
public:
    MyQuotaInfoHandler(qint64 userId, bool specify);
    ~MyQuotaInfoHandler() override;

    void OnCallback(int result) override;

signals:
    void quotaInfoSignal(int result);
};
