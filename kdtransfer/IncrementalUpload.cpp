// Incremental upload of a changed large file: one rolling pass over the new content finds the
// blocks that equal chunks of the service's copy (weak checksum first, MD5 to confirm); only the
// rest is registered as new data.

#include <QFileInfo>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "kdtransfer/TransferAssistant.h"
#include "kdtransfer/internal/ChunkListPass.h"
#include "kdtransfer/internal/DeltaSupport.h"
#include "kdutils/FileMetaInfo.h"
#include "kdutils/kdErrorCode.h"
#include "platform/base/SignalStack.h"

namespace {

using kddelta::logError;
using kddelta::md5Of;

}  // namespace

namespace kdchunk {

int UploadScan::weakHashFilter(const FileMetaInfo& file, int mode, TransferAssistant& assistant) {
    if (!m_progress)
        return 0;
    const qint64 k = m_prefix.size();
    const char* base = m_chunkData.constData();
    qint64 length = 0;
    const char* data = lookupData(mode, length);
    bool haveMd5 = false;
    auto dataMd5 = [&]() -> const QByteArray& {
        if (!haveMd5) {
            m_windowMd5 = md5Of(data, length);
            if (mode == 1)
                m_lastMd5 = m_windowMd5;
            haveMd5 = true;
        }
        return m_windowMd5;
    };

    bool found = false;
    const auto it = m_checkSumIndex.find(m_checkSum);
    if (it != m_checkSumIndex.end()) {
        for (int i : it->second) {
            const ChunkStatus& server = *m_serverChunks.at(i);
            if (server.size != length || dataMd5() != server.md5)
                continue;
            m_needBlock = true;
            m_matched = true;
            found = true;
            if (m_reusedServerChunks.testBit(i))
                continue;
            m_reusedServerChunks.setBit(i);
            if (mode == 2) {
                boost::shared_ptr<ChunkStatus> rec = createExistedChunkInfo(i, true);
                m_progress->insert(m_progress->size() - 1, rec);
                return 1;
            }
            m_progress->append(createExistedChunkInfo(i, false));
            if (mode == 0 && k > 0)
                weakHashFilter(file, 2, assistant);
            return 1;
        }
    }

    if (mode == 1 || mode == 0) {
        if (!found)
            return 0;
        // The data equals only chunks that are reused already: it is sent as new data. It is not
        // handed to the assistant, so nothing after it may be either.
        m_preloadOpen = false;
        QByteArray bytes = QByteArray::fromRawData(data, int(length));
        const quint32 checkSum = m_checkSum;
        boost::shared_ptr<ChunkStatus> rec = createNewChunkInfo(&bytes, 1);
        rec->checkSum = checkSum;
        rec->md5 = m_windowMd5;
        m_progress->append(rec);
        if (mode == 0 && k > 0)
            weakHashFilter(file, 2, assistant);
        return 1;
    }

    // Mode 2: the prefix becomes new data in front of the entry just made.
    dataMd5();
    QByteArray prefix = QByteArray::fromRawData(base, int(k));
    boost::shared_ptr<ChunkStatus> rec = createNewChunkInfo(&prefix, 2);
    rec->checkSum = m_checkSum;
    rec->md5 = m_windowMd5;
    const int at = m_progress->size() - 1;
    m_progress->insert(at, rec);
    if (found)
        m_preloadOpen = false;
    else if (m_preloadOpen)
        assistant.saveToBuff(unsigned(at), base, unsigned(k));
    return 1;
}

namespace {

// The MD5 of a whole file, read on a pool thread of its own while the scan runs.
class FileDigest {
public:
    explicit FileDigest(const QString& path) {
        m_pool.setMaxThreadCount(1);
        m_pool.start([this, path] {
            kdsys::ensureSignalStack();
            run(path);
        });
    }
    ~FileDigest() {
        m_stop = true;
        m_pool.waitForDone();
    }
    FileDigest(const FileDigest&) = delete;
    FileDigest& operator=(const FileDigest&) = delete;

    // The digest, or empty when the file could not be read to its end.
    std::string result() {
        m_pool.waitForDone();
        return m_md5;
    }

private:
    void run(const QString& path) {
        kdfs::FileHandle file;
        if (!file.open(path, kdfs::AccessRead, kdfs::Disposition::OpenExisting, kdfs::OpenSequential))
            return;
        QCryptographicHash hash(QCryptographicHash::Md5);
        std::vector<char> buffer(size_t(4 * 1024 * 1024));
        for (qint64 offset = 0; !m_stop;) {
            const kdfs::IoResult r = file.readAt(buffer.data(), buffer.size(), offset);
            if (r.bytes < 0 || (r.bytes == 0 && r.error != 0))
                return;
            if (r.bytes == 0)
                break;
            hash.addData(buffer.data(), int(r.bytes));
            offset += r.bytes;
        }
        if (!m_stop)
            m_md5 = hash.result().toHex().toStdString();
    }

    std::atomic<bool> m_stop{false};
    std::string m_md5;
    QThreadPool m_pool;
};

}  // namespace

int UploadScan::increUploadAlg(kdfs::FileHandle& fileHandle, FileMetaInfo& file,
                               TransferAssistant& assistant) {
    const QString path = QString::fromStdWString(file.absPath);
    const qint64 size = kdQFileInfoWinT(path).size();
    kdchunk::ZoneStream stream(fileHandle);
    if (size <= 0 || fileZoneMap(stream, 0, size) != KD_OK) {
        logError(QString::fromUtf8("%1 文件映射视图创建失败").arg(path));
        return KD_CANCLE;
    }
    // The whole-file digest is read alongside; the checks of the last-write time at every
    // block start and at the end make sure that both saw the same content.
    FileDigest digest(path);
    m_preloadOpen = true;
    auto lookup = [&](int mode) { return weakHashFilter(file, mode, assistant); };
    auto miss = [&]() {
        // The block matched nothing: it becomes a new chunk.
        const qint64 m = m_chunkData.size();
        if (m_lastMd5.isEmpty())
            m_lastMd5 = md5Of(m_chunkData.constData(), m);
        if (m_preloadOpen)
            assistant.saveToBuff(unsigned(m_progress->size()), m_chunkData.constData(), unsigned(m));
        boost::shared_ptr<ChunkStatus> rec = createNewChunkInfo(&m_chunkData, 1);
        rec->checkSum = m_lastCheckSum;
        rec->md5 = m_lastMd5;
        m_progress->append(rec);
    };
    const int r = rollingScan(stream, path, nullptr, lookup, miss, nullptr);
    if (r != KD_OK)
        return r;
    const std::string md5 = digest.result();
    if (md5.empty() || !fileUnchanged(path)) {
        logError(QString::fromUtf8("%1 文件不存在或者被修改").arg(path));
        return KD_CANCLE;
    }
    file.md5 = md5;
    return KD_OK;
}

int UploadScan::generateDeltaChunks(kdfs::FileHandle& fileHandle, FileMetaInfo& file,
                                    TransferAssistant& assistant, bool markRelinked, bool incremental) {
    indexServerChunks();
    const int r = increUploadAlg(fileHandle, file, assistant);
    if (r != KD_OK)
        return r;
    fillProgress(markRelinked);
    createNewChunkDeltaList(incremental);
    return KD_OK;
}

int UploadScan::increUploadFile(qint64 tuid, FileMetaInfo& file, kdfs::FileHandle& fileHandle,
                                TransferAssistant& assistant, bool& unchanged) {
    const QString path = QString::fromStdWString(file.absPath);
    const std::string keptMd5 = file.md5;
    int r = generateDeltaChunks(fileHandle, file, assistant, true, true);
    if (r != KD_OK) {
        file.md5 = keptMd5;
        return r;
    }
    if (file.md5 == keptMd5) {
        // Written again with the same content: nothing to send, and nothing wrong either.
        logLine(kdLog::KD_INFO,
                QString::fromUtf8("修改上传的文件%1当前的内容和db中旧版本的内容一致，无需继续执行此任务")
                    .arg(path));
        file.atime = QFileInfo(path).lastRead().toMSecsSinceEpoch();
        file.mtime = kdQFileInfoWinT(path).lastModifiedMs();
        unchanged = true;
        return KD_CANCLE;
    }
    m_replyDeltas.clear();
    r = m_api->incSendChunkDeltaList(tuid, file, m_sendDeltas, m_replyDeltas);
    if (r != KD_OK) {
        // A later attempt must still see the content as changed.
        file.md5 = keptMd5;
        return r;
    }
    // The reply names every entry sent, or at least every new chunk; anything shorter would
    // leave new chunks without the service's ids.
    const int newChunks = int(m_chunkStates.count('1'));
    if (m_replyDeltas.size() != m_sendDeltas.size() && m_replyDeltas.size() < newChunks) {
        logError(QStringLiteral("chunk list reply names %1 entries for %2 new chunks")
                     .arg(m_replyDeltas.size())
                     .arg(newChunks));
        file.md5 = keptMd5;
        return KD_API_PARSE_ERROR;
    }
    completeProgress(m_progress, 5);
    return KD_OK;
}

}  // namespace kdchunk
