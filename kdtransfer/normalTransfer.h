#pragma once

// The transfer implementation: prepares uploads and downloads by building the transfer
// assistant's progress list (chunk geometry and checksums in ChunkGeometry.h).

#include <QString>

#include "kdtransfer/ChunkGeometry.h"
#include "kdtransfer/ITransfer.h"
#include "kdtransfer/kdtransfer_global.h"
#include "kdtvsdk/TvRecords.h"

// The blocking service commands that the preparations use (TervioAPI by default; tests set
// their own).
class KDTRANSFER_EXPORT ITransferApi {
public:
    virtual ~ITransferApi();
    virtual int addFile(qint64 tuid, FileMetaInfo& file, ChunkDeltaList& chunks) = 0;
    virtual int incSendChunkDeltaList(qint64 tuid, FileMetaInfo& file, const ChunkDeltaList& in,
                                      ChunkDeltaList& out) = 0;
    virtual int getServerFileChunkInfo(qint64 tuid, qint64 fileId, qint64 version,
                                       ChunkStatusList& chunks) = 0;
};

// The process-wide transfer object. Each call keeps its scratch state in a value object of its own
// (see internal/ChunkListPass.h), so calls may run side by side on several threads.
class KDTRANSFER_EXPORT normalTransfer : public ITransfer {
    Q_OBJECT
public:
    normalTransfer();
    ~normalTransfer() override;

    int uploadNewFile(qint64 tuid, FileMetaInfo& info, TransferAssistant& assistant) override;
    int continueUploadFile(FileMetaInfo& info, TransferAssistant& assistant) override;
    int uploadModifiedFile(qint64 tuid, FileMetaInfo& info, TransferAssistant& assistant,
                           bool& unchanged) override;
    int continueDownloadFile(qint64 fileId, qint64 version, const QString& savePath, qint64 size,
                             TransferAssistant& assistant) override;
    int downloadFile(qint64 tuid, const FileMetaInfo& local, const QString& savePath, qint64 version,
                     qint64 size, TransferAssistant& assistant) override;

    // The service commands the calls use (TervioAPI by default).
    virtual ITransferApi* api() const;
};
