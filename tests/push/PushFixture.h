#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <map>
#include <memory>
#include <vector>

#include "PushTestServer.h"
#include "kdtransfer/CNginXPushHandler.h"
#include "kdtransfer/DemoPushHandler.h"
#include "kdtransfer/SyncSourcer.h"

namespace pushtest {

// Timings for tests: the next poll after items is left far in the future (so a test sees the
// answer applied and nothing more), reconnects come quickly.
inline CPushChannelBase::Timings testTimings() {
    CPushChannelBase::Timings t;
    t.lazyPollMs = 600000;
    t.backoffFirstMs = 20;
    t.backoffMaxMs = 80;
    t.transferTimeoutMs = 60000;
    t.probeTimeoutMs = 2000;
    return t;
}

// The spaces as the sync engine keeps them, as far as the push channel reads them.
struct SpaceMap {
    SyncSourcer* addSpace(qint64 id) {
        std::unique_ptr<SyncSourcer>& record = m_records[id];
        if (!record) {
            record.reset(new SyncSourcer);
            record->id = id;
            m_spaces[id] = record.get();
        }
        return record.get();
    }
    const std::map<qint64, SyncSourcer*>& spaces() const { return m_spaces; }
    // At login: one connection per space in ascending id order, then listening.
    void initAtLogin(CPushChannelBase& push, qint64 userId) {
        push.init(userId);
        for (const auto& entry : m_spaces) {
            push.addConn(entry.first, false);
        }
        push.startListen();
    }

private:
    std::map<qint64, SyncSourcer*> m_spaces;
    std::map<qint64, std::unique_ptr<SyncSourcer>> m_records;
};

// The sync thread's view: its stamps and its spaces.
struct SyncTick {
    qint64 plugins = 0;
    qint64 messages = 0;
    qint64 groups = 0;
    SpaceMap spaces;

    struct Result {
        bool plugins = false;
        bool messages = false;
        bool groups = false;
        std::vector<qint64> changed;
    };
    Result run(CPushChannelBase& push) {
        Result r;
        r.plugins = push.isPluginsChanged(plugins);
        r.messages = push.isNewMessageArrived(messages);
        r.groups = push.isGroupChanged(groups);
        push.isModified(spaces.spaces(), r.changed);
        return r;
    }
};

template <typename Channel>
class PushChannelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CNginXPushHandler::ServerURL = server.subUrl();
        DemoPushHandler::ServerURL = server.subUrl();
        push.setTimings(testTimings());
        server.setHoldMs(15000);
    }

    // Every poll the channel sent has reached the server, and the newest one is the only poll the
    // server holds (polls given up by the channel have been released).
    bool waitHeldPoll() {
        return waitFor([&] {
            if (push.state() != 1 || !push.hasOutstandingRequest()) {
                return false;
            }
            const QJsonObject c = server.counters();
            return c.value(QStringLiteral("pollRequests")).toInt() == push.pollsSent() - pollBase &&
                   c.value(QStringLiteral("heldNow")).toInt() == 1;
        });
    }

    // Logs in with |user| and |conns| as the sync engine does and waits for the held poll.
    void login(qint64 user, const std::vector<qint64>& conns) {
        push.init(user);
        for (qint64 c : conns) {
            push.addConn(c, false);
        }
        push.startListen();
        ASSERT_TRUE(waitHeldPoll());
    }

    // The client has handled an answer with items when its next poll is scheduled.
    bool waitItemsApplied() {
        return waitFor([&] { return push.isRequestScheduled(); });
    }

    // The /sub requests of one kind.
    std::vector<QJsonObject> requestsOf(const QString& cmd) {
        std::vector<QJsonObject> out;
        for (const auto& v : server.subRequests()) {
            if (v.toObject().value(QStringLiteral("cmd")).toString() == cmd) {
                out.push_back(v.toObject());
            }
        }
        return out;
    }

    int counter(const char* name) { return server.counters().value(QLatin1String(name)).toInt(); }

    PushTestServer server;
    Channel push;
    qint64 pollBase = 0;  // polls sent before the server last started
};

}  // namespace pushtest
