#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>
#include <atomic>
#include <vector>

#include "common/support/FreshClock.h"
#include "kdtvsdk/AsyncHandler.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/internal/TervioEnvelope.h"
#include "kdutils/Conversions.h"

namespace kdtest {

// An old-API or form-page request with a JSON body, recording what the pipelines do with it.
class TestHandler : public AsyncHandler {
    Q_OBJECT
public:
    // |bodyInBuffer|: the request body lies in the receive buffer (the default post data), so
    // a reply overwrites it.
    TestHandler(int command, qint64 tuid, const QVariantMap& request, int bufferSize = 4096,
                bool bodyInBuffer = false)
        : AsyncHandler(nullptr),
          m_command(command),
          m_tuid(tuid),
          m_request(request),
          m_storage(bufferSize, '\0'),
          m_bodyInBuffer(bodyInBuffer) {
        m_buffer = m_storage.data();
        m_buffMaxSize = bufferSize;
    }

    // Turns the handler into a form-page request at |location|; the body carries the token.
    void makeNewApi(const QString& location) {
        m_isNewApi = true;
        m_urlLocation = location;
    }

    void OnCallback(int result) override {
        results.push_back(result);
        emit finished(result);
    }
    void onProgressNotify(qint64 done, qint64) override { lastProgress = done; }
    qint64 tuid() override { return m_tuid; }
    int cmd() override { return m_command; }
    int unpack(const QByteArray& reply) override {
        ++unpackCount;
        unpacked = QByteArray(reply.constData(), reply.size());
        QVariantMap map;
        const int r = parseJsonData(reply, map);
        if (r != 0) {
            return r;
        }
        if (m_isNewApi) {
            return map.value(QStringLiteral("error")).toInt();
        }
        return 0;
    }
    int pack() override {
        ++packCount;
        QByteArray body;
        if (m_isNewApi) {
            body = "accessToken=" + TervioAPI::getToken().toLatin1() + "&x=1";
        } else {
            body = toJsonData(m_request);
            TervioEnvelope::FulfillCommand(body);
        }
        if (m_bodyInBuffer) {
            memcpy(m_buffer, body.constData(), qMin(body.size(), m_buffMaxSize));
            m_postSize = qMin(body.size(), m_buffMaxSize);
        } else {
            m_post = body;
            m_postSize = body.size();
        }
        return 0;
    }
    int getPostDataSize() override { return m_postSize; }
    char* getPostData() override { return m_bodyInBuffer ? m_buffer : m_post.data(); }

    std::vector<int> results;
    int packCount = 0;
    int unpackCount = 0;
    QByteArray unpacked;
    std::atomic<qint64> lastProgress{0};

signals:
    void finished(int result);

private:
    int m_command;
    qint64 m_tuid;
    QVariantMap m_request;
    QByteArray m_storage;
    QByteArray m_post;
    int m_postSize = 0;
    bool m_bodyInBuffer;
};

// A blocking command record: sends |request|, keeps the reply JSON.
struct TestRecord {
    int command = 1800;
    qint64 space = 0;
    QVariantMap request;
    QVariantMap reply;
    int unpackCount = 0;

    int pack(QVariantMap& out) {
        out = request;
        return 0;
    }
    int cmd() const { return command; }
    qint64 tuid() const { return space; }
    int unpack(const QByteArray& body) {
        ++unpackCount;
        return parseJsonData(body, reply);
    }
};

// Plays the sync engine's part: answers the timestamp question and stores refreshed tokens.
class TestVersionReceiver : public QObject {
    Q_OBJECT
public:
    QMap<qint64, qint64> timestamps;
    QList<QPair<QString, QString>> refreshed;

public slots:
    void getLocalVersionSlot(long long spaceId, long long* localVersion) {
        *localVersion = timestamps.value(spaceId, 0);
    }
    void tokenRefreshedSlot(QString accessToken, QString refreshToken) {
        refreshed.append(qMakePair(accessToken, refreshToken));
    }
};

}  // namespace kdtest
