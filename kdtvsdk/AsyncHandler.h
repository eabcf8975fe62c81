#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>

#include "kdtvsdk/HttpBase.h"
#include "kdtvsdk/kdtvsdk_global.h"

// Base of every asynchronous request object. The requester creates the handler, hands it to an
// asynchronous operation of TervioAPI and keeps it (and its buffers) alive until OnCallback has
// returned; the library never deletes a handler.
class KDTVSDK_EXPORT AsyncHandler : public QObject {
    Q_OBJECT
public:
    explicit AsyncHandler(char* buffer);
    ~AsyncHandler() override;

    // Tells this handler apart from every other one made in the process, also from a later one
    // at the same address.
    quint64 serial() const { return m_serial; }
    // Runs |fn| with the handler when the handler made with |serial| at |object| (the handler as a
    // QObject, which may be dangling) still exists and returns true; the handler's destruction (in
    // any thread) waits until |fn| has returned. False, without running |fn|, when it is gone: a
    // result that arrives after its requester freed the handler is dropped.
    static bool whileAlive(const QObject* object, quint64 serial,
                           const std::function<void(AsyncHandler*)>& fn);

    // The final result of the request, once per started request, in the thread that owns
    // TervioAPI.
    virtual void OnCallback(int result) = 0;
    // Progress of chunk transfers, in the asynchronous-request thread.
    virtual void onProgressNotify(qint64 done, qint64 total);
    // The first |received| bytes of a chunk reply lie in the receive buffer (0: the reply begins
    // again), in the asynchronous-request thread; see HttpCallback::onBodyWritten.
    virtual void onBodyWritten(qint64 received);
    virtual qint64 tuid();
    virtual int cmd();
    virtual int unpack(const QByteArray& reply) = 0;
    virtual int getPostDataSize() = 0;
    virtual int pack() = 0;
    // The request body; by default the receive buffer.
    virtual char* getPostData();

    RawHeaderPairList* getRecvHeaders() { return &m_recvHeaders; }
    char* getRecvBuff() const { return m_buffer; }
    int getBuffMaxSize() const { return m_buffMaxSize; }
    int* recvDataSize() { return &m_recvSize; }
    bool isNewApiHandler() const { return m_isNewApi; }
    QString getUrlLocation() const { return m_urlLocation; }

    // Request book-keeping of the pipelines: the access token the request went out with and
    // whether it has been sent again after an expired login.
    QString sentWithToken() const { return m_sentToken; }
    void setSentWithToken(const QString& token) { m_sentToken = token; }
    bool wasResent() const { return m_resent; }
    void setResent(bool resent) { m_resent = resent; }

protected:
    RawHeaderPairList m_recvHeaders;
    char* m_buffer;
    int m_buffMaxSize = 0;
    int m_recvSize = 0;
    bool m_isNewApi = false;
    QString m_urlLocation;

private:
    quint64 m_serial = 0;
    QString m_sentToken;
    bool m_resent = false;
};
