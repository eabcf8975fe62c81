// The local devcloud of the benchmarks that talk to a service over loopback: started for the run
// with plain HTTP only, its port as it reports it, and its control endpoints. Header only: every
// .cpp in this folder is a program of its own.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"

namespace kdbench {

// The processes the run started that are still running (devcloud, clients): a failed run ends
// them before it exits, since no destructor runs then.
inline std::set<qint64>& childProcesses() {
    static std::set<qint64> pids;
    return pids;
}

[[noreturn]] inline void failRun(const char* program, const QString& why) {
    std::fprintf(stderr, "%s: %s\n", program, why.toLocal8Bit().constData());
    for (qint64 pid : childProcesses())
        ::kill(pid_t(pid), SIGKILL);
    std::exit(1);
}

// The local service, started for the run.
class Cloud {
public:
    explicit Cloud(const QString& program) {
        m_process.setProgram(program);
        m_process.setArguments({"--https-port", "-1"});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000)) {
            failRun("devcloud", "devcloud does not start: " + program);
        }
        childProcesses().insert(m_process.processId());
        QByteArray line;
        QElapsedTimer t;
        t.start();
        while (!line.contains('\n') && t.elapsed() < 20000) {
            m_process.waitForReadyRead(1000);
            line += m_process.readAllStandardOutput();
        }
        const int at = line.indexOf("http=");
        if (at < 0) {
            failRun("devcloud", "devcloud did not report its port");
        }
        port = line.mid(at + 5).split(' ').first().trimmed().toInt();
    }
    ~Cloud() {
        childProcesses().erase(m_process.processId());
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    qint64 pid() const { return m_process.processId(); }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

    QJsonObject control(const QByteArray& method, const QString& path, const QJsonObject& body = {}) {
        QNetworkRequest request(QUrl(base() + path));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply* reply = method == "GET"
                                   ? m_nam.get(request)
                                   : m_nam.sendCustomRequest(request, method, QJsonDocument(body).toJson());
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return answer;
    }

    int port = 0;

private:
    QProcess m_process;
    QNetworkAccessManager m_nam;
};

// Makes user 1001 on |cloud| and signs the API client in to it over plain HTTP with the given
// transfer time-out.
inline void signIn(Cloud& cloud, int transferTimeoutMs) {
    cloud.control("POST", "/_control/users", {{"name", "bench"}, {"password", "pw"}, {"userId", 1001}});
    const QJsonObject tokens = cloud.control("POST", "/_control/tokens", {{"name", "bench"}});
    TervioSdkSettings settings;
    settings.https = false;
    settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(cloud.port);
    settings.transferTimeoutMs = transferTimeoutMs;
    if (!setTervioSdkSettings(settings)) {
        failRun("devcloud", "settings refused");
    }
    TervioAPI::getInstance().backgroundLogin(1001, tokens.value("accessToken").toString(),
                                             tokens.value("refreshToken").toString());
}

}  // namespace kdbench
