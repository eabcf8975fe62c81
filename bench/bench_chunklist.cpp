// Chunk-list preparation of a 1 GiB file (weak checksum and MD5 of every chunk plus the MD5 of
// the whole file, one pass) against md5sum on the same file, both with a warm page cache.
// Prints both throughputs and the ratio (goal: at least 0.8x md5sum).

#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "bench/BenchUtil.h"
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

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    normalTransfer transfer;
    int chunks = 0;
    return kdbench::compareWithMd5sum(
        3,
        [&](const QString& path, std::string& digest) {
            ChunkStatusList progress;
            const int rc =
                normalTransferPeer::prepare(transfer, path, kdbench::kBigFileSize, progress, digest);
            if (rc != 0) {
                std::printf("chunk-list preparation failed: %d\n", rc);
                return false;
            }
            chunks = progress.size();
            return true;
        },
        [&] { return "chunk list (" + std::to_string(chunks) + " chunks)"; }, "chunk list", 0.80);
}
