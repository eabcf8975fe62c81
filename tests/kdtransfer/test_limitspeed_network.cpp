/*
 * Runs a small HTTP server and a Qt client in one process and checks, by the limiter's byte
 * counters and the recorded waits, that their traffic is throttled while the hooks are in and left
 * alone once they are out. makeIdentity() supplies the TLS certificate, the fixture starts the
 * server on a free port, and get() and post() run the event loop that drives it. Both ends share
 * the process-wide limiter, so one body counts as sent by one end and as received by the other.
 * Counters are compared as differences between two marks(), so their starting values do not
 * matter.
 */
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <memory>

#include "LimiterFixture.h"

// End to end: Qt's network stack, plain and over TLS, moves its bytes through the interposed
// socket functions, so the installed limiter sees and throttles them. The process clock is a
// manual one: the waits are recorded, not slept.
namespace {

// A self-signed certificate for 127.0.0.1 (made in memory for the run).
struct TestIdentity {
    QSslCertificate certificate;
    QSslKey key;
};

// Both members are filled only at the very end, so each early return hands back null ones, which
// SetUp() asserts against.
TestIdentity makeIdentity() {
    TestIdentity id;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!pkey || !cert)
        return id;
    // The version field counts from zero: 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), pkey.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // The issuer is the certificate's own subject; together with the signature by its own key this
    // makes it self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // The client connects to an address, not a host name, so the match needs an IP entry among the
    // alternative names. CA:TRUE lets the same certificate stand as the trusted root in request().
    for (auto [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, "IP:127.0.0.1"},
                              {NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (!ext)
            return id;
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the names, dates, key and extensions; a
    // later change to one of them would break it.
    if (!X509_sign(cert.get(), pkey.get(), EVP_sha256()))
        return id;

    std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(certBio.get(), cert.get());
    PEM_write_bio_PrivateKey(keyBio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(certBio.get(), &data);
    // The pointer from BIO_get_mem_data() refers to the BIO's own memory. QByteArray copies the
    // bytes, so the result outlives the BIO.
    id.certificate = QSslCertificate(QByteArray(data, int(len)));
    len = BIO_get_mem_data(keyBio.get(), &data);
    id.key = QSslKey(QByteArray(data, int(len)), QSsl::Ec);
    return id;
}

// A minimal HTTP/1.1 server: "GET /data/<n>" answers n bytes of a pattern; "POST" answers
// the number of body bytes it received. Keeps connections open.
class MiniHttpServer : public QTcpServer {
public:
    // Null means plain HTTP. Only the pointer is kept, so the identity must outlive the server.
    explicit MiniHttpServer(const TestIdentity* tls) : m_tls(tls) {}

    // Steps through the letters by 5 (31 mod 26) and shifts by one more every 997 bytes, so that
    // lost or misplaced blocks show up: byte 0 is 'a', byte 1 is 'f', byte 997 is 'u'.
    static QByteArray pattern(int n) {
        QByteArray b(n, Qt::Uninitialized);
        for (int i = 0; i < n; ++i)
            b[i] = char('a' + (i * 31 + i / 997) % 26);
        return b;
    }

protected:
    void incomingConnection(qintptr fd) override {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            delete socket;
            return;
        }
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QIODevice::readyRead, socket, [socket, buffer] {
            buffer->append(socket->readAll());
            // TCP keeps no message borders: one read may hold half a request or several. The loop
            // answers each complete one and returns when the rest is incomplete.
            for (;;) {
                const int headerEnd = buffer->indexOf("\r\n\r\n");
                if (headerEnd < 0)
                    return;
                const QByteArray head = buffer->left(headerEnd);
                int length = 0;
                for (const QByteArray& line : head.split('\n')) {
                    // The name with its colon is 15 characters, hence mid(15); trimmed() also
                    // drops the '\r' left by splitting at '\n'. Without this header the length
                    // stays 0.
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toInt();
                }
                if (buffer->size() < headerEnd + 4 + length)
                    return;
                // Nothing is taken out before header, 4-byte end mark and body are all there, so
                // an incomplete request is simply parsed again at the next readyRead.
                buffer->remove(0, headerEnd + 4 + length);
                QByteArray body;
                if (head.startsWith("GET /data/")) {
                    // The prefix takes 10 characters: in "GET /data/65536 HTTP/1.1" the next space
                    // is at 15, so mid(10, 5) gives 65536.
                    body = pattern(head.mid(10, head.indexOf(' ', 10) - 10).toInt());
                } else {
                    body = QByteArray::number(length);
                }
                socket->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                    QByteArray::number(body.size()) + "\r\n\r\n");
                socket->write(body);
            }
        });
        connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        if (m_tls) {
            socket->setLocalCertificate(m_tls->certificate);
            socket->setPrivateKey(m_tls->key);
            socket->startServerEncryption();
        }
    }

private:
    const TestIdentity* m_tls;
};

class LimitSpeedNetworkTest : public kdtest::LimiterTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        LimiterTest::SetUp();
        if (tls()) {
            if (!QSslSocket::supportsSsl())
                GTEST_SKIP() << "no TLS support in Qt";
            identity = makeIdentity();
            ASSERT_FALSE(identity.certificate.isNull());
            ASSERT_FALSE(identity.key.isNull());
        }
        server = std::make_unique<MiniHttpServer>(tls() ? &identity : nullptr);
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost));
    }
    void TearDown() override {
        // The client goes first, then the server it is connected to, and the limiter is reset
        // last.
        nam.reset();
        server.reset();
        LimiterTest::TearDown();
    }

    bool tls() const { return GetParam(); }

    QNetworkRequest request(const QString& path) const {
        QNetworkRequest r(QUrl(QString("%1://127.0.0.1:%2%3")
                                   .arg(tls() ? "https" : "http")
                                   .arg(server->serverPort())
                                   .arg(path)));
        if (tls()) {
            // Verification stays on; the test certificate is the only trusted one.
            QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
            conf.setCaCertificates({identity.certificate});
            conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
            r.setSslConfiguration(conf);
        }
        r.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
        return r;
    }

    // Runs one request to its end and returns the body (empty on error, with a failure).
    QByteArray run(QNetworkReply* reply) {
        // Takes ownership: the reply is deleted on return, before TearDown() deletes its manager.
        std::unique_ptr<QNetworkReply> guard(reply);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished()) {
            // wait() runs the event loop, in which the server answers too. Its 60 s are real time,
            // while the throttles' waits pass only on the manual clock.
            EXPECT_TRUE(finished.wait(60000));
        }
        EXPECT_EQ(reply->error(), QNetworkReply::NoError) << reply->errorString().toStdString();
        return reply->readAll();
    }
    QByteArray get(int bytes) { return run(nam->get(request(QString("/data/%1").arg(bytes)))); }
    QByteArray post(const QByteArray& body) { return run(nam->post(request("/upload"), body)); }

    TestIdentity identity;
    std::unique_ptr<MiniHttpServer> server;
    std::unique_ptr<QNetworkAccessManager> nam = std::make_unique<QNetworkAccessManager>();
};

constexpr int kRate = 64 * 1024;  // 64 KB/s both ways

TEST_P(LimitSpeedNetworkTest, DownloadAndUploadGoThroughTheLimiter) {
    limiter->wsaSendHook();
    limiter->wsaRecvHook();
    limiter->setMaxSendspeed(kRate);
    limiter->setMaxRecvspeed(kRate);

    const int size = 300 * 1024;
    auto before = marks();
    const QByteArray body = get(size);
    EXPECT_EQ(body.size(), size);
    EXPECT_TRUE(body == MiniHttpServer::pattern(size));
    auto after = marks();
    // The server's writes and the client's reads of the body (TLS adds its framing).
    EXPECT_GE(after.sent - before.sent, uint64_t(size));
    EXPECT_GE(after.received - before.received, uint64_t(size));
    // Moving 300 KiB at 64 KB/s takes at least about 4.7 s of (manual) time.
    EXPECT_GE(after.slept - before.slept, int64_t(double(size) * 1000 / kRate * 0.95));

    const QByteArray upload = MiniHttpServer::pattern(200 * 1024);
    before = marks();
    EXPECT_EQ(post(upload), QByteArray::number(upload.size()));
    after = marks();
    EXPECT_GE(after.sent - before.sent, uint64_t(upload.size()));
    EXPECT_GE(after.received - before.received, uint64_t(upload.size()));
    // 200 KiB at 64 KB/s take 3125 ms; less the 5 percent allowance, at least 2968 ms must have
    // been recorded.
    EXPECT_GE(after.slept - before.slept, int64_t(double(upload.size()) * 1000 / kRate * 0.95));
    EXPECT_GT(kdlimitspeed::getCurSendSpeed(), 0.0f);
    EXPECT_GT(kdlimitspeed::getCurRecvSpeed(), 0.0f);
}

TEST_P(LimitSpeedNetworkTest, RemovedLimiterNoLongerThrottles) {
    limiter->wsaSendHook();
    limiter->wsaRecvHook();
    limiter->setMaxSendspeed(kRate);
    limiter->setMaxRecvspeed(kRate);
    auto before = marks();
    EXPECT_EQ(get(64 * 1024).size(), 64 * 1024);
    // Shows that the limiter was at work, so that the unchanged counters below can be put down to
    // its removal.
    EXPECT_GT(marks().received, before.received);

    // Only the hooks go. Both limits stay set, which is why putting the receive hook back below is
    // enough to throttle again.
    limiter->recoverwsaSend();
    limiter->recoverwsaRecv();
    before = marks();
    EXPECT_EQ(get(400 * 1024).size(), 400 * 1024);
    EXPECT_EQ(post(QByteArray(100 * 1024, 'p')), QByteArray::number(100 * 1024));
    const auto after = marks();
    EXPECT_EQ(after.sent, before.sent);
    EXPECT_EQ(after.received, before.received);
    EXPECT_EQ(after.slept, before.slept);

    // Installed again, it throttles again.
    limiter->wsaRecvHook();
    before = marks();
    EXPECT_EQ(get(64 * 1024).size(), 64 * 1024);
    EXPECT_GE(marks().received - before.received, uint64_t(64 * 1024));
    // The send hook was not put back, so the server's writes of the same body go uncounted.
    EXPECT_EQ(marks().sent, before.sent);
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, LimitSpeedNetworkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Https") : std::string("Http");
                         });

}  // namespace
