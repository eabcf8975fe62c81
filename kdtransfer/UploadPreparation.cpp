// Preparation of an upload: the whole-content registration of a new or small changed file (an
// incremental one is in IncrementalUpload.cpp).

#include <QFileInfo>

#include "kdtransfer/TransferAssistant.h"
#include "kdtransfer/internal/ChunkListPass.h"
#include "kdtransfer/internal/DeltaSupport.h"
#include "kdutils/kdErrorCode.h"

using kddelta::currentMtime;
using kddelta::logLine;
using kddelta::pathOf;

namespace {

// Copying the list alone would share the records through their pointers, so a change made through
// one list would show in the other. A null entry becomes a default record, which keeps the length
// and the positions equal to those of the input.
ChunkDeltaList deepCopy(const ChunkDeltaList& in) {
    ChunkDeltaList out;
    for (const boost::shared_ptr<ChunkDeltaInfo>& d : in)
        out.append(boost::shared_ptr<ChunkDeltaInfo>(new ChunkDeltaInfo(d ? *d : ChunkDeltaInfo())));
    return out;
}

}  // namespace

int normalTransfer::uploadNewFile(qint64 tuid, FileMetaInfo& info, TransferAssistant& assistant) {
    kdchunk::UploadScan pass(*api());
    return pass.uploadNewFile(tuid, info, assistant);
}

int normalTransfer::uploadModifiedFile(qint64 tuid, FileMetaInfo& info, TransferAssistant& assistant,
                                       bool& unchanged) {
    kdchunk::UploadScan pass(*api());
    return pass.uploadModifiedFile(tuid, info, assistant, unchanged);
}

namespace kdchunk {

int UploadScan::hashForUpload(kdfs::FileHandle& file, const QString& path, TransferAssistant& assistant,
                              std::string& fileMd5) {
    // The size comes from the file on disk, not from the caller's record, and bounds the hashing
    // pass below.
    const qint64 size = kdQFileInfoWinT(path).size();
    if (size < 0) {
        logLine(kdLog::KD_ERROR, QString::fromUtf8("%1 文件不存在或者被修改").arg(path));
        return KD_CANCLE;
    }
    return hashWholeFile(file, path, size, fileMd5,
                         [&assistant](qint64 index, const char* data, qint64 length) {
                             assistant.saveToBuff(unsigned(index), data, unsigned(length));
                         });
}

// Registers a file as a whole: checks its time, hashes it once while offering the chunks to the
// assistant, then sends the digest and the chunk deltas to the service. On failure info.md5 holds
// its earlier value again.
int UploadScan::uploadNewFile(qint64 tuid, FileMetaInfo& info, TransferAssistant& assistant) {
    const QString path = pathOf(info);
    // Must be set before hashing, because hashWholeFile compares the file's time with it after
    // every window and at the end.
    m_expectedMtime = info.mtime;
    if (currentMtime(path) != m_expectedMtime) {
        logLine(kdLog::KD_ERROR, QString::fromUtf8("%1：文件任务生成后，又有了改变").arg(path));
        return KD_CANCLE;
    }
    const std::string oldMd5 = info.md5;
    // An empty file has no chunks, so it is registered with the constant digest and an empty delta
    // list, without being opened or hashed.
    if (info.size == 0) {
        info.md5 = kdchunk::kEmptyMd5;
        m_replyDeltas.clear();
        const int rc = api()->addFile(tuid, info, m_replyDeltas);
        if (rc != KD_OK)
            info.md5 = oldMd5;
        return rc;
    }
    kdfs::FileHandle file;
    const int opened = openSource(info, file);
    if (opened != KD_OK)
        return opened;
    m_progress = &assistant.getProgress();
    m_progress->clear();

    std::string md5;
    const int hashed = hashForUpload(file, path, assistant, md5);
    file.close();
    if (hashed != KD_OK)
        return hashed;
    // Set only after hashing succeeded, so the returns above need not restore it; the failure
    // paths below do.
    info.md5 = md5;
    fillProgress(false);
    createNewChunkDeltaList(false);
    // The reply list starts as separate copies of the sent records, so whatever is written to it
    // leaves m_sendDeltas as it was built.
    m_replyDeltas = deepCopy(m_sendDeltas);
    const int rc = api()->addFile(tuid, info, m_replyDeltas);
    if (rc != KD_OK) {
        info.md5 = oldMd5;
        return rc;
    }
    // The call can succeed and still name fewer chunks than the progress list holds; that counts
    // as a parse error, and the old digest is put back.
    if (!takeWholeReply()) {
        info.md5 = oldMd5;
        return KD_API_PARSE_ERROR;
    }
    return KD_OK;
}

// Chooses between a whole and an incremental upload. The incremental one needs a file above the
// threshold and a base table of old chunks, taken from the assistant's progress list or, when that
// is empty, from the service. Without any old chunks it falls back to the whole upload.
int UploadScan::uploadModifiedFile(qint64 tuid, FileMetaInfo& info, TransferAssistant& assistant,
                                   bool& unchanged) {
    const QString path = pathOf(info);
    kdfs::FileHandle file;
    const int opened = openSource(info, file);
    if (opened != KD_OK)
        return opened;
    m_expectedMtime = info.mtime;
    if (currentMtime(path) != m_expectedMtime) {
        logLine(kdLog::KD_WARN,
                QString::fromUtf8("文件%1修改上传任务生成后，上传前，修改时间变了,cancle掉").arg(path));
        return KD_CANCLE;
    }
    m_progress = &assistant.getProgress();
    // The bound is inclusive: a file of exactly kIncrementalThreshold bytes is still uploaded
    // whole.
    if (info.size <= kdchunk::kIncrementalThreshold)
        return directUploadFile(tuid, info, file, assistant, unchanged);
    if (!m_progress->isEmpty()) {
        // The chunk table stored with the recorded version is the base.
        m_serverChunks = *m_progress;
        m_serverChunks.removeAll(boost::shared_ptr<ChunkStatus>());
        // Clearing must follow the copy into m_serverChunks, since m_progress points at the
        // assistant's own list and the upload refills it.
        m_progress->clear();
        return increUploadFile(tuid, info, file, assistant, unchanged);
    }
    const int rc = api()->getServerFileChunkInfo(tuid, info.id, info.version, m_serverChunks);
    if (rc != KD_OK)
        return rc;
    m_progress->clear();
    if (m_serverChunks.isEmpty())
        return directUploadFile(tuid, info, file, assistant, unchanged);
    return increUploadFile(tuid, info, file, assistant, unchanged);
}

// Replaces the whole content: the new chunks and the drops of the old ones go out in one delta
// list. The digest in info.md5 on entry is that of the old version and decides whether anything
// has to be sent.
int UploadScan::directUploadFile(qint64 tuid, FileMetaInfo& info, kdfs::FileHandle& file,
                                 TransferAssistant& assistant, bool& unchanged) {
    const QString path = pathOf(info);
    const std::string keptMd5 = info.md5;
    // Without a chunk table of the recorded version kept here (the database was lost, or the file
    // was recorded without one) the service's table names the old chunks to drop, once the content
    // is known to differ.
    const bool tableKept = !m_progress->isEmpty();
    ChunkDeltaList drops;
    // Reads the old chunks from m_progress, so it has to run before the list is cleared and
    // refilled by the hashing pass.
    createChunkDelList(drops);
    m_progress->clear();

    // A file written again with the same content (a build, a checkout): nothing to send, and
    // nothing wrong either.
    auto sameContent = [&](const char* message) {
        logLine(kdLog::KD_INFO, QString::fromUtf8(message).arg(path));
        info.atime = QFileInfo(path).lastRead().toMSecsSinceEpoch();
        info.mtime = currentMtime(path);
        // Tells this outcome from a real cancellation, which returns the same KD_CANCLE but leaves
        // the flag as the caller set it. The times in info have been refreshed to match the file.
        unchanged = true;
        return KD_CANCLE;
    };

    if (info.size == 0) {
        info.md5 = kdchunk::kEmptyMd5;
        m_sendDeltas.clear();
        if (keptMd5 == info.md5)
            return sameContent(
                "要修改上传的文件%1大小为0，并且db中旧的MD5和文件当前的MD5一致，该任务无需继续执行");
        // With a kept table the drops are already complete; otherwise they are fetched only here,
        // after the digests proved different, which saves a service call for unchanged files.
        int rc = tableKept ? KD_OK : serverDrops(tuid, info, drops);
        if (rc == KD_OK)
            rc = api()->incSendChunkDeltaList(tuid, info, drops, m_replyDeltas);
        if (rc != KD_OK)
            info.md5 = keptMd5;
        return rc;
    }

    std::string md5;
    const int hashed = hashForUpload(file, path, assistant, md5);
    if (hashed != KD_OK)
        return hashed;
    info.md5 = md5;
    fillProgress(false);
    createNewChunkDeltaList(false);
    // Unlike uploadNewFile, the reply list starts empty here instead of as a copy of the sent
    // deltas.
    m_replyDeltas.clear();
    if (info.md5 == keptMd5)
        return sameContent("修改上传的文件%1当前的内容和db中旧版本的内容一致，无需继续执行此任务");
    int rc = tableKept ? KD_OK : serverDrops(tuid, info, drops);
    if (rc != KD_OK) {
        info.md5 = keptMd5;
        return rc;
    }
    // Appended after the new chunks, so the list holds the additions first and the drops last.
    m_sendDeltas.append(drops);
    rc = api()->incSendChunkDeltaList(tuid, info, m_sendDeltas, m_replyDeltas);
    if (rc != KD_OK) {
        info.md5 = keptMd5;
        return rc;
    }
    if (!takeWholeReply()) {
        info.md5 = keptMd5;
        return KD_API_PARSE_ERROR;
    }
    return KD_OK;
}

// Builds drops from the service's table by lending that table to createChunkDelList, which works
// on whatever list m_progress points at.
int UploadScan::serverDrops(qint64 tuid, const FileMetaInfo& info, ChunkDeltaList& drops) {
    const int rc = api()->getServerFileChunkInfo(tuid, info.id, info.version, m_serverChunks);
    if (rc != KD_OK)
        return rc;
    m_serverChunks.removeAll(boost::shared_ptr<ChunkStatus>());
    ChunkStatusList* progress = m_progress;
    m_progress = &m_serverChunks;
    createChunkDelList(drops);
    // Restores the assistant's list. Otherwise later steps such as takeWholeReply would work on
    // the old chunks instead of the newly hashed ones.
    m_progress = progress;
    return KD_OK;
}

}  // namespace kdchunk
