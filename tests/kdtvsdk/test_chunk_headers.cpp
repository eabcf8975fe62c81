// The header lines of the chunk requests as they reach the wire: the envelope's headers in the
// envelope's order, with only the framing of HTTP/1.1 around them.
#include <gtest/gtest.h>

#include <QNetworkProxy>
#include <QTest>
#include <QUrl>

#include "RawResponder.h"
#include "kdtvsdk/ChunkHandlers.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdtvsdk/internal/TervioEnvelope.h"
#include "kdutils/kdErrorCode.h"

using kdtest::RawResponder;

namespace {

class SendProbe : public CSendChunkHandler {
public:
    SendProbe() : CSendChunkHandler(nullptr) { m_buffMaxSize = kReplyAreaSize; }
    void OnCallback(int result) override { results.push_back(result); }
    std::vector<int> results;
};

class RecvProbe : public CRecvChunkHandler {
public:
    RecvProbe(char* buffer, int capacity) : CRecvChunkHandler(buffer) { m_buffMaxSize = capacity; }
    void OnCallback(int result) override { results.push_back(result); }
    std::vector<int> results;
};

// Answers every command with its response command and, for a download, the chunk's bytes; it is
// the API host itself, or the HTTP proxy in front of |apiHost|.
class ChunkServer {
public:
    explicit ChunkServer(const QString& apiHost = QString())
        : server([](const RawResponder::Request& r) {
              QByteArray t;
              for (const auto& h : r.headers) {
                  if (h.first == "t") {
                      t = h.second;
                  }
              }
              int expected = -1;
              TervioEnvelope::getRspCommmand(t.toInt(), expected);
              RawResponder::Answer a;
              a.bytes = RawResponder::response(200, t == "1200" ? QByteArray(8, 'c') : QByteArray("{}"),
                                               {{"t", QByteArray::number(expected)}});
              return a;
          }) {
        TervioSdkSettings settings;
        settings.https = false;
        settings.apiHost = apiHost.isEmpty() ? QStringLiteral("127.0.0.1:%1").arg(server.port()) : apiHost;
        setTervioSdkSettings(settings);
        TervioAPI::getInstance().backgroundLogin(9, "A1", "R1");
        if (!apiHost.isEmpty()) {
            QNetworkProxy::setApplicationProxy(
                QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", server.port()));
        }
    }
    ~ChunkServer() {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        TervioAPI::getInstance().backgroundLogin(0, "", "");
    }

    RawResponder server;
};

// The header names in their order, joined by ",".
std::string names(const RawResponder::Request& r) {
    QList<QByteArray> out;
    for (const auto& h : r.headers) {
        out.append(h.first);
    }
    return out.join(',').toStdString();
}

QByteArray value(const RawResponder::Request& r, const QByteArray& name) {
    for (const auto& h : r.headers) {
        if (h.first == name) {
            return h.second;
        }
    }
    return QByteArray();
}

}  // namespace

// Direct, and through an HTTP proxy (which is asked for the whole address).
TEST(ChunkRequests, HeaderLinesAreTheEnvelopesInItsOrder) {
    for (const QString& apiHost : {QString(), QStringLiteral("api.tervio.invalid")}) {
        SCOPED_TRACE(apiHost.toStdString());
        ChunkServer cloud(apiHost);
        const QByteArray path =
            apiHost.isEmpty() ? QByteArray("/clouddrive") : "http://" + apiHost.toUtf8() + "/clouddrive";

        std::vector<char> upload(4096, 'u');
        SendProbe send;
        send.setHandlerMember(5005, 71, 72, 8, upload.data() + 1024);
        ASSERT_EQ(KD_OK, TervioAPI::getInstance().sendChunk(&send));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !send.results.empty(); }, 20000));
        EXPECT_EQ(std::vector<int>{KD_OK}, send.results);

        std::vector<char> download(64, 0);
        RecvProbe recv(download.data(), int(download.size()));
        recv.setHandlerMember(-6, 81, 82, 8);
        ASSERT_EQ(KD_OK, TervioAPI::getInstance().recvChunk(&recv));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !recv.results.empty(); }, 20000));
        EXPECT_EQ(std::vector<int>{KD_OK}, recv.results);

        const auto requests = cloud.server.requests();
        ASSERT_EQ(2, requests.size());
        // Host and Content-Length frame an HTTP/1.1 request; every other line is the envelope's: no
        // "Accept", "User-Agent", "Expect" or any other header of the HTTP library's own.
        const std::string expected = "Host,tuid,accessToken,t,ts,Content-Type,Content-Length";
        for (const RawResponder::Request& r : requests) {
            SCOPED_TRACE(value(r, "t").toStdString());
            EXPECT_EQ(QByteArray("POST"), r.method);
            EXPECT_EQ(path, r.path);
            EXPECT_EQ(expected, names(r));
            EXPECT_EQ(QByteArray("A1"), value(r, "accessToken"));
            EXPECT_EQ(QByteArray("0"), value(r, "ts"));
            EXPECT_EQ(QByteArray::number(r.body.size()), value(r, "Content-Length"));
        }
        EXPECT_EQ(QByteArray("300"), value(requests[0], "t"));
        EXPECT_EQ(QByteArray("5005"), value(requests[0], "tuid"));
        EXPECT_EQ("multipart/form-data; boundary=" + QByteArray(TervioEnvelope::boundary),
                  value(requests[0], "Content-Type"));
        EXPECT_EQ(QByteArray("1200"), value(requests[1], "t"));
        EXPECT_EQ(QByteArray("-6"), value(requests[1], "tuid"));
        // The download's form body is declared as such, as on every other form request.
        EXPECT_EQ(QByteArray("application/x-www-form-urlencoded"), value(requests[1], "Content-Type"));
    }
}
