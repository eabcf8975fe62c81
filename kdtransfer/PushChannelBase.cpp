#include "kdtransfer/PushChannelBase.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QUrl>
#include <QUrlQuery>

#include "kdtransfer/PushProbe.h"
#include "kdtransfer/SyncSourcer.h"
#include "kdtvsdk/LowDelay.h"
#include "kdutils/FileMetaInfo.h"
#include "kdutils/kdErrorCode.h"
#include "platform/log/kdLog.h"

namespace {

// Longest answer the channel reads; a longer one counts as a failed answer.
constexpr qint64 kMaxAnswerBytes = kPushMaxAnswerBytes;
// Set on a reply that was stopped for growing past kMaxAnswerBytes.
constexpr char kTooLongProperty[] = "kdAnswerTooLong";

static_assert(sizeof(void*) >= sizeof(qint64), "the alert carries the space id inside the pointer");

}  // namespace

CPushChannelBase::CPushChannelBase(QObject* parent) : QObject(parent) {
    m_timer.setParent(this);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &CPushChannelBase::onTimer);
}

CPushChannelBase::~CPushChannelBase() {
    shutdown();
}

void* CPushChannelBase::alertParamForSpace(qint64 spaceId) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(spaceId));
}

qint64 CPushChannelBase::spaceIdFromAlert(void* param) {
    return static_cast<qint64>(reinterpret_cast<intptr_t>(param));
}

QNetworkAccessManager& CPushChannelBase::manager() {
    if (!m_manager) {
        kdlowdelay::enableForQtNetwork();
        m_manager = std::make_unique<QNetworkAccessManager>();
        connect(m_manager.get(), &QNetworkAccessManager::finished, this, &CPushChannelBase::NginXReturn);
    }
    return *m_manager;
}

void CPushChannelBase::shutdown() {
    abortPending();
    m_pendingEmits.clear();
    if (m_manager) {
        m_manager->disconnect(this);
        m_manager.reset();
    }
}

void CPushChannelBase::setTimings(const Timings& timings) {
    m_timings = timings;
}

qint64 CPushChannelBase::nextPushTime() {
    qint64 now = t64now();
    if (now <= m_lastPushTime) {
        now = m_lastPushTime + 1;
    }
    m_lastPushTime = now;
    return now;
}

QString CPushChannelBase::pollNick() const {
    return QString::number(m_userId);
}

void CPushChannelBase::init(qint64 userId) {
    abortPending();
    m_reply = nullptr;
    m_state = 0;
    m_idle = true;
    m_cidString.clear();
    m_sid.clear();
    m_connections.clear();
    m_userId = userId;
    m_retryCount = 0;
    m_backoffMs = 0;
    const qint64 now = nextPushTime();
    m_messageTime = now;
    m_groupTime = now;
    m_pluginsTime = now;
}

bool CPushChannelBase::addConn(qint64 connId, bool connectNow) {
    if (m_connections.count(connId) != 0) {
        return false;
    }
    m_connections.emplace(connId, nextPushTime());
    constructCIdString();
    abortPending();
    if (connectNow) {
        connNginXPushServer();
    }
    return true;
}

bool CPushChannelBase::removeConn(qint64 connId) {
    if (m_connections.erase(connId) == 0) {
        return false;
    }
    constructCIdString();
    abortPending();
    connNginXPushServer();
    return true;
}

void CPushChannelBase::startListen() {
    connNginXPushServer();
}

bool CPushChannelBase::isNewMessageArrived(qint64& stamp) {
    if (m_messageTime > stamp) {
        stamp = m_messageTime;
        return true;
    }
    return false;
}

bool CPushChannelBase::isGroupChanged(qint64& stamp) {
    if (m_groupTime > stamp) {
        stamp = m_groupTime;
        return true;
    }
    return false;
}

bool CPushChannelBase::isPluginsChanged(qint64& stamp) {
    if (m_pluginsTime > stamp) {
        stamp = m_pluginsTime;
        return true;
    }
    return false;
}

int CPushChannelBase::isModified(const std::map<qint64, SyncSourcer*>& spaces, std::vector<qint64>& changed) {
    changed.clear();
    for (const auto& entry : spaces) {
        SyncSourcer* space = entry.second;
        auto conn = m_connections.find(entry.first);
        if (space == nullptr || conn == m_connections.end()) {
            continue;
        }
        if (conn->second > space->timestamp) {
            changed.push_back(entry.first);
            space->timestamp = conn->second;
        }
    }
    return static_cast<int>(changed.size());
}

bool CPushChannelBase::isServerAvailable() {
    const QString url = serverUrl() + QStringLiteral("?cmd=conn&nick=") + QString::number(m_userId);
    QByteArray body;
    if (pushProbeGet(url, m_timings.probeTimeoutMs, body) != 0) {
        return false;
    }
    PushAnswer answer;
    if (parsePushAnswer(body, answer) != 0) {
        kdLog::log(logCategory(), kdLog::KD_ERROR, "%s%s%-40s", "", "", "JSON包解析出错");
        return false;
    }
    return true;
}

void CPushChannelBase::userAbort() {
    abortPending();
    emit exitReady(this);
}

void CPushChannelBase::lazyPoll() {
    polling();
}

void CPushChannelBase::updatePushTime(qint64 connId, qint64 time) {
    auto found = m_connections.find(connId);
    if (found != m_connections.end()) {
        found->second = time;
    }
}

bool CPushChannelBase::applyStampItem(const PushItem& item, qint64 now) {
    if (!item.hasType) {
        return false;
    }
    switch (item.type) {
        case 1:
            m_messageTime = now;
            return true;
        case 4:
            m_groupTime = now;
            return true;
        case 8:
            m_pluginsTime = now;
            return true;
        default:
            return false;
    }
}

void CPushChannelBase::emitAfterAnswer(std::function<void()> emitter) {
    m_pendingEmits.push_back(std::move(emitter));
}

void CPushChannelBase::constructCIdString() {
    QStringList ids;
    for (const auto& entry : m_connections) {
        ids << QString::number(entry.first);
    }
    m_cidString = ids.join(QLatin1Char(','));
}

void CPushChannelBase::abortPending() {
    const bool scheduled = m_timer.isActive();
    m_timer.stop();
    m_scheduled = Scheduled::None;
    if (m_reply != nullptr) {
        // The handler sees the cancelled reply as one given up and only frees it, whether the
        // abort reports it at once or later.
        QNetworkReply* reply = m_reply;
        m_reply = nullptr;
        reply->abort();
        m_idle = true;
    } else if (scheduled) {
        m_idle = true;
    }
}

void CPushChannelBase::connNginXPushServer() {
    if (!m_idle) {
        return;
    }
    m_idle = false;
    switch (m_state) {
        case 0:
            conn();
            break;
        case 1:
            polling();
            break;
        case 2:
            reconn();
            break;
        case 3:
            close();
            break;
        default:
            break;
    }
}

void CPushChannelBase::send(const QList<QPair<QString, QString>>& items) {
    // Qt's query encoding: the delimiters '&', '=' and '#' inside a value are escaped, so no value
    // adds or changes a query item; a session id that would not come back unchanged is refused
    // when the answer is read.
    QUrlQuery query;
    query.setQueryItems(items);
    QUrl url(serverUrl());
    url.setQuery(query);
    QNetworkRequest request(url);
    request.setTransferTimeout(m_timings.transferTimeoutMs);
    const QList<QSslCertificate> extra = pushExtraCaCertificates();
    if (url.scheme() == QLatin1String("https") && !extra.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        QList<QSslCertificate> cas = ssl.caCertificates();
        cas += extra;
        ssl.setCaCertificates(cas);
        request.setSslConfiguration(ssl);
    }
    m_reply = manager().get(request);
    // An answer is never held in memory past the limit: it is stopped as soon as it grows past it.
    QNetworkReply* reply = m_reply;
    connect(reply, &QNetworkReply::readyRead, reply, [reply]() {
        if (reply->bytesAvailable() > kMaxAnswerBytes && !reply->property(kTooLongProperty).toBool()) {
            reply->setProperty(kTooLongProperty, true);
            reply->abort();
        }
    });
}

void CPushChannelBase::conn() {
    if (m_reply != nullptr) {
        return;
    }
    m_timer.stop();
    m_scheduled = Scheduled::None;
    m_state = 0;
    send({{QStringLiteral("cmd"), QStringLiteral("conn")},
          {QStringLiteral("nick"), QString::number(m_userId)}});
}

void CPushChannelBase::polling() {
    // A poll follows the conn answer (state 1); its session id is the one that answer gave, empty
    // when it gave none.
    if (m_reply != nullptr || m_state != 1) {
        return;
    }
    m_timer.stop();
    m_scheduled = Scheduled::None;
    ++m_pollsSent;
    send({{QStringLiteral("cmd"), QStringLiteral("polling")},
          {QStringLiteral("nick"), pollNick()},
          // An empty id still goes out as "sid=" (Qt drops the '=' of a null value).
          {QStringLiteral("sid"), m_sid.isNull() ? QStringLiteral("") : m_sid},
          {QStringLiteral("cid"), m_cidString}});
}

void CPushChannelBase::reconn() {
    m_sid.clear();
    m_state = 0;
    conn();
}

void CPushChannelBase::close() {
    m_timer.stop();
    m_scheduled = Scheduled::None;
    m_state = 3;
}

void CPushChannelBase::scheduleReconnect() {
    m_backoffMs = m_backoffMs == 0 ? m_timings.backoffFirstMs : qMin(m_backoffMs * 2, m_timings.backoffMaxMs);
    m_scheduled = Scheduled::Reconnect;
    armTimer(m_backoffMs);
}

void CPushChannelBase::armTimer(int delayMs) {
    m_timer.start(delayMs);
}

void CPushChannelBase::onTimer() {
    const Scheduled what = m_scheduled;
    m_scheduled = Scheduled::None;
    switch (what) {
        case Scheduled::Poll:
            lazyPoll();
            break;
        case Scheduled::Reconnect:
            reconn();
            break;
        case Scheduled::None:
            break;
    }
}

void CPushChannelBase::failure(const char* why) {
    ++m_retryCount;
    if (m_retryCount < 2 && m_state == 1) {
        kdLog::log(logCategory(), kdLog::KD_WARN, "%s%s%-40s", "", "",
                   (QByteArrayLiteral("push poll failed (") + why + QByteArrayLiteral("), polling again"))
                       .constData());
        polling();
        return;
    }
    m_retryCount = 0;
    m_idle = true;
    kdLog::log(logCategory(), kdLog::KD_ERROR, "%s%s%-40s", "", "",
               (QByteArrayLiteral("push channel failed (") + why + QByteArrayLiteral(")")).constData());
    emit NginXAlertSignal(KD_NETWORK_ERR_FROM_NGINX, nullptr);
}

void CPushChannelBase::NginXReturn(QNetworkReply* reply) {
    if (reply == nullptr) {
        return;
    }
    if (reply != m_reply) {
        // A request that was given up (aborted by init, addConn, removeConn or userAbort).
        reply->deleteLater();
        return;
    }
    m_reply = nullptr;
    reply->deleteLater();
    // The channel's own aborts never reach this point (their replies are no longer m_reply); a
    // cancelled reply here is Qt's transfer time-out of a dead connection, a failure like any other.
    const QNetworkReply::NetworkError error = reply->error();
    if (reply->property(kTooLongProperty).toBool()) {
        failure("answer too long");
        return;
    }
    if (error == QNetworkReply::OperationCanceledError) {
        failure("no answer in time");
        return;
    }
    if (error != QNetworkReply::NoError) {
        failure("network error");
        return;
    }
    const QByteArray body = reply->read(kMaxAnswerBytes + 1);
    if (body.size() > kMaxAnswerBytes) {
        failure("answer too long");
        return;
    }
    PushAnswer answer;
    if (parsePushAnswer(body, answer) != 0) {
        failure("unreadable answer");
        return;
    }
    m_retryCount = 0;

    if (answer.cmd == "polling") {
        if (m_state == 0) {
            m_sid = answer.sid;
            m_state = 1;
            m_backoffMs = 0;
            polling();
        } else if (m_state == 1) {
            if (answer.hasData) {
                const qint64 now = nextPushTime();
                for (const PushItem& item : answer.items) {
                    applyItem(item, now);
                }
                m_scheduled = Scheduled::Poll;
                armTimer(m_timings.lazyPollMs);
            } else {
                polling();
            }
        }
    } else if (answer.cmd == "conn") {
        conn();
    } else if (answer.cmd == "reconn") {
        reconn();
    } else if (answer.cmd == "close") {
        close();
    } else {
        kdLog::log(logCategory(), kdLog::KD_WARN, "%s%s%-40s", "", "",
                   "push answer with an unknown cmd, reconnecting later");
        scheduleReconnect();
    }

    std::vector<std::function<void()>> emits;
    emits.swap(m_pendingEmits);
    QPointer<CPushChannelBase> self(this);
    for (const auto& emitter : emits) {
        if (!self) {
            return;
        }
        emitter();
    }
}
