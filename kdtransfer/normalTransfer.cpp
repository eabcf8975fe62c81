#include "kdtransfer/normalTransfer.h"

#include <unistd.h>

#include <cerrno>

#include <QFile>

#include "kdtransfer/TransferAssistant.h"
#include "kdtransfer/internal/ChunkListPass.h"
#include "kdtransfer/internal/DeltaSupport.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/kdErrorCode.h"

using kddelta::currentMtime;
using kddelta::logLine;
using kddelta::pathOf;

normalTransfer::normalTransfer() = default;

normalTransfer::~normalTransfer() = default;

// ---------------------------------------------------------------------------------------------
// Service commands

ITransferApi::~ITransferApi() = default;

namespace {

class TervioTransferApi : public ITransferApi {
public:
    int addFile(qint64 tuid, FileMetaInfo& file, ChunkDeltaList& chunks) override {
        return TervioAPI::getInstance().addFile(tuid, file, chunks);
    }
    int incSendChunkDeltaList(qint64 tuid, FileMetaInfo& file, const ChunkDeltaList& in,
                              ChunkDeltaList& out) override {
        return TervioAPI::getInstance().incSendChunkDeltaList(tuid, file, in, out);
    }
    int getServerFileChunkInfo(qint64 tuid, qint64 fileId, qint64 version, ChunkStatusList& chunks) override {
        return TervioAPI::getInstance().getServerFileChunkInfo(tuid, fileId, version, chunks);
    }
};

}  // namespace

ITransferApi* normalTransfer::api() const {
    static TervioTransferApi s_api;
    return &s_api;
}

int normalTransfer::downloadFile(qint64 tuid, const FileMetaInfo& local, const QString& savePath,
                                 qint64 version, qint64 size, TransferAssistant& assistant) {
    kdchunk::DownloadPlan plan(*api());
    return plan.downloadFile(tuid, local, savePath, version, size, assistant);
}

namespace kdchunk {

// ---------------------------------------------------------------------------------------------
// Downloads

int DownloadPlan::openTarget(const QString& savePath, kdfs::FileHandle& target) {
    // The target lies below the sync root and is reached without following any link there; the
    // open asks the write gate right before (OpenUnderSyncRoot), and fails in a folder that is not
    // the recorded one or on a mount.
    if (target.open(savePath, kdfs::AccessWrite, kdfs::Disposition::CreateAlways,
                    kdfs::OpenSequential | kdfs::OpenUnderSyncRoot))
        return KD_OK;
    logLine(kdLog::KD_ERROR, QString::fromUtf8("%1 文件写锁，句柄创建失败").arg(savePath));
    // A cache folder that went missing is made again by the download task (through the gate)
    // before it tries again: a local error, not a reason to give the file up.
    const QString folder = savePath.left(savePath.lastIndexOf('/'));
    const int err = target.lastErrno();
    if (err == ESTALE || (!folder.isEmpty() && ::access(QFile::encodeName(folder).constData(), F_OK) != 0))
        return KD_FILEACCESSERR;
    return KD_CANCLE;
}

int DownloadPlan::directDownloadFile(qint64 tuid, const FileMetaInfo& info, const QString& savePath,
                                     qint64 version, qint64 size) {
    const int rc = fetchServerTable(tuid, info.id, version, size);
    if (rc != KD_OK)
        return rc;
    directCreateNewProgress();
    kdfs::FileHandle target;
    const int opened = openTarget(savePath, target);
    if (opened != KD_OK)
        return opened;
    // The target gets the length of the version being downloaded.
    if (!target.setLength(size))
        return KD_LOCAL_DISK_FULL;
    return KD_OK;
}

int DownloadPlan::downloadFile(qint64 tuid, const FileMetaInfo& local, const QString& savePathIn,
                               qint64 version, qint64 size, TransferAssistant& assistant) {
    const QString& savePath = savePathIn;
    m_targetPath = savePath;
    const QString path = pathOf(local);
    const bool haveLocal = ::access(QFile::encodeName(path).constData(), F_OK) == 0;
    if (haveLocal)
        m_expectedMtime = currentMtime(path);
    const qint64 oldSize = haveLocal ? kdQFileInfoWinT(path).size() : 0;
    if (!haveLocal || size <= kdchunk::kIncrementalThreshold || oldSize <= 0) {
        if (size == 0)
            return KD_OK;
        m_progress = &assistant.getProgress();
        m_progress->clear();
        return directDownloadFile(tuid, local, savePath, version, size);
    }

    // A changed large file: its chunks are taken from the old local copy where it has them.
    kdfs::FileHandle oldFile;
    if (!oldFile.open(path, kdfs::AccessRead, kdfs::Disposition::OpenExisting, kdfs::OpenSequential)) {
        logLine(kdLog::KD_ERROR, QString::fromUtf8("%1 文件不存在或者读锁，句柄创建失败").arg(path));
        return KD_TASK_NOT_YET;
    }
    kdfs::FileHandle newFile;
    const int opened = openTarget(savePath, newFile);
    if (opened != KD_OK)
        return opened;
    if (!newFile.setLength(size))
        return KD_LOCAL_DISK_FULL;

    ChunkStatusList previous = assistant.getProgress();
    previous.removeAll(boost::shared_ptr<ChunkStatus>());
    m_progress = &assistant.getProgress();
    m_progress->clear();

    // The stored table is used only while it still describes the local copy: same last-write
    // time as recorded, and chunk after chunk over the copy's whole length.
    bool tableFits = !previous.isEmpty() && m_expectedMtime == local.mtime;
    qint64 offset = 0;
    for (int i = 0; tableFits && i < previous.size(); ++i) {
        const ChunkStatus& c = *previous.at(i);
        tableFits = c.offset == offset && c.size >= 1 && c.size <= kdchunk::kChunkSize;
        offset += c.size;
    }
    tableFits = tableFits && offset == oldSize;

    int rc = tableFits ? increDownloadFile1(tuid, local, version, size, oldFile, newFile, previous)
                       : increDownloadFile(tuid, local, version, size, oldFile, newFile);
    if (rc == KD_OK && m_reusedChunks > 0 && !newFile.flush()) {
        logLine(kdLog::KD_ERROR, QString::fromUtf8("%1 文件写入失败").arg(savePath));
        rc = KD_FILEACCESSERR;
    }
    return rc;
}

}  // namespace kdchunk
