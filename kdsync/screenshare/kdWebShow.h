#pragma once

// A show that the service's web site asked for: invites the service to offer this screen to the
// web page, polls the show's state, streams the desktop while the state is 1 and stops at 2. The
// control strip sits at the right edge while it streams; its close button stops the show.

#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <memory>

#include "ScreenShareServices.h"
#include "ShowControls.h"
#include "kdDeviceContrStrip.h"

class CGetDemoDetailAsyncHandler;
class CInviteDemoAsyncHandler;
class kdMediaShowThread;

class kdWebShow : public QObject, public WebShowControl {
    Q_OBJECT
public:
    explicit kdWebShow(const ScreenShareServices& services, QObject* parent = nullptr);
    ~kdWebShow() override;

    void setUrlPara(const QString& parameter) override;
    void start() override;
    void stop() override;
    bool isActive() const override;

    // The web request's query reduced to the fields a show request may carry: plain names (not
    // "accessToken" or "streamId"), bounded values, each value percent-encoded; at most 16 fields.
    static QString cleanUrlPara(const QString& parameter);
    // The fields of a cleaned query as readable text for the question to the user.
    static QString describeUrlPara(const QString& cleaned);
    // "主屏幕 (W×H)".
    static QString primaryScreenText();

    // For tests.
    QString streamId() const { return m_streamId; }
    bool isPolling() const { return m_pollTimer.isActive(); }
    kdDeviceContrStrip* strip() { return &m_strip; }
    kdMediaShowThread* worker() const { return m_worker; }

signals:
    void startMediaShowSignal();

public slots:
    void onInviteDemoComBackSlot(int result);
    void onGetDemoDetailComBackSlot(int result);
    void onTimerGetDemoDetialSlot();
    void onMediaShowReturnSlot(int code, const QString& text);
    void onMediaTransferStartedSlot();
    void onCloseDemoSlot();

private:
    void invite();

    ScreenShareServices m_services;
    kdDeviceContrStrip m_strip;
    QTimer m_pollTimer;
    QString m_streamId;
    QString m_urlPara;
    kdMediaShowThread* m_worker = nullptr;  // lives in m_thread
    QThread m_thread;
    std::shared_ptr<CGetDemoDetailAsyncHandler> m_pollRequest;
    std::shared_ptr<CInviteDemoAsyncHandler> m_inviteRequest;
    bool m_active = false;
};
