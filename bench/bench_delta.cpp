// Delta transfer of a 256 MiB file whose previous content the service holds: bytes that still
// have to move after changing one byte in the middle (goal: at most one chunk + 5 %) and after
// inserting one byte near the start (goal: at most two chunks + 5 %), for the upload and for the
// download, with the time of the incremental preparation against a whole-file preparation.
// The service is played in process (chunk table, delta registration); no network is involved.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <cstdio>

#include "bench/BenchService.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtransfer/normalTransfer.h"
#include "kdtransfer/testing/TestNormalTransfer.h"
#include "kdutils/FileMetaInfo.h"

namespace {

using kdbench::recordOf;
using kdbench::Service;

constexpr qint64 kSize = 256LL * 1024 * 1024;
const qint64 C = kdchunk::kChunkSize;

ChunkStatusList tableOf(const QByteArray& content, qint64 firstId) {
    ChunkStatusList out;
    const qint64 n = kdchunk::chunkCount(content.size());
    for (qint64 i = 0; i < n; ++i) {
        boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
        c->id = firstId + i;
        c->pre = i == 0 ? -1 : c->id - 1;
        c->next = i + 1 == n ? -1 : c->id + 1;
        c->offset = i * C;
        c->size = std::min(C, qint64(content.size()) - c->offset);
        c->checkSum = kdchunk::weakCheckSum(content.constData() + c->offset, c->size);
        c->md5 =
            QCryptographicHash::hash(QByteArray::fromRawData(content.constData() + c->offset, int(c->size)),
                                     QCryptographicHash::Md5)
                .toHex();
        out.append(c);
    }
    return out;
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

qint64 pendingBytes(const ChunkStatusList& list) {
    qint64 n = 0;
    for (const auto& c : list)
        n += c->state == 1 ? c->size : 0;
    return n;
}

void report(const char* what, qint64 bytes, qint64 bound, double ms, double wholeMs) {
    std::printf("%-34s %11lld bytes to move (bound %lld: %s)  %8.0f ms", what, static_cast<long long>(bytes),
                static_cast<long long>(bound), bytes <= bound ? "ok" : "EXCEEDED", ms);
    if (wholeMs > 0)
        std::printf("  (whole-file preparation %.0f ms, ratio %.2f)", wholeMs, ms / wholeMs);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    std::printf("generating %lld bytes...\n", static_cast<long long>(kSize));
    QByteArray base(int(kSize), '\0');
    QRandomGenerator gen(7);
    gen.fillRange(reinterpret_cast<quint32*>(base.data()), qsizetype(kSize / 4));

    QByteArray changed = base;
    changed[int(kSize / 2)] = char(changed[int(kSize / 2)] ^ 1);
    QByteArray inserted = base;
    inserted.insert(100, 'x');
    const struct {
        const char* name;
        const QByteArray* content;
        qint64 bound;
    } cases[] = {{"one byte changed in the middle", &changed, C + C / 20},
                 {"one byte inserted near the start", &inserted, 2 * C + 2 * C / 20}};

    Service service;
    service.table = tableOf(base, 100);
    kdtransfer::testing::TestNormalTransfer t;
    t.setApi(&service);
    TransferAssistant assistant;
    int failures = 0;
    for (const auto& c : cases) {
        const QString path = dir.filePath("up.bin");
        writeFile(path, *c.content);
        // Whole-file preparation of the same content, for comparison.
        QElapsedTimer timer;
        FileMetaInfo whole = recordOf(path);
        timer.start();
        t.uploadNewFile(0, whole, assistant);
        const double wholeMs = double(timer.elapsed());
        assistant.clear();

        FileMetaInfo rec = recordOf(path);
        rec.md5 = "previous";
        bool unchanged = false;
        timer.restart();
        const int rc = t.uploadModifiedFile(0, rec, assistant, unchanged);
        const double ms = double(timer.elapsed());
        const qint64 up = pendingBytes(assistant.getProgress());
        assistant.clear();
        std::printf("upload   ");
        report(c.name, up, c.bound, ms, wholeMs);
        failures += rc != 0 || up > c.bound;

        // The download of the same content on a local copy of the previous one.
        const QString old = dir.filePath("old.bin");
        writeFile(old, base);
        Service down;
        down.table = tableOf(*c.content, 9000);
        t.setApi(&down);
        timer.restart();
        const int drc =
            t.downloadFile(0, recordOf(old), dir.filePath("target.bin"), 3, c.content->size(), assistant);
        const double dms = double(timer.elapsed());
        const qint64 fetched = pendingBytes(assistant.getProgress());
        assistant.clear();
        t.setApi(&service);
        std::printf("download ");
        report(c.name, fetched, c.bound, dms, 0);
        failures += drc != 0 || fetched > c.bound;
    }
    assistant.releaseBuff();
    return failures == 0 ? 0 : 2;
}
