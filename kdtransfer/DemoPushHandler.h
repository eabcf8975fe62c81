#pragma once

#include <QString>

#include "kdtransfer/PushChannelBase.h"
#include "kdtransfer/PushServerUrl.h"

// A push channel of the same design as CNginXPushHandler for the screen-sharing demo. Items for
// another id than the user's stamp that connection whatever their type; items for the user count
// by type: 1, 4 and 8 as in CNginXPushHandler, 2 stamps the user's own connection, 256 is a demo
// notice (screen size of the peer, demo session created or closed). Reset notices are ignored.
class KDTRANSFER_EXPORT DemoPushHandler : public CPushChannelBase {
    Q_OBJECT
public:
    static DemoPushHandler& getInstance();

    // The process uses getInstance; separate instances serve tests.
    explicit DemoPushHandler(QObject* parent = nullptr);
    ~DemoPushHandler() override;

    // Same value as CNginXPushHandler::ServerURL.
    static PushServerUrl ServerURL;

    QString serverUrl() const override;

    // Stops listening: the outstanding and any scheduled request are dropped and the channel is
    // idle; startListen resumes it.
    void stopListen();

signals:
    void ScreenSizeChange(int width, int height);
    void connectScreenDeviceSuccess();
    void closeDemoSessionSignal();

protected:
    const char* logCategory() const override;
    // The demo server keys its polls on the connection list.
    QString pollNick() const override;
    void applyItem(const PushItem& item, qint64 now) override;

private:
    void applyDemoNotice(const QString& content);
};
