// Transfer engine throughput: a 512 MiB file uploaded (command 300) and downloaded (command 1200)
// through the transfer assistant and a local devcloud on the loopback interface, against curl
// sending and fetching the same bytes to and from devcloud's raw endpoint (which, like the chunk
// commands, digests and stores what it receives and streams it back from disk).
// Prints both throughputs, their ratio (the client's throughput over curl's; goal: at least 1.5
// both ways) and the CPU time per MiB of the client beside curl's. Then times one blocking
// metadata command (command 5, the space's change stamp) on a reused connection against a GET on
// the same manager, 200 of each (goals: the command's median within 1 ms, its 90th percentile
// within 2 ms).
//
// Every transfer of the client runs in a fresh process of its own (this program started with
// --client JOB), as curl does: it signs in with the run's tokens, makes its transfer assistant
// and transfers the one file; nothing is allocated or connected before its clock starts. Its time
// runs from the start of the transfer to its end, and curl's is the one curl reports for its
// transfer, so neither includes the start-up of its process. The client's CPU time is its
// process's over the transfer (all its threads); curl's is its whole process's.
//
// Each transfer runs --rounds times (default 5), the client and curl one after the other within a
// round, so that a busy machine weighs on both alike; the figures printed are the medians, and
// each round's own line shows how far the rounds differ.
//
// Both downloads land in files of a folder on disk (--dir, by default a temporary folder in the
// working folder).
//
// Usage: bench_transfer [--mib N] [--rounds N] [--devcloud PATH] [--dir PATH]
//        (devcloud is looked for next to this program)

#include <sys/resource.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "BenchCloud.h"
#include "kdtransfer/ChunkGeometry.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtvsdk/HttpBase.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdutils/Md5Hash.h"
#include "kdutils/kdErrorCode.h"

namespace {

constexpr int kChunk = int(kdchunk::kChunkSize);

double seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

double cpuSeconds(int who = RUSAGE_SELF) {
    struct rusage u {};
    getrusage(who, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

[[noreturn]] void fail(const QString& why) {
    std::fprintf(stderr, "bench_transfer: %s\n", why.toLocal8Bit().constData());
    std::exit(1);
}

// The assistant in a thread of its own, as the sync engine runs it.
class Runner {
public:
    Runner() {
        m_anchor.moveToThread(&m_thread);
        m_thread.start();
        run([this]() { m_ta = new TransferAssistant; });
        QObject::connect(m_ta, &TransferAssistant::fileSyncFinished, &m_context,
                         [this](long long, long long) {
                             m_result = 0;
                             m_loop.quit();
                         });
        QObject::connect(m_ta, &TransferAssistant::transferChunkError, &m_context, [this](int code) {
            m_result = code;
            m_loop.quit();
        });
    }
    ~Runner() {
        run([this]() {
            m_ta->releaseBuff();
            delete m_ta;
        });
        m_thread.quit();
        m_thread.wait();
    }
    void run(const std::function<void()>& fn) {
        QMetaObject::invokeMethod(&m_anchor, fn, Qt::BlockingQueuedConnection);
    }

    // Runs one transfer to its end; the result of the end (0 = every chunk done).
    int transfer(const QList<boost::shared_ptr<ChunkStatus>>& list, const FileMetaInfo& info,
                 const QString& path, TransferTaskType type) {
        m_result = 1;
        int started = 0;
        run([&]() {
            m_ta->getProgress() = list;
            started = m_ta->initTaskAndStart(0, nullptr, info, path.toStdWString(), type);
        });
        if (started != KD_ASYNC_STARTED) {
            return started;
        }
        m_loop.exec();
        return m_result;
    }

private:
    QEventLoop m_loop;
    QObject m_context;
    QObject m_anchor;
    QThread m_thread;
    TransferAssistant* m_ta = nullptr;
    int m_result = 1;
};

struct Latency {
    double median = 0;
    double p90 = 0;
};

// Median and 90th percentile in milliseconds of |rounds| runs of |call|, which must return KD_OK.
Latency latencyMs(int rounds, const std::function<int()>& call, const char* what) {
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        if (int r = call(); r != KD_OK) {
            fail(QStringLiteral("%1 failed: %2").arg(QLatin1String(what)).arg(r));
        }
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return Latency{ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Writes and deletes a scratch file of |bytes| in |dir|. This machine is a virtual machine that
// backs its memory on first touch and takes freed memory back after a while, so the first program
// to fill never-touched pages pays for it: a 512 MiB file written into such pages came at about
// 200 MB/s instead of over 2 GB/s, at several times the CPU. Each timed transfer, the client's and
// curl's alike, is preceded by this, so that what it writes (the downloaded file, devcloud's
// stored chunks) lands in page-cache pages that the kernel has just had back.
void cycleMemory(const QString& dir, qint64 bytes) {
    const QString path = dir + QStringLiteral("/scratch.bin");
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return;
        }
        const QByteArray block(4 * 1024 * 1024, 'x');
        for (qint64 done = 0; done < bytes; done += block.size()) {
            f.write(block);
        }
    }
    QFile::remove(path);
}

struct Timing {
    double seconds = 0;  // of the transfer itself
    double cpu = 0;      // CPU seconds of the process (see the head of this file)
};

// curl's own time of the transfer (from its start to its end, as curl reports it), without the
// start-up of its process, as the client's time leaves out its own; its CPU time is the whole
// process's.
Timing runCurl(QStringList args) {
    QProcess curl;
    args << QStringLiteral("-w") << QStringLiteral("%{time_total}");
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    curl.start(QStringLiteral("curl"), args);
    if (!curl.waitForFinished(300000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0) {
        fail("curl failed: " + QString::fromLocal8Bit(curl.readAllStandardError()));
    }
    Timing t;
    t.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    bool ok = false;
    t.seconds = QString::fromLatin1(curl.readAllStandardOutput()).trimmed().toDouble(&ok);
    if (!ok || t.seconds <= 0) {
        fail("curl did not report its transfer time");
    }
    return t;
}

// The client's transfer in a process of its own: this program with --client |job|, which prints
// "<seconds> <cpu seconds>" of its transfer.
Timing runClient(const QString& job) {
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--client"), job});
    if (!client.waitForFinished(600000) || client.exitStatus() != QProcess::NormalExit ||
        client.exitCode() != 0) {
        fail("the client's process failed");
    }
    const QList<QByteArray> fields = client.readAllStandardOutput().trimmed().split(' ');
    Timing t;
    bool ok1 = false;
    bool ok2 = false;
    if (fields.size() == 2) {
        t.seconds = fields[0].toDouble(&ok1);
        t.cpu = fields[1].toDouble(&ok2);
    }
    if (!ok1 || !ok2 || t.seconds <= 0) {
        fail("the client's process did not report its transfer");
    }
    return t;
}

QJsonObject fileJson(const FileMetaInfo& info) {
    return {{"id", info.id},
            {"version", info.version},
            {"size", info.size},
            {"mtime", info.mtime},
            {"name", QString::fromStdWString(info.fileName)},
            {"md5", QString::fromStdString(info.md5)}};
}

// The client's side: one transfer described by the job file at |jobPath|.
int clientMain(const QString& jobPath) {
    QFile jobFile(jobPath);
    if (!jobFile.open(QIODevice::ReadOnly)) {
        fail("cannot read " + jobPath);
    }
    const QJsonObject job = QJsonDocument::fromJson(jobFile.readAll()).object();
    TervioSdkSettings settings;
    settings.https = false;
    settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(job.value("port").toInt());
    settings.transferTimeoutMs = 120000;
    if (!setTervioSdkSettings(settings)) {
        fail("settings refused");
    }
    TervioAPI::getInstance().backgroundLogin(1001, job.value("accessToken").toString(),
                                             job.value("refreshToken").toString());
    const QJsonObject file = job.value("file").toObject();
    FileMetaInfo info;
    info.id = file.value("id").toVariant().toLongLong();
    info.version = file.value("version").toVariant().toLongLong();
    info.dirId = 0;
    info.size = file.value("size").toVariant().toLongLong();
    info.mtime = file.value("mtime").toVariant().toLongLong();
    info.fileName = file.value("name").toString().toStdWString();
    info.extension = L"bin";
    info.md5 = file.value("md5").toString().toStdString();
    const QString path = job.value("path").toString();
    info.absPath = path.toStdWString();
    QList<boost::shared_ptr<ChunkStatus>> list;
    for (const QJsonValue& v : job.value("chunks").toArray()) {
        const QJsonObject o = v.toObject();
        boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
        c->id = o.value("id").toVariant().toLongLong();
        c->size = o.value("size").toVariant().toLongLong();
        c->offset = o.value("offset").toVariant().toLongLong();
        c->md5 = o.value("md5").toString().toLatin1();
        c->state = 1;
        list.append(c);
    }
    const TransferTaskType type = job.value("upload").toBool() ? TransferUpload : TransferDownload;
    int result = 1;
    double elapsed = 0;
    double cpu = 0;
    {
        Runner runner;
        const double cpu0 = cpuSeconds();
        QElapsedTimer t;
        t.start();
        result = runner.transfer(list, info, path, type);
        elapsed = double(t.nsecsElapsed()) / 1e9;
        cpu = cpuSeconds() - cpu0;
    }
    HttpBase::getInstance().shutdown();
    if (result != 0) {
        fail(QStringLiteral("%1 failed: %2").arg(type == TransferUpload ? "upload" : "download").arg(result));
    }
    std::printf("%.6f %.6f\n", elapsed, cpu);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 mib = 512;
    int rounds = 5;
    QString devcloud = QCoreApplication::applicationDirPath() + QStringLiteral("/devcloud");
    QString workDir = QDir::currentPath();
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--client") {
            return clientMain(args[i + 1]);
        } else if (args[i] == "--mib") {
            mib = args[i + 1].toLongLong();
        } else if (args[i] == "--rounds") {
            rounds = qMax(1, args[i + 1].toInt());
        } else if (args[i] == "--devcloud") {
            devcloud = args[i + 1];
        } else if (args[i] == "--dir") {
            workDir = args[i + 1];
        }
    }
    if (!QFileInfo(devcloud).isExecutable()) {
        fail("no devcloud at " + devcloud + " (build the devcloud target, or pass --devcloud PATH)");
    }
    const qint64 size = mib * 1024 * 1024;

    kdbench::Cloud cloud(devcloud);
    cloud.control("POST", "/_control/users", {{"name", "bench"}, {"password", "pw"}, {"userId", 1001}});
    const QJsonObject tokens = cloud.control("POST", "/_control/tokens", {{"name", "bench"}});
    {
        TervioSdkSettings settings;
        settings.https = false;
        settings.apiHost = QStringLiteral("127.0.0.1:%1").arg(cloud.port);
        settings.transferTimeoutMs = 120000;
        if (!setTervioSdkSettings(settings)) {
            fail("settings refused");
        }
    }
    TervioAPI& api = TervioAPI::getInstance();
    api.backgroundLogin(1001, tokens.value("accessToken").toString(),
                        tokens.value("refreshToken").toString());

    // The source file, its digests and its registration (not timed).
    QTemporaryDir dir(workDir + QStringLiteral("/bench_transfer-XXXXXX"));
    if (!dir.isValid()) {
        fail("cannot make a folder in " + workDir);
    }
    const QString source = dir.filePath("source.bin");
    const QString target = dir.filePath("target.bin");
    const QString curlTarget = dir.filePath("curl.bin");
    const QString jobPath = dir.filePath("job.json");
    QByteArray content(static_cast<int>(size), Qt::Uninitialized);
    {
        quint64 x = 0x9E3779B97F4A7C15ull;
        auto* words = reinterpret_cast<quint64*>(content.data());
        for (qint64 i = 0; i < size / 8; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            words[i] = x;
        }
        QFile f(source);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != size) {
            fail("cannot write the source file");
        }
    }
    FileMetaInfo source0;
    source0.id = -1;
    source0.dirId = 0;
    source0.extension = L"bin";
    source0.absPath = source.toStdWString();
    source0.size = size;
    source0.mtime = kdQFileInfoWinT(source).lastModified().toMSecsSinceEpoch();
    source0.md5 = Md5Hash::getStringMd5(content.constData(), static_cast<int>(size));
    ChunkDeltaList deltas0;
    for (qint64 offset = 0, i = 0; offset < size; offset += kChunk, ++i) {
        const int n = static_cast<int>(qMin<qint64>(kChunk, size - offset));
        boost::shared_ptr<ChunkDeltaInfo> d(new ChunkDeltaInfo);
        d->id = i;
        d->isNewChunk = true;
        d->size = n;
        d->md5 = QByteArray::fromStdString(Md5Hash::getStringMd5(content.constData() + offset, n));
        d->checkSum = kdchunk::weakCheckSum(content.constData() + offset, n);
        d->pre = i == 0 ? -1 : i - 1;
        d->next = offset + n >= size ? -1 : i + 1;
        d->generPre = d->generNext = true;
        d->needUpload = true;
        d->operation = 1;
        deltas0.append(d);
    }
    const QByteArray sourceHash = QCryptographicHash::hash(content, QCryptographicHash::Sha256);
    content.clear();
    content.squeeze();

    // The job of one client process: the run's service and tokens, the file and its chunks.
    const auto writeJob = [&](bool upload, const FileMetaInfo& info, const QString& path,
                              const ChunkStatusList& chunks) {
        QJsonArray list;
        for (const auto& c : chunks) {
            list.append(QJsonObject{{"id", c->id},
                                    {"size", c->size},
                                    {"offset", c->offset},
                                    {"md5", QString::fromLatin1(c->md5)}});
        }
        const QJsonObject job{{"port", cloud.port},
                              {"accessToken", tokens.value("accessToken")},
                              {"refreshToken", tokens.value("refreshToken")},
                              {"upload", upload},
                              {"path", path},
                              {"file", fileJson(info)},
                              {"chunks", list}};
        QFile f(jobPath);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            f.write(QJsonDocument(job).toJson(QJsonDocument::Compact)) < 0) {
            fail("cannot write the client's job");
        }
    };

    const double mibs = double(size) / (1024.0 * 1024.0);
    std::vector<double> upRates, downRates, curlUpRates, curlDownRates, upRatios, downRatios, upCpus,
        downCpus, curlUpCpus, curlDownCpus;
    std::printf(
        "bench_transfer: %.0f MiB through devcloud on loopback, %d rounds, a fresh client process "
        "per transfer, files in %s\n",
        mibs, rounds, dir.path().toLocal8Bit().constData());

    for (int round = 1; round <= rounds; ++round) {
        // Each round registers a file of its own (not timed).
        FileMetaInfo info = source0;
        info.fileName = QStringLiteral("bench%1").arg(round).toStdWString();
        ChunkDeltaList deltas;
        for (const auto& d : deltas0) {
            deltas.append(boost::shared_ptr<ChunkDeltaInfo>(new ChunkDeltaInfo(*d)));
        }
        if (int r = api.addFile(0, info, deltas); r != KD_OK) {
            fail(QStringLiteral("registration failed: %1%2")
                     .arg(r)
                     .arg(r == KD_HTTP_BAD_REQUEST ? QStringLiteral(" (this devcloud serves no file model)")
                                                   : QString()));
        }
        ChunkStatusList upList;
        for (qint64 i = 0, offset = 0; i < deltas.size(); ++i) {
            boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
            c->id = deltas[i]->id;
            c->size = deltas[i]->size;
            c->offset = offset;
            c->md5 = deltas[i]->md5;
            offset += c->size;
            upList.append(c);
        }

        // Upload through the assistant of a fresh client process.
        writeJob(true, info, source, upList);
        cycleMemory(dir.path(), size);
        const Timing up = runClient(jobPath);
        if (int r = api.commit(0, info.id, info.version, size); r != KD_OK) {
            fail(QStringLiteral("commit failed: %1").arg(r));
        }

        // Download through the assistant of another fresh client process.
        ChunkStatusList table;
        if (int r = api.getServerFileChunkInfo(0, info.id, info.version, table); r != KD_OK) {
            fail(QStringLiteral("chunk table failed: %1").arg(r));
        }
        qint64 offset = 0;
        for (auto& c : table) {
            c->offset = offset;
            offset += c->size;
        }
        QFile::remove(target);
        writeJob(false, info, target, table);
        cycleMemory(dir.path(), size);
        const Timing down = runClient(jobPath);
        {
            QFile f(target);
            QCryptographicHash h(QCryptographicHash::Sha256);
            if (!f.open(QIODevice::ReadOnly) || !h.addData(&f) || h.result() != sourceHash) {
                fail("the downloaded file differs from the source");
            }
        }

        // curl with the same bytes against the raw endpoint of the same server; the upload streams
        // from the file (-T) as the client reads its chunks, rather than loading it whole first.
        QFile::remove(curlTarget);
        cycleMemory(dir.path(), size);
        const Timing curlUp = runCurl({"-s", "-S", "-o", "/dev/null", "-X", "POST", "-T", source,
                                       cloud.base() + "/_control/raw?store=1&md5=1"});
        cycleMemory(dir.path(), size);
        const Timing curlDown = runCurl({"-s", "-S", "-o", curlTarget, cloud.base() + "/_control/raw"});
        if (QFileInfo(curlTarget).size() != size) {
            fail("curl fetched a different size");
        }

        upRates.push_back(mibs / up.seconds);
        downRates.push_back(mibs / down.seconds);
        curlUpRates.push_back(mibs / curlUp.seconds);
        curlDownRates.push_back(mibs / curlDown.seconds);
        upRatios.push_back(upRates.back() / curlUpRates.back());
        downRatios.push_back(downRates.back() / curlDownRates.back());
        upCpus.push_back(up.cpu * 1000.0 / mibs);
        downCpus.push_back(down.cpu * 1000.0 / mibs);
        curlUpCpus.push_back(curlUp.cpu * 1000.0 / mibs);
        curlDownCpus.push_back(curlDown.cpu * 1000.0 / mibs);
        std::printf(
            "  round %d: upload %.1f MiB/s (curl %.1f, ratio %.2f, CPU %.2f ms/MiB, curl %.2f)   download "
            "%.1f MiB/s (curl %.1f, ratio %.2f, CPU %.2f ms/MiB, curl %.2f)\n",
            round, upRates.back(), curlUpRates.back(), upRatios.back(), upCpus.back(), curlUpCpus.back(),
            downRates.back(), curlDownRates.back(), downRatios.back(), downCpus.back(), curlDownCpus.back());
        std::fflush(stdout);
    }

    // One blocking metadata command at a time on a reused connection, beside a GET on the same
    // manager (each warmed up once so that both connections are open).
    qint64 stamp = 0;
    const auto command5 = [&]() { return api.getServerTimestamp(0, stamp); };
    const QString pingUrl = cloud.base() + QStringLiteral("/_control/ping");
    const auto get = [&]() {
        RawHeaderPairList headers;
        QByteArray body;
        return HttpBase::getInstance().syncGet(pingUrl, RawHeaderPairList(), headers, body);
    };
    latencyMs(1, command5, "command 5");
    latencyMs(1, get, "GET");
    const Latency command = latencyMs(200, command5, "command 5");
    const Latency getLatency = latencyMs(200, get, "GET");

    std::printf("  medians of the rounds (ratio: the client's throughput over curl's):\n");
    std::printf(
        "  upload   client %8.1f MiB/s   curl %8.1f MiB/s   ratio %.2f (goal >= 1.50)   CPU client %.2f "
        "ms/MiB, curl %.2f ms/MiB\n",
        median(upRates), median(curlUpRates), median(upRatios), median(upCpus), median(curlUpCpus));
    std::printf(
        "  download client %8.1f MiB/s   curl %8.1f MiB/s   ratio %.2f (goal >= 1.50)   CPU client %.2f "
        "ms/MiB, curl %.2f ms/MiB\n",
        median(downRates), median(curlDownRates), median(downRatios), median(downCpus), median(curlDownCpus));
    std::printf(
        "  blocking command 5 on a reused connection: median %.2f ms (goal <= 1 ms), p90 %.2f ms (goal <= 2 "
        "ms); GET on the same manager: median %.2f ms, p90 %.2f ms (200 of each)\n",
        command.median, command.p90, getLatency.median, getLatency.p90);
    HttpBase::getInstance().shutdown();
    return 0;
}
