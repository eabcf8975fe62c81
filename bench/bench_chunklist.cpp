// Chunk-list preparation of a 1 GiB file (weak checksum and MD5 of every chunk plus the MD5 of
// the whole file, one pass) against md5sum on the same file, both with a warm page cache.
// Prints both throughputs and the ratio (goal: at least 0.8x md5sum).

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "kdtransfer/normalTransfer.h"
#include "kdutils/FileMetaInfo.h"

// Reaches the private one-pass preparation of the transfer object.
class normalTransferPeer {
public:
    static int prepare(normalTransfer& t, const QString& path, qint64 size, ChunkStatusList& progress,
                       std::string& md5) {
        t.clearTaskInfo();
        t.m_progress = &progress;
        t.m_expectedMtime = kdQFileInfoWinT(path).lastModified().toMSecsSinceEpoch();
        kdfs::FileHandle fh;
        if (!fh.open(path, kdfs::AccessRead, kdfs::Disposition::OpenExisting, kdfs::OpenSequential))
            return -3;
        const int rc = t.hashWholeFile(fh, path, size, md5);
        t.m_progress = nullptr;
        return rc;
    }
};

namespace {

constexpr qint64 kFileSize = 1024LL * 1024 * 1024;
constexpr int kRuns = 3;

bool ensureFile(const QString& path) {
    if (QFileInfo(path).size() == kFileSize)
        return true;
    std::printf("creating %s (1 GiB of random data)...\n", qPrintable(path));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::vector<quint32> block(4 * 1024 * 1024 / sizeof(quint32));
    QRandomGenerator gen(20240601);
    for (qint64 done = 0; done < kFileSize; done += qint64(block.size() * sizeof(quint32))) {
        gen.fillRange(block.data(), qsizetype(block.size()));
        if (f.write(reinterpret_cast<const char*>(block.data()), qint64(block.size() * sizeof(quint32))) !=
            qint64(block.size() * sizeof(quint32)))
            return false;
    }
    return f.flush();
}

void warmUp(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return;
    std::vector<char> buf(4 * 1024 * 1024);
    while (f.read(buf.data(), qint64(buf.size())) > 0) {
    }
}

double mbPerSec(qint64 ns) {
    return double(kFileSize) / (1024.0 * 1024.0) / (double(ns) / 1e9);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString path = QDir::tempPath() + "/kd_bench_md5_1GiB.bin";
    if (!ensureFile(path)) {
        std::printf("cannot create %s\n", qPrintable(path));
        return 0;
    }
    warmUp(path);
    warmUp(path);

    normalTransfer transfer;
    qint64 bestOurs = -1;
    std::string ours;
    int chunks = 0;
    for (int i = 0; i < kRuns; ++i) {
        ChunkStatusList progress;
        QElapsedTimer t;
        t.start();
        const int rc = normalTransferPeer::prepare(transfer, path, kFileSize, progress, ours);
        const qint64 ns = t.nsecsElapsed();
        if (rc != 0) {
            std::printf("chunk-list preparation failed: %d\n", rc);
            return 0;
        }
        chunks = progress.size();
        bestOurs = bestOurs < 0 ? ns : std::min(bestOurs, ns);
    }

    qint64 bestTool = -1;
    QByteArray tool;
    for (int i = 0; i < kRuns; ++i) {
        QProcess p;
        QElapsedTimer t;
        t.start();
        p.start("md5sum", {path});
        if (!p.waitForFinished(600000) || p.exitCode() != 0) {
            std::printf("md5sum failed\n");
            return 0;
        }
        const qint64 ns = t.nsecsElapsed();
        tool = p.readAllStandardOutput().left(32);
        bestTool = bestTool < 0 ? ns : std::min(bestTool, ns);
    }

    const double oursMb = mbPerSec(bestOurs);
    const double toolMb = mbPerSec(bestTool);
    std::printf("file: %s (1 GiB, warm page cache, best of %d)\n", qPrintable(path), kRuns);
    std::printf("chunk list (%d chunks): %8.1f MiB/s  (%s)\n", chunks, oursMb, ours.c_str());
    std::printf("md5sum:                  %8.1f MiB/s  (%s)\n", toolMb, tool.constData());
    std::printf("digests %s\n", tool == QByteArray(ours.c_str()) ? "match" : "DIFFER");
    std::printf("ratio chunk list / md5sum: %.2fx (goal >= 0.80x)\n", oursMb / toolMb);
    return 0;
}
