#pragma once

// The long-polling push channel: one session with the push server for the logged-in user, one
// outstanding GET that the server answers when something happened, and the push times that the
// answers' items stamp (per space, for messages, team areas and plug-ins). What an item does is
// the policy of the concrete channel (CNginXPushHandler, DemoPushHandler).
//
// The object lives in the thread that uses it (the sync thread); its network manager, reply
// handler and poll timer run in that thread's event loop, and no lock is taken.

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QtGlobal>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "kdtransfer/PushAnswer.h"
#include "kdtransfer/kdtransfer_global.h"

class QNetworkAccessManager;
class QNetworkReply;
struct SyncSourcer;

class KDTRANSFER_EXPORT CPushChannelBase : public QObject {
    Q_OBJECT
public:
    // Delays and time-outs of the channel. The defaults are those of the product; tests shorten them.
    struct Timings {
        int lazyPollMs = 1000;           // next poll after an answer with items
        int backoffFirstMs = 1000;       // first reconnect after an answer the channel cannot follow
        int backoffMaxMs = 60000;        // longest wait between such reconnects
        // A poll that moves no byte for this long fails. A push server holds a poll for as long as
        // it likes, so the limit stays far above any hold time; a dead connection is found by TCP
        // keep-alive, which Qt's network manager turns on for its connections.
        int transferTimeoutMs = 1800000;
        int probeTimeoutMs = 3000;       // isServerAvailable gives up after this long
    };

    ~CPushChannelBase() override;

    // Aborts the outstanding request and any scheduled one; state 0, idle, no connections, no
    // session; the message, team-area and plug-ins times become now.
    void init(qint64 userId);
    // Adds a connection (space id) with push time now; false, and nothing changes, when it is one
    // already. Otherwise the outstanding poll is dropped and, with |connectNow|, the channel
    // connects again at once with the new list.
    bool addConn(qint64 connId, bool connectNow);
    // Removes a connection; false when it is none. Otherwise the outstanding poll is dropped and
    // the channel connects again with the new list.
    bool removeConn(qint64 connId);
    // Issues the request of the current state when the channel is idle.
    void startListen();

    // True when the channel's time is later than |stamp|, which then takes that time.
    bool isNewMessageArrived(qint64& stamp);
    bool isGroupChanged(qint64& stamp);
    bool isPluginsChanged(qint64& stamp);
    // Lists, in ascending id order, every space of |spaces| that is a connection with a push time
    // later than the space's timestamp, and raises that timestamp to the push time. Returns the
    // number of spaces listed.
    int isModified(const std::map<qint64, SyncSourcer*>& spaces, std::vector<qint64>& changed);

    // Blocking probe of the push server (a conn request with a short time-out): true when it
    // answers with a readable object.
    bool isServerAvailable();

    // Ends all network activity and releases the network manager (it is made again on the next
    // request). Called before the application object goes away.
    void shutdown();

    void setTimings(const Timings& timings);
    const Timings& timings() const { return m_timings; }

    // What the channel is doing, for diagnostics and tests.
    int state() const { return m_state; }
    bool isIdle() const { return m_idle; }
    bool hasOutstandingRequest() const { return m_reply != nullptr; }
    bool isRequestScheduled() const { return m_timer.isActive(); }
    QString cidString() const { return m_cidString; }
    qint64 userId() const { return m_userId; }
    // Poll requests sent since the object was made.
    qint64 pollsSent() const { return m_pollsSent; }

    // The second argument of NginXAlertSignal for -39 carries the space id by value inside the
    // pointer; the receiver reads it with spaceIdFromAlert and frees nothing.
    static void* alertParamForSpace(qint64 spaceId);
    static qint64 spaceIdFromAlert(void* param);

    // The address of the push server's subscribe location of this channel.
    virtual QString serverUrl() const = 0;

public slots:
    void NginXReturn(QNetworkReply* reply);
    // Aborts the outstanding request and any scheduled one, then emits exitReady(this).
    void userAbort();
    void lazyPoll();

signals:
    // -44 (KD_NETWORK_ERR_FROM_NGINX): the channel failed, param null. -39 (KD_PUSH_SPACE_RESET):
    // a reset notice for the own user, param = alertParamForSpace(space id).
    void NginXAlertSignal(int code, void* param = nullptr);
    void exitReady(QObject* sender);

protected:
    explicit CPushChannelBase(QObject* parent = nullptr);

    // Log category of the channel.
    virtual const char* logCategory() const = 0;
    // The "nick" of a poll request; the user id unless a channel says otherwise.
    virtual QString pollNick() const;
    // Applies one well-formed item of an answer; |now| is the one push time of that answer.
    virtual void applyItem(const PushItem& item, qint64 now) = 0;

    // Effects for the item policies.
    // Items of type 1 (new message), 4 (team areas) and 8 (plug-ins) stamp the channel's time of
    // that kind; true when |item| was one of them.
    bool applyStampItem(const PushItem& item, qint64 now);
    void updatePushTime(qint64 connId, qint64 time);
    void setMessageTime(qint64 time) { m_messageTime = time; }
    void setGroupTime(qint64 time) { m_groupTime = time; }
    void setPluginsTime(qint64 time) { m_pluginsTime = time; }
    // Runs |emitter| once the whole answer has been handled and the next request arranged, so that
    // a receiver may call back into the channel.
    void emitAfterAnswer(std::function<void()> emitter);

    void connNginXPushServer();
    void conn();
    void polling();
    void reconn();
    void close();
    void constructCIdString();
    // Starts the one timer of the channel: the next poll or reconnect after |delayMs|.
    virtual void armTimer(int delayMs);
    // Drops the outstanding request and a scheduled one; the channel is idle afterwards when
    // either existed.
    void abortPending();

    qint64 m_userId = 0;

private:
    enum class Scheduled { None, Poll, Reconnect };

    QNetworkAccessManager& manager();
    void send(const QList<QPair<QString, QString>>& items);
    void failure(const char* why);
    void scheduleReconnect();
    void onTimer();
    // A push time later than every earlier one, also when the wall clock steps backwards.
    qint64 nextPushTime();

    std::unique_ptr<QNetworkAccessManager> m_manager;
    bool m_idle = true;
    int m_state = 0;
    QString m_cidString;
    std::map<qint64, qint64> m_connections;
    QString m_sid;
    QNetworkReply* m_reply = nullptr;
    qint64 m_messageTime = 0;
    qint64 m_groupTime = 0;
    qint64 m_pluginsTime = 0;
    int m_retryCount = 0;

    QTimer m_timer;
    Scheduled m_scheduled = Scheduled::None;
    int m_backoffMs = 0;
    qint64 m_lastPushTime = 0;
    qint64 m_pollsSent = 0;
    Timings m_timings;
    std::vector<std::function<void()>> m_pendingEmits;
};
