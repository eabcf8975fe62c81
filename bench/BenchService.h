// The cloud service of the transfer benchmarks, played in process: content registration, delta
// registration and the chunk table of the recorded version, with no network involved; and the
// record of a local file as a preparation expects it. Header only: every .cpp in this folder is a
// program of its own.
#pragma once

#include <QFileInfo>
#include <QString>

#include "kdtransfer/normalTransfer.h"
#include "kdutils/FileMetaInfo.h"
#include "tests/common/support/TransferFiles.h"

namespace kdbench {

class Service : public ITransferApi {
public:
    int addFile(qint64, FileMetaInfo& file, ChunkDeltaList& chunks) override {
        for (int i = 0; i < chunks.size(); ++i)
            chunks[i]->id = 7000 + i;
        file.id = 55;
        file.version = 2;
        return 0;
    }
    int incSendChunkDeltaList(qint64, FileMetaInfo& file, const ChunkDeltaList& in,
                              ChunkDeltaList& out) override {
        out.clear();
        qint64 id = 5000;
        for (const auto& d : in) {
            if (d->operation != 1)
                continue;
            boost::shared_ptr<ChunkDeltaInfo> r(new ChunkDeltaInfo(*d));
            r->id = id++;
            out.append(r);
        }
        file.version += 1;
        return 0;
    }
    int getServerFileChunkInfo(qint64, qint64, qint64, ChunkStatusList& chunks) override {
        chunks.clear();
        for (const auto& c : table)
            chunks.append(boost::shared_ptr<ChunkStatus>(new ChunkStatus(*c)));
        return 0;
    }
    // The chunk table of the recorded version.
    ChunkStatusList table;
};

// The record of the local file at |path| (id 55, version 2, the service's numbers above).
inline FileMetaInfo recordOf(const QString& path) {
    FileMetaInfo f = kdtest::recordOf(path, 55, QFileInfo(path).size());
    f.version = 2;
    return f;
}

}  // namespace kdbench
