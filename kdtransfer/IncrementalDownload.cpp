// Incremental download of a changed large file: the chunks of the new content that the old
// local copy already holds are written into the target from there; only the rest is fetched.

#include <algorithm>
#include <cstring>

#include "kdtransfer/internal/ChunkListPass.h"
#include "kdtransfer/internal/DeltaSupport.h"
#include "kdutils/FileMetaInfo.h"
#include "kdutils/kdErrorCode.h"

using kddelta::logError;
using kddelta::md5Of;

namespace kdchunk {

// Loads the service's chunk table into m_serverChunks and accepts it only if the chunks join
// without gap or overlap and end at |size|. For a size of 150, chunks of 100 and 50 must have
// offsets 0 and 100. A table that fails is cleared, so no later step can take offsets from it.
int DownloadPlan::fetchServerTable(qint64 tuid, qint64 fileId, qint64 version, qint64 size) {
    const int r = m_api->getServerFileChunkInfo(tuid, fileId, version, m_serverChunks);
    if (r != KD_OK)
        return r;
    // Offsets and lengths decide where bytes are written: the table must describe exactly a
    // file of |size| bytes, chunk after chunk.
    qint64 offset = 0;
    bool fits = true;
    for (const boost::shared_ptr<ChunkStatus>& c : m_serverChunks) {
        if (!c || c->size < 1 || c->size > kdchunk::kChunkSize || c->offset != offset) {
            fits = false;
            break;
        }
        offset += c->size;
    }
    // The loop alone would accept a table that is sound but ends too early or runs past the file;
    // comparing the sum with |size| catches both.
    if (!fits || offset != size) {
        logError(QStringLiteral("chunk table of file %1 version %2 does not describe %3 bytes")
                     .arg(fileId)
                     .arg(version)
                     .arg(size));
        m_serverChunks.clear();
        return KD_API_PARSE_ERROR;
    }
    return KD_OK;
}

// Common start of both increDownloadFile variants. The table comes first because weakHashFilter
// and chunkTableCompare use one index for both the server's chunks and the progress entries.
int DownloadPlan::startIncrementalDownload(qint64 tuid, qint64 fileId, qint64 version, qint64 size) {
    const int r = fetchServerTable(tuid, fileId, version, size);
    if (r != KD_OK)
        return r;
    directCreateNewProgress();
    indexServerChunks();
    m_reusedChunks = 0;
    return KD_OK;
}

// True only when all |length| bytes were written; a short write counts as a failure, so the caller
// leaves the entry's state as it was.
bool DownloadPlan::writeTarget(kdfs::FileHandle& newFile, const QString& path, qint64 offset,
                               const char* data, qint64 length) {
    const kdfs::IoResult r = newFile.writeAt(data, size_t(length), offset);
    if (r.bytes == length)
        return true;
    logError(QString::fromUtf8("%1 文件写入失败：%2").arg(path, QString::fromLocal8Bit(strerror(r.error))));
    return false;
}

// Looks the current data up among the server's chunks and, on a match, writes it to that chunk's
// place in the target. Returns 1 for a match, 0 for none, and an error code when the write fails.
int DownloadPlan::weakHashFilter(const FileMetaInfo& local, kdfs::FileHandle& newFile, int mode) {
    if (!m_progress)
        return 0;
    const qint64 k = m_prefix.size();
    qint64 length = 0;
    const char* data = lookupData(mode, length);
    const auto it = m_checkSumIndex.find(m_checkSum);
    if (it == m_checkSumIndex.end())
        return 0;
    bool haveMd5 = false;
    for (int i : it->second) {
        const ChunkStatus& server = *m_serverChunks.at(i);
        // The cheap length test comes before any digest, and the index test guards the access to
        // m_progress below.
        if (server.size != length || i >= m_progress->size())
            continue;
        // Several chunks can share one weak checksum; the data is digested at most once for all of
        // them.
        if (!haveMd5) {
            m_windowMd5 = md5Of(data, length);
            haveMd5 = true;
        }
        if (m_windowMd5 != server.md5)
            continue;
        m_needBlock = true;
        m_matched = true;
        ChunkStatus& entry = *m_progress->at(i);
        if (entry.state == 0)
            return 1;  // filled already: the data is passed over
        if (!writeTarget(newFile, m_targetPath, entry.offset, data, length))
            return KD_FILEACCESSERR;
        // Set only after the write succeeded. An entry at state 0 is not fetched, so marking it
        // earlier could leave a hole in the target.
        entry.state = 0;
        ++m_reusedChunks;
        // A match in mode 0 leaves the prefix before it, which is looked up on its own. A prefix
        // without a match is no error: its chunk is simply fetched. Mode 2 does not recurse again.
        if (mode == 0 && k > 0) {
            const int r = weakHashFilter(local, newFile, 2);
            if (r < 0)
                return r;
        }
        return 1;
    }
    return 0;
}

// Used when no chunk list of the old copy is at hand: the whole old file becomes one zone.
int DownloadPlan::increDownloadAlg(const FileMetaInfo& local, kdfs::FileHandle& oldFile,
                                   kdfs::FileHandle& newFile) {
    const QString path = QString::fromStdWString(local.absPath);
    const qint64 size = kdQFileInfoWinT(path).size();
    if (size <= 0) {
        logError(QString::fromUtf8("%1 文件映射视图创建失败").arg(path));
        return KD_CANCLE;
    }
    return increDownloadAlg1(local, oldFile, newFile, QList<fileZoneBoundary>{{0, size}});
}

// All zones are registered before the single scan starts. No miss handler is passed, unlike in the
// upload, since an old block that matches nothing is of no use here.
int DownloadPlan::increDownloadAlg1(const FileMetaInfo& local, kdfs::FileHandle& oldFile,
                                    kdfs::FileHandle& newFile, const QList<fileZoneBoundary>& zones) {
    const QString path = QString::fromStdWString(local.absPath);
    kdchunk::ZoneStream stream(oldFile);
    for (const fileZoneBoundary& z : zones) {
        if (fileZoneMap(stream, z.start, z.end) != KD_OK) {
            logError(QString::fromUtf8("%1 文件映射视图创建失败").arg(path));
            return KD_CANCLE;
        }
    }
    auto lookup = [&](int mode) { return weakHashFilter(local, newFile, mode); };
    // Ends the scan early once every entry is filled. The count includes chunks that
    // chunkTableCompare has already copied.
    auto done = [&]() { return m_reusedChunks >= m_progress->size(); };
    return rollingScan(stream, path, nullptr, lookup, nullptr, done);
}

// Copies old chunks whose recorded checksum, MD5 and size equal a server chunk's, without a
// rolling search, then returns the remaining ranges of the old file in |zones|.
int DownloadPlan::chunkTableCompare(kdfs::FileHandle& oldFile, kdfs::FileHandle& newFile,
                                    const FileMetaInfo& local, const ChunkStatusList& previousChunks,
                                    QList<fileZoneBoundary>& zones) {
    const QString path = QString::fromStdWString(local.absPath);
    const int n = previousChunks.size();
    QBitArray used(n);
    std::vector<char> buffer;
    for (int i = 0; i < n; ++i) {
        const ChunkStatus& old = *previousChunks.at(i);
        const auto it = m_checkSumIndex.find(old.checkSum);
        if (it == m_checkSumIndex.end())
            continue;
        for (int j : it->second) {
            if (j >= m_progress->size())
                continue;
            ChunkStatus& entry = *m_progress->at(j);
            // Entries already filled are skipped, so two old chunks with equal content can fill
            // two different places in the target.
            if (old.md5 != m_serverChunks.at(j)->md5 || entry.state == 0 || old.size != entry.size)
                continue;
            buffer.resize(size_t(old.size));
            const kdfs::IoResult r = oldFile.readAt(buffer.data(), size_t(old.size), old.offset);
            // Checked after the read, so that a change made before or during it is noticed. It
            // ends the whole attempt, as the other recorded offsets can no longer be relied on.
            if (!fileUnchanged(path) || r.bytes != old.size) {
                logError(QString::fromUtf8("%1 文件不存在或者被修改").arg(path));
                logError(QString::fromUtf8("或者文件块读取长度不符合预期"));
                return KD_CANCLE;
            }
            // A chunk whose bytes no longer have their recorded digest is not taken from here;
            // its range is searched like any unmatched one.
            if (md5Of(buffer.data(), old.size) != old.md5)
                break;
            if (!writeTarget(newFile, m_targetPath, entry.offset, buffer.data(), old.size))
                return KD_FILEACCESSERR;
            used.setBit(i);
            entry.state = 0;
            ++m_reusedChunks;
            break;
        }
    }
    // Each run of unused chunks becomes one zone. With five chunks of 100 bytes, of which 1 and 4
    // were used, the zones are {0, 100} and {200, 400}.
    const qint64 oldSize = kdQFileInfoWinT(path).size();
    int k = 0;
    while (k < n) {
        int j = k;
        while (j < n && used.testBit(j))
            ++j;
        if (j == n)
            break;
        // A run that reaches the last record extends to the file's present end, not to the end of
        // that record.
        qint64 end = oldSize;
        k = j + 1;
        while (k < n && !used.testBit(k))
            ++k;
        if (k < n)
            end = previousChunks.at(k)->offset;
        const qint64 start = previousChunks.at(j)->offset;
        // Drops empty ranges, such as those of records that start beyond the end of a file that is
        // now shorter.
        if (end > start)
            zones.append({start, end});
    }
    return KD_OK;
}

int DownloadPlan::increDownloadFile(qint64 tuid, const FileMetaInfo& local, qint64 version, qint64 size,
                                    kdfs::FileHandle& oldFile, kdfs::FileHandle& newFile) {
    const int r = startIncrementalDownload(tuid, local.id, version, size);
    if (r != KD_OK)
        return r;
    return increDownloadAlg(local, oldFile, newFile);
}

// Takes whole recorded chunks first and runs the slower rolling scan only over what they left.
int DownloadPlan::increDownloadFile1(qint64 tuid, const FileMetaInfo& local, qint64 version, qint64 size,
                                     kdfs::FileHandle& oldFile, kdfs::FileHandle& newFile,
                                     const ChunkStatusList& previousChunks) {
    int r = startIncrementalDownload(tuid, local.id, version, size);
    if (r != KD_OK)
        return r;
    QList<fileZoneBoundary> zones;
    r = chunkTableCompare(oldFile, newFile, local, previousChunks, zones);
    if (r != KD_OK)
        return r;
    // Nothing is left to fill or nothing is left to search; entries still open are fetched.
    if (m_reusedChunks == m_progress->size() || zones.isEmpty())
        return KD_OK;
    return increDownloadAlg1(local, oldFile, newFile, zones);
}

}  // namespace kdchunk
