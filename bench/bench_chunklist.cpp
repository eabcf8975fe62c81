// Chunk-list preparation of a 1 GiB new file (weak checksum and MD5 of every chunk plus the MD5 of
// the whole file, one pass) against md5sum on the same file, both with a warm page cache. The
// preparation runs as an upload of a new file does: through normalTransfer, with the transfer
// assistant taking the first chunks into its buffers and the service played in process.
// Prints both throughputs and the ratio (goal: at least 0.8x md5sum).

#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "bench/BenchService.h"
#include "bench/BenchUtil.h"
#include "kdtransfer/TransferAssistant.h"
#include "kdtransfer/testing/TestNormalTransfer.h"
#include "kdutils/FileMetaInfo.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    kdbench::Service service;
    kdtransfer::testing::TestNormalTransfer transfer;
    transfer.setApi(&service);
    TransferAssistant assistant;
    int chunks = 0;
    const int rc = kdbench::compareWithMd5sum(
        3,
        [&](const QString& path, std::string& digest) {
            FileMetaInfo info = kdbench::recordOf(path);
            const int prepared = transfer.uploadNewFile(0, info, assistant);
            chunks = assistant.getProgress().size();
            assistant.clear();
            if (prepared != 0) {
                std::printf("chunk-list preparation failed: %d\n", prepared);
                return false;
            }
            digest = info.md5;
            return true;
        },
        [&] { return "chunk list (" + std::to_string(chunks) + " chunks)"; }, "chunk list", 0.80);
    assistant.releaseBuff();
    return rc;
}
