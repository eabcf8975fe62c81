// Resume of an interrupted upload or download: before the assistant goes on with the chunks
// still to move, the local file is compared with the progress list stored for it.

#include <unistd.h>

#include <QFile>
#include <vector>

#include "kdtransfer/TransferAssistant.h"
#include "kdtransfer/internal/ChunkListPass.h"
#include "kdtransfer/internal/DeltaSupport.h"
#include "kdutils/FileMetaInfo.h"
#include "kdutils/kdErrorCode.h"

using kddelta::logError;
using kddelta::md5Of;

namespace kdchunk {

// Passes a file only when the list accounts for all of it: the sizes add up to its length and the
// offsets leave no gap or overlap. An upload reads and hashes the whole file, a download reads
// just the chunks in state 0. A null |progress| counts as an empty list, which fits only an empty
// file.
int ChunkListPass::verifyChunkInfo(kdfs::FileHandle& file, const QString& path, ChunkStatusList* progress,
                                   std::string* digest, bool forUpload) {
    const QString mismatch = QString::fromUtf8("%1 文件内容与对应的Progress不相符").arg(path);
    const kdQFileInfoWinT info(path);
    // Taken before the first read, as the time that fileKept compares with during the whole pass.
    const qint64 t0 = info.lastModifiedMs();
    const qint64 size = info.size();
    const ChunkStatusList empty;
    const ChunkStatusList& list = progress ? *progress : empty;

    qint64 sum = 0;
    bool anyDone = false;
    for (const boost::shared_ptr<ChunkStatus>& c : list) {
        if (!c || c->size < 0) {
            logError(mismatch);
            return KD_CANCLE;
        }
        sum += c->size;
        anyDone = anyDone || c->state == 0;
    }
    // An empty file fits any list without a chunk in state 0; |digest| stays untouched then.
    if (size == 0) {
        if (anyDone) {
            logError(mismatch);
            return KD_CANCLE;
        }
        return KD_OK;
    }
    if (sum != size) {
        logError(mismatch);
        return KD_CANCLE;
    }

    auto fileKept = [&]() {
        if (::access(QFile::encodeName(path).constData(), F_OK) == 0 &&
            kdQFileInfoWinT(path).lastModifiedMs() == t0)
            return true;
        logError(QString::fromUtf8("%1 文件不存在或者被修改").arg(path));
        return false;
    };

    m_windowCount = size / kdchunk::kWindowSize;
    m_tailBytes = size % kdchunk::kWindowSize;
    QCryptographicHash md5(QCryptographicHash::Md5);
    std::vector<char> buffer;
    qint64 expected = 0;                      // where the next chunk must begin
    qint64 windowEnd = kdchunk::kWindowSize;  // the file is checked after every window
    for (const boost::shared_ptr<ChunkStatus>& c : list) {
        // The chunks cover the file one after the other.
        if (c->offset != expected) {
            logError(mismatch);
            return KD_CANCLE;
        }
        // Sizes 4 and 6 need offsets 0 and 4 and leave 10 here. Chunks skipped below count too.
        expected += c->size;
        // Stands before the skips, so the file is also watched across chunks that are not read.
        // After a chunk that spans several windows the test repeats once per boundary passed.
        while (c->offset >= windowEnd) {
            if (!fileKept())
                return KD_CANCLE;
            windowEnd += kdchunk::kWindowSize;
        }
        if (!forUpload && c->state != 0)
            continue;
        if (c->size == 0)
            continue;
        buffer.resize(size_t(c->size));
        const kdfs::IoResult r = file.readAt(buffer.data(), size_t(c->size), c->offset);
        if (r.bytes != c->size) {
            logError(QString::fromUtf8("%1 文件映射视图创建失败").arg(path));
            return KD_CANCLE;
        }
        if (forUpload)
            md5.addData(buffer.data(), int(c->size));
        // A weak sum that differs settles it and spares the MD5; a chunk passes only when both
        // agree.
        if (kdchunk::weakCheckSum(buffer.data(), c->size) != c->checkSum ||
            md5Of(buffer.data(), c->size) != c->md5) {
            logError(mismatch);
            return KD_CANCLE;
        }
    }
    // Covers the reads since the last boundary; for a file shorter than one window it is the only
    // test.
    if (!fileKept())
        return KD_CANCLE;
    if (forUpload && digest)
        *digest = md5.result().toHex().toStdString();
    return KD_OK;
}

}  // namespace kdchunk

// The source must still have the time recorded in |info| and agree with the stored progress;
// info.md5 is set here only after both hold.
int normalTransfer::continueUploadFile(FileMetaInfo& info, TransferAssistant& assistant) {
    kdchunk::ChunkListPass pass(*api());
    const QString path = QString::fromStdWString(info.absPath);
    kdfs::FileHandle file;
    const int opened = pass.openSource(info, file);
    if (opened != KD_OK)
        return opened;
    pass.m_expectedMtime = info.mtime;
    if (kdQFileInfoWinT(path).lastModifiedMs() != pass.m_expectedMtime)
        return KD_CANCLE;
    std::string md5;
    const int r = pass.verifyChunkInfo(file, path, &assistant.getProgress(), &md5, true);
    if (r != KD_OK) {
        logError(QString::fromUtf8("%1 文件信息校验失败").arg(path));
        return r;
    }
    // Empty for a file of no bytes, and info.md5 then keeps its value.
    if (!md5.empty())
        info.md5 = md5;
    return KD_OK;
}

// The partly written file must exist, and its finished chunks must agree with the progress. The
// others are not read, so there is no whole-file digest to ask for.
int normalTransfer::continueDownloadFile(qint64 fileId, qint64 version, const QString& savePathIn,
                                         qint64 size, TransferAssistant& assistant) {
    (void)fileId;
    (void)version;
    (void)size;
    kdchunk::ChunkListPass pass(*api());
    const QString& savePath = savePathIn;
    if (::access(QFile::encodeName(savePath).constData(), F_OK) != 0)
        return KD_CANCLE;
    kdfs::FileHandle file;
    if (!file.open(savePath, kdfs::AccessReadWrite, kdfs::Disposition::OpenExisting,
                   kdfs::OpenSequential | kdfs::OpenUnderSyncRoot)) {
        logError(QString::fromUtf8("%1 文件写锁，句柄创建失败").arg(savePath));
        return KD_CANCLE;
    }
    const int r = pass.verifyChunkInfo(file, savePath, &assistant.getProgress(), nullptr, false);
    if (r != KD_OK) {
        logError(QString::fromUtf8("%1 文件信息校验失败").arg(savePath));
        return r;
    }
    return KD_OK;
}
