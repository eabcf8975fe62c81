// The HTTP transport against a scripted server that writes literal bytes.
#include <gtest/gtest.h>

#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RawResponder.h"
#include "kdtvsdk/CurlChunkTransport.h"
#include "kdtvsdk/HttpBase.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/kdErrorCode.h"

using kdtest::RawResponder;

namespace {

// Records the transport's callbacks; called in the asynchronous-request thread.
class RecordingCallback : public HttpCallback {
    Q_OBJECT
public:
    // Runs in the request thread while the test thread reads the list, so the append happens under
    // the mutex. The signal is emitted after the inner block has released the lock: a directly
    // connected slot that calls taken() would otherwise block on this non-recursive mutex.
    void OnCallback(int result, QObject* context) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            results.append(qMakePair(result, context));
        }
        emit called(result);
    }
    // Waits (turning the event loop) until |count| calls have arrived. The calls come from the
    // asynchronous-request thread and may arrive before anyone waits.
    bool waitFor(int count, int timeoutMs = 20000) {
        // The condition looks at the stored list and not at the signal, so calls made before the
        // wait began count too. It is met by |count| or more calls, which is why the tests compare
        // the exact size afterwards to catch a duplicate callback. Returns false when the time
        // runs out.
        return QTest::qWaitFor([&]() { return taken().size() >= count; }, timeoutMs);
    }
    // Returns a copy made under the lock, so the caller can index it while the request thread goes
    // on appending.
    QList<QPair<int, QObject*>> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return results;
    }

    std::mutex mutex;
    QList<QPair<int, QObject*>> results;

signals:
    void called(int result);
};

// Buffers of one asynchronous request.
struct AsyncTarget {
    // The members start with recognisable filler so that a test can tell "left alone" from
    // "written": 'x' bytes, an impossible length and one old header. The transport gets raw
    // pointers to all three, so the object has to outlive the callback.
    explicit AsyncTarget(int size = 4096) : buffer(size, 'x') {}
    QByteArray buffer;
    // No reply has a negative length; finding -7 afterwards shows that a failed request did not
    // report a size.
    int received = -7;
    RawHeaderPairList headers{qMakePair(QByteArray("old"), QByteArray("1"))};
};

// Plain HTTP, because the scripted servers speak no TLS. The settings are not tied to one request,
// so each scenario sets the timeout it needs before it sends. A failed ASSERT leaves just this
// helper; the calling test carries on.
void useTimeout(int ms) {
    TervioSdkSettings settings;
    settings.https = false;
    settings.transferTimeoutMs = ms;
    ASSERT_TRUE(setTervioSdkSettings(settings));
}

// Neither sorted nor of uniform case. A transport that kept headers in a sorted map would hand
// over A, Zz, e, t, and one that lowercased the names would turn "Zz" into "zz"; both would fail
// expectOrderedHeaders().
const QList<QPair<QByteArray, QByteArray>> kOrderedHeaders = {
    {"t", "1900"}, {"Zz", "last-but-sent-first"}, {"e", "-80"}, {"A", "a"}};

// One server behaviour with the result expected from the asynchronous POST, the blocking POST and
// the blocking GET. The chunk transport is held to asyncResult as well, so changing a row changes
// what four request paths must do.
struct MappingCase {
    const char* name;
    QByteArray raw;  // what the server writes; empty = refused port
    bool relative;   // post to a relative URL
    int asyncResult;
    int syncResult;
    int getResult;
    // Not the same as success: the 400, 404 and 500 rows fail with their own codes and still hand
    // over body and headers, while 204 and 503 hand over nothing.
    bool delivered;  // body and headers handed over by the POST paths
};

QByteArray body200() {
    return R"({"ok":1})";
}

std::vector<MappingCase> mappingCases() {
    const QByteArray json = R"({"error":20014})";
    // The GET column differs from the POST columns in four rows: 400, 404 and 500 collapse into
    // the general network error, and 204 counts as success. The cut reply promises 100 bytes but
    // sends 11 before closing, so it must fail although its status is 200. The last two rows have
    // no raw bytes, since no server answers them.
    return {
        {"200", RawResponder::response(200, body200(), kOrderedHeaders), false, KD_OK, KD_OK, KD_OK, true},
        {"200 cut mid-body",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"partial\":", false,
         KD_NETWORK_ERR_OF_OTHER_REASON, KD_NETWORK_ERR_OF_OTHER_REASON, KD_NETWORK_ERR_OF_OTHER_REASON,
         false},
        {"400", RawResponder::response(400, json, kOrderedHeaders), false, KD_HTTP_BAD_REQUEST,
         KD_HTTP_BAD_REQUEST, KD_NETWORK_ERR_OF_OTHER_REASON, true},
        {"404", RawResponder::response(404, json, kOrderedHeaders), false, KD_HTTP_NOT_FOUND,
         KD_HTTP_NOT_FOUND, KD_NETWORK_ERR_OF_OTHER_REASON, true},
        {"500", RawResponder::response(500, json, kOrderedHeaders), false, KD_HTTP_SERVER_ERROR,
         KD_HTTP_SERVER_ERROR, KD_NETWORK_ERR_OF_OTHER_REASON, true},
        {"503", RawResponder::response(503, json), false, KD_NETWORK_ERR_OF_OTHER_REASON,
         KD_NETWORK_ERR_OF_OTHER_REASON, KD_NETWORK_ERR_OF_OTHER_REASON, false},
        {"204", RawResponder::response(204, QByteArray()), false, KD_NETWORK_ERR_OF_OTHER_REASON,
         KD_NETWORK_ERR_OF_OTHER_REASON, KD_OK, false},
        {"refused port", QByteArray(), false, KD_NETWORK_ERR_OF_OTHER_REASON, KD_NETWORK_ERR_OF_OTHER_REASON,
         KD_NETWORK_ERR_OF_OTHER_REASON, false},
        {"relative url", QByteArray(), true, KD_NETWORK_PROTOCOL_UNKNOWN, KD_NETWORK_PROTOCOL_UNKNOWN,
         KD_NETWORK_ERR_OF_OTHER_REASON, false},
    };
}

// Headers in the order and with the case the server sent (kOrderedHeaders).
void expectOrderedHeaders(const RawHeaderPairList& headers) {
    // A lower bound, because the reply may carry more headers behind these four. Stopping here on
    // a short list keeps the index accesses below within range; it ends this helper and not the
    // test that called it.
    ASSERT_GE(headers.size(), 4);
    EXPECT_EQ(QByteArray("t"), headers[0].first);
    EXPECT_EQ(QByteArray("Zz"), headers[1].first);
    EXPECT_EQ(QByteArray("e"), headers[2].first);
    EXPECT_EQ(QByteArray("-80"), headers[2].second);
    EXPECT_EQ(QByteArray("A"), headers[3].first);
}

// Answers "/keep" after 400 ms and leaves every other request without an answer.
RawResponder::Script keepOrHang() {
    return [](const RawResponder::Request& r) {
        RawResponder::Answer a;
        if (r.path == "/keep") {
            a.bytes = RawResponder::response(200, "{}");
            // Long enough for a test to abort another request while this one is still in flight,
            // so the order of the two callbacks is known beforehand.
            a.delayMs = 400;
        } else {
            a.hang = true;
        }
        return a;
    };
}

// Lets the system choose a free port by listening on port 0, notes the number and closes the
// listener again, so that a connection to it is refused. The port has to be read before close(),
// since a closed server no longer has one.
QString refusedUrl() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1/clouddrive").arg(port);
}

// The script of a server that answers every request with |raw|.
RawResponder::Script answerWith(const QByteArray& raw) {
    // The bytes are captured by value because the script runs later, when requests arrive, and
    // must not depend on the caller's variable.
    return [raw](const RawResponder::Request&) {
        RawResponder::Answer a;
        a.bytes = raw;
        return a;
    };
}

// Where a mapping case is sent: the server, a relative address, or a refused port.
QString caseUrl(const MappingCase& c, const RawResponder& server) {
    // Has to come before the check for empty bytes: the relative row has no raw bytes either and
    // would otherwise be sent to a refused port, where the POST paths are expected to give a
    // different code.
    if (c.relative)
        return QStringLiteral("clouddrive");
    if (c.raw.isEmpty())
        return refusedUrl();
    return server.base() + QStringLiteral("clouddrive");
}

}  // namespace

// Every row is sent through the three HttpBase paths in turn with a new server, so a failure can
// be traced to one row and one path. The out-parameters are filled with old values first, to check
// both what is written on delivery and what is left alone on failure.
TEST(HttpTransport, MapsEveryOutcomeOnAllThreePaths) {
    useTimeout(60000);
    HttpBase& http = HttpBase::getInstance();
    for (const MappingCase& c : mappingCases()) {
        SCOPED_TRACE(c.name);
        const QByteArray raw = c.raw;
        RawResponder server(answerWith(raw));
        const QString url = caseUrl(c, server);
        const RawHeaderPairList request{{"tuid", "5"}, {"t", "1800"}};

        // Asynchronous POST.
        RecordingCallback callback;
        QObject context;
        AsyncTarget target;
        const QByteArray body = QByteArrayLiteral("c=%7B%7D\r\n");
        // KD_OK here means that the request was accepted. Even the refused port and the relative
        // URL are accepted, and their errors arrive through the callback.
        ASSERT_EQ(KD_OK,
                  http.asyncPost(url, request, body, &target.headers, target.buffer.data(),
                                 target.buffer.size(), &target.received, &callback, &context, false, false));
        ASSERT_TRUE(callback.waitFor(1));
        const auto results = callback.taken();
        ASSERT_EQ(1, results.size());
        EXPECT_EQ(c.asyncResult, results[0].first);
        // The context comes back as the same pointer that was passed in; it is what lets a shared
        // callback tell its requests apart.
        EXPECT_EQ(&context, results[0].second);
        if (c.delivered) {
            // The body starts behind the blank line that ends the headers, four bytes after its
            // position. For the 200 row this leaves {"ok":1}, so 8 bytes are expected.
            const QByteArray expectedBody = c.raw.mid(c.raw.indexOf("\r\n\r\n") + 4);
            ASSERT_EQ(expectedBody.size(), target.received);
            // Only the first |received| bytes are compared, as the buffer is larger than the reply
            // and the rest is still filler.
            EXPECT_EQ(expectedBody, target.buffer.left(target.received));
            expectOrderedHeaders(target.headers);
        } else {
            // A failure must leave length, buffer and header list as they were. In the cut row 11
            // body bytes did reach the client, and even those must not show up in the caller's
            // buffer.
            EXPECT_EQ(-7, target.received);
            EXPECT_EQ(QByteArray(4096, 'x'), target.buffer);
            ASSERT_EQ(1, target.headers.size());
        }

        // Blocking POST.
        RawHeaderPairList replyHeaders{{"old", "1"}};
        QByteArray replyBody("untouched");
        EXPECT_EQ(c.syncResult, http.syncPost(url, request, body, replyHeaders, replyBody));
        if (c.delivered) {
            EXPECT_EQ(c.raw.mid(c.raw.indexOf("\r\n\r\n") + 4), replyBody);
            ASSERT_GE(replyHeaders.size(), 4);
            EXPECT_EQ(QByteArray("t"), replyHeaders[0].first);
        } else {
            EXPECT_EQ(QByteArray("untouched"), replyBody);
            EXPECT_EQ(1, replyHeaders.size());
        }

        // Blocking GET: every HTTP error is -43 without a body.
        RawHeaderPairList getHeaders;
        QByteArray getBody("untouched");
        EXPECT_EQ(c.getResult, http.syncGet(url, {}, getHeaders, getBody));
        // The 204 row succeeds on a GET, so the rule that the body stays untouched is checked by
        // result code and not by the delivered flag.
        if (c.getResult != KD_OK) {
            EXPECT_EQ(QByteArray("untouched"), getBody);
        }
    }
}

TEST(HttpTransport, SendsHeadersInListOrderWithFormContentType) {
    useTimeout(60000);
    RawResponder server([](const RawResponder::Request&) {
        RawResponder::Answer a;
        a.bytes = RawResponder::response(200, "{}");
        return a;
    });
    RawHeaderPairList replyHeaders;
    QByteArray replyBody;
    // The empty access token must still go out as a header. If it were dropped, "t" would move up
    // to the place right behind "tuid" and the position checks below would fail.
    const RawHeaderPairList request{{"tuid", "-3"}, {"accessToken", ""}, {"t", "5"}, {"ts", "0"}};
    ASSERT_EQ(KD_OK, HttpBase::getInstance().syncPost(server.base() + "clouddrive", request, "c=\r\n",
                                                      replyHeaders, replyBody));
    const auto requests = server.requests();
    ASSERT_EQ(1, requests.size());
    QList<QByteArray> names;
    for (const auto& h : requests[0].headers) {
        names.append(h.first);
    }
    // Positions are taken relative to "tuid", because the transport may put headers of its own in
    // front. indexOf() compares bytes exactly, so the names must also arrive in the case in which
    // they were given.
    const int tuid = names.indexOf("tuid");
    ASSERT_GE(tuid, 0);
    EXPECT_EQ(tuid + 1, names.indexOf("accessToken"));
    EXPECT_EQ(tuid + 2, names.indexOf("t"));
    EXPECT_EQ(tuid + 3, names.indexOf("ts"));
    // The caller's list names no content type, so the form type found here has to come from the
    // transport.
    bool formType = false;
    for (const auto& h : requests[0].headers) {
        if (h.first.compare("Content-Type", Qt::CaseInsensitive) == 0) {
            formType = h.second == "application/x-www-form-urlencoded";
        }
    }
    EXPECT_TRUE(formType);
    EXPECT_EQ(QByteArray("c=\r\n"), requests[0].body);
}

TEST(HttpTransport, ReplyLongerThanTheBufferFailsInsteadOfBeingCut) {
    useTimeout(60000);
    RawResponder server([](const RawResponder::Request& r) {
        RawResponder::Answer a;
        // The two sizes lie on either side of the limit of a 512-byte buffer: 512 bytes fill it
        // exactly and must succeed without room for a terminator, 600 must fail.
        a.bytes = RawResponder::response(200, QByteArray(r.path.endsWith("big") ? 600 : 512, 'b'));
        return a;
    });
    for (const char* path : {"big", "fits"}) {
        SCOPED_TRACE(path);
        RecordingCallback callback;
        QObject context;
        AsyncTarget target(512);
        ASSERT_EQ(KD_OK, HttpBase::getInstance().asyncPost(server.base() + path, {}, "x", &target.headers,
                                                           target.buffer.data(), 512, &target.received,
                                                           &callback, &context, false, false));
        ASSERT_TRUE(callback.waitFor(1));
        const auto results = callback.taken();
        ASSERT_EQ(1, results.size());
        if (QByteArray(path) == "big") {
            EXPECT_EQ(KD_API_PARSE_ERROR, results[0].first);
            // The length is left alone, so a caller cannot mistake the part that would have fitted
            // for a whole reply.
            EXPECT_EQ(-7, target.received);
        } else {
            EXPECT_EQ(KD_OK, results[0].first);
            EXPECT_EQ(512, target.received);
            EXPECT_EQ(QByteArray(512, 'b'), target.buffer);
        }
    }
}

TEST(HttpTransport, SilentServerEndsWithMinus43AfterTheTransferTimeout) {
    // Short, because the three requests below have to run into it one after another, which takes
    // about 2.4 seconds. It also has to stay well under the 20 seconds that waitFor() allows.
    useTimeout(800);
    RawResponder server([](const RawResponder::Request&) {
        RawResponder::Answer a;
        a.hang = true;
        return a;
    });
    RecordingCallback callback;
    QObject context;
    AsyncTarget target;
    ASSERT_EQ(KD_OK, HttpBase::getInstance().asyncPost(server.base() + "clouddrive", {}, "x", &target.headers,
                                                       target.buffer.data(), target.buffer.size(),
                                                       &target.received, &callback, &context, false, false));
    ASSERT_TRUE(callback.waitFor(1));
    ASSERT_EQ(1, callback.taken().size());
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, callback.taken()[0].first);

    RawHeaderPairList headers;
    QByteArray body;
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON,
              HttpBase::getInstance().syncPost(server.base() + "clouddrive", {}, "x", headers, body));
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON,
              HttpBase::getInstance().syncGet(server.base() + "sub", {}, headers, body));
}

TEST(HttpTransport, BlockingRequestsOfTwoThreadsRunOneAfterTheOther) {
    useTimeout(60000);
    RawResponder server([](const RawResponder::Request& r) {
        RawResponder::Answer a;
        a.bytes = RawResponder::response(200, "{}");
        // The delay holds the first request open while the second is issued. Were the two to
        // overlap, "recv /second" would be logged before "sent /first" and the event list at the
        // end would differ.
        a.delayMs = r.path == "/first" ? 300 : 0;
        return a;
    });
    std::atomic<int> firstResult{1};
    std::thread first([&]() {
        RawHeaderPairList headers;
        QByteArray body;
        firstResult = HttpBase::getInstance().syncPost(server.base() + "first", {}, "1", headers, body);
    });
    // The second request may start only when the first has reached the server; without this wait
    // either thread could win and the expected order would be a matter of chance.
    ASSERT_TRUE(server.waitForRequests(1));
    RawHeaderPairList headers;
    QByteArray body;
    EXPECT_EQ(KD_OK, HttpBase::getInstance().syncPost(server.base() + "second", {}, "2", headers, body));
    first.join();
    EXPECT_EQ(KD_OK, firstResult.load());
    EXPECT_EQ((QStringList{"recv /first", "sent /first", "recv /second", "sent /second"}), server.events());
}

// Blocking requests share one queue, so a server that stays silent holds up whoever is next. The
// test shows that the delay is bounded by the transfer timeout, and that the waiting request then
// succeeds instead of inheriting the error.
TEST(HttpTransport, BlockingRequestWaitingBehindAHungOneGetsThroughAfterTheTimeout) {
    useTimeout(800);
    RawResponder server([](const RawResponder::Request& r) {
        RawResponder::Answer a;
        a.hang = r.path == "/hung";
        a.bytes = RawResponder::response(200, "{}");
        return a;
    });
    std::atomic<int> hungResult{1};
    std::thread hung([&]() {
        RawHeaderPairList headers;
        QByteArray body;
        hungResult = HttpBase::getInstance().syncPost(server.base() + "hung", {}, "1", headers, body);
    });
    ASSERT_TRUE(server.waitForRequests(1));
    RawHeaderPairList headers;
    QByteArray body;
    EXPECT_EQ(KD_OK, HttpBase::getInstance().syncPost(server.base() + "next", {}, "2", headers, body));
    hung.join();
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, hungResult.load());
    // No "sent /hung" appears, since that request is left without an answer. "recv /next" follows
    // because the second request goes out once the first has been given up.
    EXPECT_EQ((QStringList{"recv /hung", "recv /next", "sent /next"}), server.events());
}

TEST(HttpTransport, AbortReportsMinus42OnceAndOnlyForTheAbortedContext) {
    useTimeout(60000);
    RawResponder server(keepOrHang());
    HttpBase& http = HttpBase::getInstance();
    RecordingCallback callback;
    QObject aborted;
    QObject kept;
    AsyncTarget t1;
    AsyncTarget t2;
    ASSERT_EQ(KD_OK, http.asyncPost(server.base() + "hang", {}, "x", &t1.headers, t1.buffer.data(), 4096,
                                    &t1.received, &callback, &aborted, false, false));
    ASSERT_EQ(KD_OK, http.asyncPost(server.base() + "keep", {}, "x", &t2.headers, t2.buffer.data(), 4096,
                                    &t2.received, &callback, &kept, false, false));
    // Both requests have to be at the server before the abort; otherwise it might hit one that has
    // not gone out yet, which is a different situation.
    ASSERT_TRUE(server.waitForRequests(2));
    QObject idle;
    EXPECT_EQ(KD_OK, http.abortReply(&callback, &idle));  // nothing in flight: no callback
    EXPECT_EQ(KD_OK, http.abortReply(&callback, &aborted));
    ASSERT_TRUE(callback.waitFor(2));
    // Spare time after the second callback, so that a wrong third one would be recorded before the
    // exact count is checked.
    QTest::qWait(100);
    const auto results = callback.taken();
    ASSERT_EQ(2, results.size());
    // The aborted request comes first because "/keep" is answered only after 400 ms. The casts
    // give both pairs the element type of the recorded list, so that they can be compared.
    EXPECT_EQ(qMakePair(int(KD_NETWORK_ABORTED), static_cast<QObject*>(&aborted)), results[0]);
    EXPECT_EQ(qMakePair(int(KD_OK), static_cast<QObject*>(&kept)), results[1]);
    // A second abort of a finished context changes nothing.
    EXPECT_EQ(KD_OK, http.abortReply(&callback, &aborted));
    QTest::qWait(50);
    EXPECT_EQ(2, callback.taken().size());
}

namespace {

// Runs in a child process of its own (the transport is process-wide): returns 0 when shutdown
// called back the request in flight with -42 and every later request failed at once.
int shutdownScenario() {
    // Each step that goes wrong returns its own number from 2 to 8. The parent process sees
    // nothing but the exit code, so that number tells which step failed.
    useTimeout(60000);
    RawResponder server([](const RawResponder::Request&) {
        RawResponder::Answer a;
        a.hang = true;
        return a;
    });
    HttpBase& http = HttpBase::getInstance();
    {
        // Starts the blocking-request thread as well.
        RawResponder quick([](const RawResponder::Request&) {
            RawResponder::Answer a;
            a.bytes = RawResponder::response(200, "{}");
            return a;
        });
        RawHeaderPairList headers;
        QByteArray body;
        // The inner server is needed for this one answered request and is gone at the end of the
        // block; the outer one answers nothing, so a blocking request to it would wait for the
        // full timeout.
        if (http.syncPost(quick.base() + "x", {}, "x", headers, body) != KD_OK) {
            return 2;
        }
    }
    RecordingCallback callback;
    QObject context;
    AsyncTarget target;
    // The request has to be accepted and has to have reached the server before shutdown() is
    // called, or there would be nothing in flight to abort. The wait is skipped when the request
    // was refused.
    if (http.asyncPost(server.base() + "hang", {}, "x", &target.headers, target.buffer.data(), 4096,
                       &target.received, &callback, &context, false, false) != KD_OK ||
        !server.waitForRequests(1)) {
        return 3;
    }
    // A chunk request in flight on the chunk transport is called back as well.
    QObject chunkContext;
    AsyncTarget chunkTarget;
    if (CurlChunkTransport::instance().post(server.base() + "chunk", {}, "x", 1, &chunkTarget.headers,
                                            chunkTarget.buffer.data(), 4096, &chunkTarget.received, &callback,
                                            &chunkContext, false, false) != KD_OK ||
        !server.waitForRequests(2)) {
        return 7;
    }
    http.shutdown();
    // The list is read straight after shutdown() without waiting, so both callbacks must have been
    // made by the time it returns. Which of the two came first is left open.
    if (!http.isShutDown() || callback.taken().size() != 2 ||
        callback.taken()[0].first != KD_NETWORK_ABORTED || callback.taken()[1].first != KD_NETWORK_ABORTED) {
        return 4;
    }
    // After the shutdown the refusal is the return value itself. The count of two at the end of
    // the function shows that such a request makes no callback in addition.
    if (CurlChunkTransport::instance().post(server.base() + "chunk", {}, "x", 1, &chunkTarget.headers,
                                            chunkTarget.buffer.data(), 4096, &chunkTarget.received, &callback,
                                            &chunkContext, false, false) != KD_NETWORK_ERR_OF_OTHER_REASON) {
        return 8;
    }
    RawHeaderPairList headers;
    QByteArray body;
    if (http.syncPost(server.base() + "x", {}, "x", headers, body) != KD_NETWORK_ERR_OF_OTHER_REASON ||
        http.asyncPost(server.base() + "x", {}, "x", &target.headers, target.buffer.data(), 4096,
                       &target.received, &callback, &context, false,
                       false) != KD_NETWORK_ERR_OF_OTHER_REASON) {
        return 5;
    }
    http.shutdown();  // a second call does nothing
    return callback.taken().size() == 2 ? 0 : 6;
}

// Uses both threads and leaves without any explicit shutdown.
int exitWithoutShutdownScenario() {
    useTimeout(60000);
    RawResponder server([](const RawResponder::Request&) {
        RawResponder::Answer a;
        a.bytes = RawResponder::response(200, "{}");
        return a;
    });
    RawHeaderPairList headers;
    QByteArray body;
    // The blocking request starts one thread and the asynchronous request below starts the other,
    // so both are running when the process leaves.
    if (HttpBase::getInstance().syncPost(server.base() + "x", {}, "x", headers, body) != KD_OK) {
        return 2;
    }
    RecordingCallback callback;
    QObject context;
    AsyncTarget target;
    HttpBase::getInstance().asyncPost(server.base() + "y", {}, "x", &target.headers, target.buffer.data(),
                                      4096, &target.received, &callback, &context, false, false);
    // Waiting also keeps the local buffers and the callback alive until the transport has finished
    // with them. A request that was not accepted shows up here too, as a wait that times out.
    return callback.waitFor(1) ? 0 : 3;
}

}  // namespace

TEST(HttpTransport, ShutdownCallsBackRequestsInFlightAndStopsBothThreads) {
    // In this style the child process runs the test program anew and goes straight to this test. A
    // plain fork would copy just the calling thread, so transport threads started by earlier tests
    // would be missing in the child while their state still claimed that they exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(shutdownScenario()), ::testing::ExitedWithCode(0), "");
}

TEST(HttpTransport, ProcessExitStopsTheThreadsWithoutExplicitShutdown) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // exit() runs the destructors of static objects, which is where the threads have to end. A
    // crash by signal does not count as an exit with code 0, and threads that were waited for in
    // vain would keep the child from ending.
    EXPECT_EXIT(exit(exitWithoutShutdownScenario()), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------
// The chunk requests' transport (libcurl): the same contract as the asynchronous POST.

namespace {

// |body| must stay valid until the callback.
int postChunk(const QString& url, const QByteArray& body, AsyncTarget& target, RecordingCallback& callback,
              QObject& context, const RawHeaderPairList& headers = {}) {
    // The body is passed as pointer and length, so this call keeps no share of the byte array.
    // That is why the callers use named variables or kBody; a temporary would be destroyed before
    // the transport has sent it.
    return CurlChunkTransport::instance().post(url, headers, body.constData(), body.size(), &target.headers,
                                               target.buffer.data(), target.buffer.size(), &target.received,
                                               &callback, &context, false, false);
}

// Lives as long as the process, so its bytes stay valid for any request, including one that is
// still running when a test leaves early.
const QByteArray kBody("x");

// Header names are compared without regard to case, as HTTP has it. The first match wins, and
// |value| is written only on a match; when the header is missing it keeps what an earlier lookup
// stored.
bool hasHeader(const RawResponder::Request& request, const QByteArray& name, QByteArray* value = nullptr) {
    for (const auto& h : request.headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            if (value) {
                *value = h.second;
            }
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(ChunkTransport, MapsEveryOutcomeAsTheAsynchronousPostDoes) {
    useTimeout(60000);
    for (const MappingCase& c : mappingCases()) {
        SCOPED_TRACE(c.name);
        const QByteArray raw = c.raw;
        RawResponder server(answerWith(raw));
        const QString url = caseUrl(c, server);
        RecordingCallback callback;
        QObject context;
        AsyncTarget target;
        const QByteArray body = QByteArrayLiteral("c=%7B%7D\r\n");
        // The code in asyncResult is expected from the callback, just as for the asynchronous
        // POST. The return value merely says that the request was taken on, which holds for the
        // refused and relative addresses as well.
        ASSERT_EQ(KD_OK, postChunk(url, body, target, callback, context, {{"tuid", "5"}, {"t", "1800"}}));
        ASSERT_TRUE(callback.waitFor(1));
        const auto results = callback.taken();
        ASSERT_EQ(1, results.size());
        EXPECT_EQ(c.asyncResult, results[0].first);
        EXPECT_EQ(&context, results[0].second);
        // The request that went out is examined just for the delivered rows: they have a server
        // that recorded it, whereas nothing arrives for the refused port or the relative URL.
        if (c.delivered) {
            const QByteArray expectedBody = c.raw.mid(c.raw.indexOf("\r\n\r\n") + 4);
            ASSERT_EQ(expectedBody.size(), target.received);
            EXPECT_EQ(expectedBody, target.buffer.left(target.received));
            expectOrderedHeaders(target.headers);
            // What went out: the body as it was, the form type, no wait for "100 Continue".
            const auto requests = server.requests();
            ASSERT_EQ(1, requests.size());
            EXPECT_EQ(body, requests[0].body);
            QByteArray type;
            EXPECT_TRUE(hasHeader(requests[0], "Content-Type", &type));
            EXPECT_EQ(QByteArray("application/x-www-form-urlencoded"), type);
            EXPECT_FALSE(hasHeader(requests[0], "Expect"));
        } else {
            EXPECT_EQ(-7, target.received);
            ASSERT_EQ(1, target.headers.size());
        }
    }
}

TEST(ChunkTransport, LongReplyFailsWithMinus70AndASilentServerWithMinus43) {
    RawResponder server([](const RawResponder::Request& r) {
        RawResponder::Answer a;
        a.hang = r.path == "/silent";
        a.bytes = RawResponder::response(200, QByteArray(r.path == "/big" ? 600 : 512, 'b'));
        return a;
    });
    struct Case {
        const char* path;
        int result;
        int received;
    };
    // With a 512-byte buffer, "big" sends 600 bytes and overflows, "fits" sends exactly 512, and
    // "silent" sends nothing. The -7 is the start value of AsyncTarget and means that no length
    // was written.
    for (const Case& c : {Case{"big", KD_API_PARSE_ERROR, -7}, Case{"fits", KD_OK, 512},
                          Case{"silent", KD_NETWORK_ERR_OF_OTHER_REASON, -7}}) {
        SCOPED_TRACE(c.path);
        // Set anew for every row, as the rows share one server but not one timeout. With 60
        // seconds the first two cannot fail for lack of time, so their results come from the reply
        // size alone.
        useTimeout(QByteArray(c.path) == "silent" ? 800 : 60000);
        RecordingCallback callback;
        QObject context;
        AsyncTarget target(512);
        ASSERT_EQ(KD_OK, postChunk(server.base() + c.path, kBody, target, callback, context));
        ASSERT_TRUE(callback.waitFor(1));
        ASSERT_EQ(1, callback.taken().size());
        EXPECT_EQ(c.result, callback.taken()[0].first);
        EXPECT_EQ(c.received, target.received);
    }
}

TEST(ChunkTransport, AbortReportsMinus42OnceAndOnlyForTheAbortedContext) {
    useTimeout(60000);
    RawResponder server(keepOrHang());
    CurlChunkTransport& transport = CurlChunkTransport::instance();
    RecordingCallback callback;
    QObject aborted;
    QObject kept;
    AsyncTarget t1;
    AsyncTarget t2;
    ASSERT_EQ(KD_OK, postChunk(server.base() + "hang", kBody, t1, callback, aborted));
    ASSERT_EQ(KD_OK, postChunk(server.base() + "keep", kBody, t2, callback, kept));
    // Ensures that both requests are in flight; "/keep" then has 400 ms left, which the aborts
    // below fit into.
    ASSERT_TRUE(server.waitForRequests(2));
    QObject idle;
    transport.abort(&callback, &idle);  // nothing in flight: no callback
    transport.abort(&callback, &aborted);
    // The abort has been carried out when it returns.
    ASSERT_EQ(1, callback.taken().size());
    EXPECT_EQ(qMakePair(int(KD_NETWORK_ABORTED), static_cast<QObject*>(&aborted)), callback.taken()[0]);
    ASSERT_TRUE(callback.waitFor(2));
    EXPECT_EQ(qMakePair(int(KD_OK), static_cast<QObject*>(&kept)), callback.taken()[1]);
    // The overload for several contexts gets two that have both finished. It must find nothing to
    // do, so the count stays at two after the pause.
    transport.abort(&callback, QVector<QObject*>{&aborted, &kept});
    QTest::qWait(50);
    EXPECT_EQ(2, callback.taken().size());
}

// The chunk requests in flight are spread over the transport's threads: six at once (as many as a
// transfer keeps in flight) each get their own whole reply exactly once, and one abort of all of
// them ends every one of them before it returns, whichever thread runs it.
TEST(ChunkTransport, SixRequestsAtOnceGetTheirOwnRepliesAndOneAbortEndsThemAll) {
    useTimeout(60000);
    constexpr int kCount = 6;
    const auto bodyOf = [](const QByteArray& path) {
        // Each body is 300 KiB, too much to arrive in one piece, so the six replies overlap in
        // time. The content depends on the last character of the path: "/reply0" starts with 'r'
        // (21 + 48 = 69, and 69 % 26 = 17) and "/reply1" with 's'. Bytes that ended up in another
        // request's buffer would therefore be noticed.
        QByteArray body(300 * 1024, Qt::Uninitialized);
        for (int i = 0; i < body.size(); ++i) {
            body[i] = char('a' + (i / 7 + path.size() * 3 + path.at(path.size() - 1)) % 26);
        }
        return body;
    };
    RawResponder server([&](const RawResponder::Request& r) {
        RawResponder::Answer a;
        a.hang = r.path.startsWith("/hang");
        a.bytes = RawResponder::response(200, bodyOf(r.path));
        return a;
    });
    CurlChunkTransport& transport = CurlChunkTransport::instance();
    for (const char* kind : {"reply", "hang"}) {
        SCOPED_TRACE(kind);
        const bool hang = QByteArray(kind) == "hang";
        RecordingCallback callback;
        // Contexts and targets are held by pointer because the transport keeps their addresses
        // while the vectors grow. Storing the objects directly in the vector would move the
        // targets on a reallocation and leave the transport with dangling pointers.
        std::vector<std::unique_ptr<QObject>> contexts;
        std::vector<std::unique_ptr<AsyncTarget>> targets;
        QVector<QObject*> all;
        for (int i = 0; i < kCount; ++i) {
            contexts.emplace_back(new QObject);
            targets.emplace_back(new AsyncTarget(512 * 1024));
            all.append(contexts.back().get());
            ASSERT_EQ(KD_OK, postChunk(server.base() + kind + QString::number(i), kBody, *targets.back(),
                                       callback, *contexts.back()));
        }
        if (hang) {
            // The server counts requests over both rounds: six came in the reply round, so all six
            // of the hang round have arrived when the total is twelve.
            ASSERT_TRUE(server.waitForRequests(2 * kCount));
            transport.abort(&callback, all);
            // Checked without waiting, because the abort has to have finished with every request,
            // on whichever thread, before it returns.
            ASSERT_EQ(kCount, callback.taken().size());
        } else {
            ASSERT_TRUE(callback.waitFor(kCount));
        }
        // Leaves time for a surplus callback to be recorded before the exact count is taken.
        QTest::qWait(50);
        const auto results = callback.taken();
        ASSERT_EQ(kCount, results.size());
        for (int i = 0; i < kCount; ++i) {
            SCOPED_TRACE(i);
            // Results are matched by context and not by position, since requests running on
            // several threads may finish in any order.
            int calls = 0;
            for (const auto& result : results) {
                if (result.second == contexts[size_t(i)].get()) {
                    ++calls;
                    EXPECT_EQ(hang ? int(KD_NETWORK_ABORTED) : int(KD_OK), result.first);
                }
            }
            EXPECT_EQ(1, calls);
            if (!hang) {
                const QByteArray expected = bodyOf("/reply" + QByteArray::number(i));
                ASSERT_EQ(expected.size(), targets[size_t(i)]->received);
                // Compared with == inside EXPECT_TRUE, which prints just a boolean on failure;
                // EXPECT_EQ would print both bodies of 300 KiB.
                EXPECT_TRUE(targets[size_t(i)]->buffer.left(expected.size()) == expected);
            }
        }
    }
}

// The transport keeps the easy handles of finished requests for the next ones: a request after an
// aborted, an overflowing or a timed-out one goes out whole and with its own headers only.
TEST(ChunkTransport, RequestAfterAFailedOneOnAReusedHandleIsClean) {
    CurlChunkTransport& transport = CurlChunkTransport::instance();
    for (const char* failing : {"hang", "big", "silent"}) {
        SCOPED_TRACE(failing);
        RawResponder server([](const RawResponder::Request& r) {
            RawResponder::Answer a;
            a.hang = r.path == "/hang" || r.path == "/silent";
            a.bytes = RawResponder::response(200, QByteArray(r.path == "/big" ? 600 : 16, 'b'));
            return a;
        });
        // The silent round has to end through the timeout. In the other two rounds it stays long,
        // so that the abort or the overflow is what ends the request.
        useTimeout(QByteArray(failing) == "silent" ? 800 : 60000);
        RecordingCallback callback;
        QObject first;
        AsyncTarget t1(512);
        const QByteArray firstBody(300, 'f');
        // The first request carries what could leak into the next one: a body of 300 bytes, a
        // header of its own and a content type that differs from the default. Each of them is
        // looked for in the second request.
        ASSERT_EQ(KD_OK, postChunk(server.base() + failing, firstBody, t1, callback, first,
                                   {{"tuid", "5"}, {"X-First", "only"}, {"Content-Type", "text/plain"}}));
        if (QByteArray(failing) == "hang") {
            // Aborting after the server has seen the request means that the handle is in the
            // middle of a transfer and not still waiting to start.
            ASSERT_TRUE(server.waitForRequests(1));
            transport.abort(&callback, &first);
        }
        ASSERT_TRUE(callback.waitFor(1));
        EXPECT_NE(KD_OK, callback.taken()[0].first);

        // The second request is meant to succeed, so the short timeout of the silent round must
        // not apply to it.
        useTimeout(60000);
        QObject second;
        AsyncTarget t2(512);
        const QByteArray secondBody("s=1");
        ASSERT_EQ(KD_OK,
                  postChunk(server.base() + "next", secondBody, t2, callback, second, {{"tuid", "6"}}));
        // The callback object is shared by both requests, so the second one is complete when the
        // total reaches two, and its result is at index 1.
        ASSERT_TRUE(callback.waitFor(2));
        EXPECT_EQ(qMakePair(int(KD_OK), static_cast<QObject*>(&second)), callback.taken()[1]);
        EXPECT_EQ(16, t2.received);
        const auto requests = server.requests();
        ASSERT_EQ(2, requests.size());
        const RawResponder::Request& next = requests[1];
        EXPECT_EQ(QByteArray("POST"), next.method);
        EXPECT_EQ(QByteArray("/next"), next.path);
        EXPECT_EQ(secondBody, next.body);
        QByteArray value;
        EXPECT_TRUE(hasHeader(next, "tuid", &value));
        EXPECT_EQ(QByteArray("6"), value);
        EXPECT_TRUE(hasHeader(next, "Content-Type", &value));
        EXPECT_EQ(QByteArray("application/x-www-form-urlencoded"), value);
        // The length must be 3, for "s=1". A handle that kept the old size would announce 300
        // bytes and the server would wait for the rest.
        EXPECT_TRUE(hasHeader(next, "Content-Length", &value));
        EXPECT_EQ(QByteArray::number(secondBody.size()), value);
        // "X-First" would be left over from the request before. libcurl adds "Accept" by itself
        // unless told otherwise, and may add the last two depending on the body and the proxy;
        // none of them belongs in a chunk request.
        for (const char* absent : {"X-First", "Accept", "Expect", "Proxy-Connection"}) {
            EXPECT_FALSE(hasHeader(next, absent)) << absent;
        }
    }
}

// The chunk transport takes the proxy Qt's manager would take: the application proxy (never for a
// loopback address), and the environment's proxy variables only where Qt reads them.
TEST(ChunkTransport, TakesTheProxyQtsManagerWouldTake) {
    useTimeout(60000);
    RawResponder proxy([](const RawResponder::Request&) {
        RawResponder::Answer a;
        a.bytes = RawResponder::response(200, "{}");
        return a;
    });
    const QUrl proxyUrl(proxy.base());
    // Names under .invalid are reserved and do not resolve, so a request to this address can
    // succeed only if a proxy takes it.
    const QString remote = QStringLiteral("http://api.tervio.invalid/clouddrive");
    const auto run = [&](const QString& url) {
        RecordingCallback callback;
        QObject context;
        AsyncTarget target;
        EXPECT_EQ(KD_OK, postChunk(url, kBody, target, callback, context));
        EXPECT_TRUE(callback.waitFor(1));
        // value(0) yields a default pair when no callback came, so a timeout is reported by the
        // expectation above instead of by an index out of range.
        return callback.taken().value(0).first;
    };
    // Qt told not to look at the system's settings: the variables stay unused.
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    // libcurl looks at http_proxy on its own when no proxy setting is given to it. If the
    // transport left the choice to libcurl, this request would reach the proxy and succeed.
    qputenv("http_proxy", proxy.base().toUtf8());
    qputenv("HTTP_PROXY", proxy.base().toUtf8());
    EXPECT_EQ(KD_NETWORK_ERR_OF_OTHER_REASON, run(remote));  // no such host, and no proxy either
    EXPECT_EQ(0, proxy.requests().size());
    // Removed before the next part, so that a success there can be due to the application proxy
    // alone.
    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");

    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, proxyUrl.host(), quint16(proxyUrl.port())));
    EXPECT_EQ(KD_OK, run(remote));
    RawResponder local([](const RawResponder::Request&) {
        RawResponder::Answer a;
        a.bytes = RawResponder::response(200, "{}");
        return a;
    });
    // The application proxy is still set here. The counts below show that the loopback address was
    // contacted directly: one request at the local server, and still a single one at the proxy.
    EXPECT_EQ(KD_OK, run(local.base() + "clouddrive"));
    // The application proxy applies to the whole process. It is reset before the ASSERT below,
    // which could leave the test and pass the proxy on to later ones.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    EXPECT_EQ(1, local.requests().size());
    ASSERT_EQ(1, proxy.requests().size());
    // A proxy is asked for the whole address.
    EXPECT_EQ(remote.toUtf8(), proxy.requests()[0].path);
}

// The blocking requests carry the headers that a Qt request built from the caller's list carries
// (a later header of a name replaces an earlier one, a null value removes the name, the form
// content type unless the caller names one, no content type on a GET), and nothing of the request
// before them on the same handle and connection: neither its method, body nor headers.
TEST(HttpTransport, BlockingRequestsSendTheHeadersOfAQtRequestAndNothingOfTheLastOne) {
    useTimeout(60000);
    RawResponder server([](const RawResponder::Request&) {
        RawResponder::Answer a;
        // No "Connection: close" and, in the next line, no closing by the server: together they
        // keep the connection usable for the following request. The Content-Length is then what
        // tells the client where the reply ends.
        a.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        a.close = false;
        return a;
    });
    // The order of the rows matters, because all of them go over one handle. A GET follows a POST
    // with its own content type, and POSTs and GETs then alternate, so a method, body or header
    // that stuck to the handle would appear in the next row.
    const struct {
        const char* name;
        RawHeaderPairList headers;
        bool post;
    } cases[] = {
        {"plain", {{"tuid", "5"}, {"accessToken", "tok"}, {"t", "100"}, {"ts", "0"}}, true},
        {"a later header replaces an earlier one",
         {{"t", "1"}, {"X-A", "a"}, {"T", "2"}, {"x-a", "b"}},
         true},
        {"a null value removes the name", {{"accessToken", QByteArray()}, {"t", "3"}}, true},
        {"an empty value is sent", {{"accessToken", ""}, {"t", "4"}}, true},
        {"the caller's content type", {{"content-type", "text/plain"}, {"t", "5"}}, true},
        {"a get", {{"t", "6"}, {"Content-Type", "text/plain"}, {"X-Get", "1"}}, false},
        {"a post after a get", {{"t", "7"}}, true},
        {"a get after a post", {{"t", "8"}}, false},
        {"a post without headers", {}, true},
    };
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The running number makes path and body differ from row to row; the fourth request, for
        // example, asks for "/clouddrive3" with the body "c=3". A body left over from the request
        // before would be recognised.
        const QString url = server.base() + "clouddrive" + QString::number(sent);
        const QByteArray body = c.post ? "c=" + QByteArray::number(sent) : QByteArray();
        RawHeaderPairList replyHeaders;
        QByteArray replyBody;
        if (c.post) {
            ASSERT_EQ(KD_OK, HttpBase::getInstance().syncPost(url, c.headers, body, replyHeaders, replyBody));
        } else {
            ASSERT_EQ(KD_OK, HttpBase::getInstance().syncGet(url, c.headers, replyHeaders, replyBody));
        }
        ++sent;
        ASSERT_TRUE(server.waitForRequests(sent));
        const RawResponder::Request got = server.requests().value(sent - 1);
        EXPECT_EQ(QByteArray(c.post ? "POST" : "GET"), got.method);
        // base() ends with a slash, which is the first character of the path; cutting one
        // character earlier keeps it.
        EXPECT_EQ(url.mid(server.base().size() - 1).toUtf8(), got.path);
        EXPECT_EQ(body, got.body);
        // What Qt's request would carry, in its order.
        QNetworkRequest qt = HttpBase::buildRequest(url, c.headers);
        // An invalid QVariant makes Qt remove the header. This way the expected list of a GET has
        // no content type, even in the row where the caller supplied one.
        if (!c.post) {
            qt.setHeader(QNetworkRequest::ContentTypeHeader, QVariant());
        }
        RawHeaderPairList expected;
        for (const QByteArray& name : qt.rawHeaderList()) {
            expected.append(qMakePair(name, qt.rawHeader(name)));
        }
        // Qt's header list does not hold the length, as it is not part of what the caller set, so
        // it is added by hand. It stands at the end, which is where the received list is sorted to
        // as well.
        if (c.post) {
            expected.append(qMakePair(QByteArray("Content-Length"), QByteArray::number(body.size())));
        }
        // The transport's own: the host and the encodings it inflates (Qt's manager sent them too).
        RawHeaderPairList carried;
        for (const auto& h : got.headers) {
            if (h.first.compare("Host", Qt::CaseInsensitive) != 0 &&
                h.first.compare("Accept-Encoding", Qt::CaseInsensitive) != 0) {
                carried.append(h);
            }
        }
        // libcurl writes Content-Length right after the caller's headers.
        std::stable_sort(carried.begin(), carried.end(), [](const auto& a, const auto& b) {
            return a.first.compare("Content-Length", Qt::CaseInsensitive) != 0 &&
                   b.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
        });
        // Both lists become lines of the form "name: value", so the comparison covers order, value
        // and the exact case of the name, and a failure prints readable text.
        const auto lines = [](const RawHeaderPairList& list) {
            std::vector<std::string> out;
            for (const auto& h : list) {
                out.push_back((h.first + ": " + h.second).toStdString());
            }
            return out;
        };
        EXPECT_EQ(lines(expected), lines(carried));
    }
    // All on one connection: the handle was kept from one request to the next.
    EXPECT_EQ(1, server.connections());
}

// Both libcurl paths take the proxy in force when each request is made: the user may change it at
// any moment, and the next request goes the new way.
TEST(HttpTransport, EveryRequestTakesTheProxyInForceWhenItIsMade) {
    useTimeout(60000);
    const auto proxyServer = []() {
        return std::make_unique<RawResponder>([](const RawResponder::Request&) {
            RawResponder::Answer a;
            a.bytes = RawResponder::response(200, "{}");
            return a;
        });
    };
    const auto first = proxyServer();
    const auto second = proxyServer();
    const QString remote = QStringLiteral("http://api.tervio.invalid/clouddrive");
    // A null pointer selects no proxy at all. The change affects the whole process and concerns
    // both the blocking and the chunk path.
    const auto useProxy = [](const RawResponder* server) {
        if (!server) {
            QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
            return;
        }
        const QUrl url(server->base());
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, url.host(), quint16(url.port())));
    };
    const auto blocking = [&]() {
        RawHeaderPairList replyHeaders;
        QByteArray replyBody;
        return HttpBase::getInstance().syncPost(remote, {{"t", "5"}}, "c=", replyHeaders, replyBody);
    };
    const auto chunk = [&]() {
        // Callback, context and target are local, so the wait below is also what keeps them alive
        // until the transport has made its call.
        RecordingCallback callback;
        QObject context;
        AsyncTarget target;
        EXPECT_EQ(KD_OK, postChunk(remote, kBody, target, callback, context));
        EXPECT_TRUE(callback.waitFor(1));
        return callback.taken().value(0).first;
    };
    QNetworkProxyFactory::setUseSystemConfiguration(false);
    // The two counts are running totals of the steps that went through each proxy, not of
    // requests. Switching back to the first proxy at the end shows that an earlier choice can
    // return after a step without any proxy.
    const struct {
        const RawResponder* proxy;
        int result;
        int first;
        int second;
    } steps[] = {
        {first.get(), KD_OK, 1, 0},
        {second.get(), KD_OK, 1, 1},
        {nullptr, KD_NETWORK_ERR_OF_OTHER_REASON, 1, 1},  // no such host without a proxy
        {first.get(), KD_OK, 2, 1},
    };
    int step = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(step++);
        useProxy(s.proxy);
        EXPECT_EQ(s.result, blocking());
        EXPECT_EQ(s.result, chunk());
        // Each step sends one blocking and one chunk request, hence the factor of two. After the
        // last step the first proxy has seen 2 * 2 = 4 requests and the second 2 * 1 = 2; a path
        // that held on to the previous proxy would shift these numbers.
        EXPECT_EQ(2 * s.first, first->requests().size());
        EXPECT_EQ(2 * s.second, second->requests().size());
    }
    // Both proxy servers end with this test, so the application proxy must not go on pointing at
    // them.
    useProxy(nullptr);
}

#include "test_transport.moc"
