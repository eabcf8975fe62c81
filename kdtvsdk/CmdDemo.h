#pragma once

// Screen-sharing calls: creating, connecting and closing a show (command 14000) and the show a
// web page asked for (its invitation and its state on the service's form pages).

#include <QByteArray>
#include <QString>

#include "kdtvsdk/AsyncHandler.h"
#include "kdtvsdk/kdtvsdk_global.h"

// One screen-sharing show, owned by the caller.
struct DemoInfo {
    QString gmtModified;
    QString demoCreated;
    QString demoName;
    qint64 demoOwner = 0;
    qint64 demoStart = 0;
    qint64 demoEnd = 0;
    QString demoType;
    QString demoId;
    QString desktopInfo;
    int demoStatus = 0;
    int listenCount = 0;
    int speakCount = 0;
    int reserved = 0;
};

// Creates a show for a running stream ("createDemo") and writes its identity into the caller's
// record. A reply without "demo" leaves the three texts empty; a reply of another shape is -70.
class KDTVSDK_EXPORT DemoSpeakHandler : public AsyncHandler {
    Q_OBJECT
public:
    DemoSpeakHandler(qint64 tuid, QString streamId, DemoInfo& out);
    ~DemoSpeakHandler() override;

    DemoInfo getDemoInfo() const { return *m_out; }

    void OnCallback(int result) override;
    qint64 tuid() override { return m_tuid; }
    int cmd() override { return 14000; }
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    int pack() override;
    char* getPostData() override { return m_post.data(); }

signals:
    void speakResponseSingnal(int result);

private:
    QString m_streamId;
    qint64 m_tuid;
    int m_postLength = 0;
    QByteArray m_post;
    DemoInfo* m_out;
    QByteArray m_recv;
};

// Ends a show ("closeDemo"); the service's "resultCode" is kept.
class KDTVSDK_EXPORT DemoCloseHandler : public AsyncHandler {
    Q_OBJECT
public:
    DemoCloseHandler(qint64 tuid, QString demoId, QString demoCreated);
    ~DemoCloseHandler() override;

    int getResultCode() const { return m_resultCode; }

    void OnCallback(int result) override;
    qint64 tuid() override { return m_tuid; }
    int cmd() override { return 14000; }
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    int pack() override;
    char* getPostData() override { return m_post.data(); }

signals:
    void closeResponseSingnal(int result);

private:
    QString m_demoCreated;
    int m_resultCode = 0;
    QString m_demoId;
    qint64 m_tuid;
    int m_postLength = 0;
    QByteArray m_post;
    QByteArray m_recv;
};

// Connects a screen to a show ("connectDemoListen", or "occupyDemoSession" to take the screen
// over); the service's "resultCode" is kept (60 connected; 40003, 40007, 40008, 40009, 40010
// refusals).
class KDTVSDK_EXPORT DemoListenHandler : public AsyncHandler {
    Q_OBJECT
public:
    DemoListenHandler(QString demoId, QString demoCreated, qint64 tuid, QString listenId, bool occupy);
    ~DemoListenHandler() override;

    int getResultCode() const { return m_resultCode; }

    void OnCallback(int result) override;
    qint64 tuid() override { return m_tuid; }
    int cmd() override { return 14000; }
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    int pack() override;
    char* getPostData() override { return m_post.data(); }

signals:
    void requestReceived(int result);

private:
    QString m_listenId;
    QString m_demoId;
    QString m_demoCreated;
    QByteArray m_post;
    qint64 m_tuid;
    int m_postLength = 0;
    int m_resultCode = 0;
    bool m_occupy;
    QByteArray m_recv;
};

// Announces a stream that a web page asked for ("share/InviteDemo.do"). |extraFields| is the
// query text that the web request passed ("name=value&..."): only fields with plain names are
// sent, never one named "accessToken" or "streamId", and every value is encoded again.
class KDTVSDK_EXPORT CInviteDemoAsyncHandler : public AsyncHandler {
    Q_OBJECT
public:
    CInviteDemoAsyncHandler(QString streamId, QString extraFields);
    ~CInviteDemoAsyncHandler() override;

    void OnCallback(int result) override;
    // The reply's "errorCode" (0 success; 20009 an expired login).
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    int pack() override;
    char* getPostData() override { return m_post.data(); }

signals:
    void inviteDemoComeBackSingnal(int result);

private:
    int m_postLength = 0;
    QString m_streamId;
    QString m_extraFields;
    QByteArray m_post;
    QByteArray m_recv;
};

// Asks for the state of a web-started show ("share/demoDetail.do"): 0 wait, 1 start streaming,
// 2 stop (also when the reply has no "status").
class KDTVSDK_EXPORT CGetDemoDetailAsyncHandler : public AsyncHandler {
    Q_OBJECT
public:
    explicit CGetDemoDetailAsyncHandler(QString streamId);
    ~CGetDemoDetailAsyncHandler() override;

    qint64 getDemoStatu() const { return m_status; }

    void OnCallback(int result) override;
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    int pack() override;
    char* getPostData() override { return m_post.data(); }

signals:
    void getDemoDetailComeBackSingnal(int result);

private:
    int m_postLength = 0;
    QString m_streamId;
    qint64 m_status = 0;
    QByteArray m_post;
    QByteArray m_recv;
};
