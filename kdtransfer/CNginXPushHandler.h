#pragma once

#include <QString>

#include "kdtransfer/PushChannelBase.h"
#include "kdtransfer/PushServerUrl.h"

// The process-wide client of the push server. Item types: 1 new message, 2 a space changed
// ("cid"), 4 team areas changed, 8 plug-ins changed, 16 reset notice for a user ("content", empty
// or 0 for the own user), which raises NginXAlertSignal(-39) with the space "cid" when it names
// the own user. The receiver must confirm a reset with the service before it acts on it: the
// channel is not authenticated.
class KDTRANSFER_EXPORT CNginXPushHandler : public CPushChannelBase {
    Q_OBJECT
public:
    // The instance of the process, made by the first call; call it first from the thread that
    // uses it (the sync thread).
    static CNginXPushHandler& getInstance();

    // The process uses getInstance; separate instances serve tests.
    explicit CNginXPushHandler(QObject* parent = nullptr);
    ~CNginXPushHandler() override;

    // The push server's subscribe address ("/sub" of the push host). A deployment setting: the
    // application sets it before the channel starts, and may change it while the channel runs.
    static PushServerUrl ServerURL;

    QString serverUrl() const override;

protected:
    const char* logCategory() const override;
    void applyItem(const PushItem& item, qint64 now) override;
};

// The subscribe address used until the application sets one: "/sub" on the default API host.
KDTRANSFER_EXPORT QString defaultPushServerUrl();
