#pragma once

// The scratch state of one transfer preparation. Every call of normalTransfer builds one of these
// on its stack, so preparations on several threads, or one beside another, never share state:
//
//   ChunkListPass  the progress list being built, the service's chunk table, the delta lists and
//                  the whole-file hashing (new uploads, small modified files, resume checks)
//   RollingPass    adds the rolling weak-checksum window shared by the incremental transfers
//   UploadScan     the incremental upload of a changed large file
//   DownloadPlan   the download of a file, incremental where an old local copy helps
//
// Internal to kdtransfer (exported for the library's own tests only).

#include <QBitArray>
#include <QByteArray>
#include <QCryptographicHash>
#include <QList>
#include <QString>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kdtransfer/ZoneStream.h"
#include "kdtransfer/kdtransfer_global.h"
#include "kdtransfer/normalTransfer.h"
#include "kdtvsdk/TvRecords.h"
#include "kdutils/FileMetaInfo.h"
#include "platform/base/FileHandle.h"

class TransferAssistant;

namespace kdchunk {

class KDTRANSFER_EXPORT ChunkListPass {
public:
    // Called on the calling thread with every chunk's bytes in file order, before the chunk's
    // record exists (index = number of the chunk in the file).
    using ChunkBytesHook = std::function<void(qint64 index, const char* data, qint64 length)>;

    explicit ChunkListPass(ITransferApi& api) : m_api(&api) {}

    static void weakCheckSumCalculate(QByteArray* data, unsigned long& a, unsigned long& b);
    static void weakCheckSumCalculate(unsigned long& a, unsigned long& b, char out, char in);

    boost::shared_ptr<ChunkStatus> createNewChunkInfo(QByteArray* data, int mode);
    boost::shared_ptr<ChunkStatus> createExistedChunkInfo(int serverIndex, bool insertBeforeLast);
    void directCreateNewProgress();
    void fillProgress(bool markRelinked);
    void completeProgress(ChunkStatusList* progress, int mode);

    // Opens the source file for reading: 0, -4 (missing, logged as a warning) or -3 (logged).
    static int openSource(const FileMetaInfo& info, kdfs::FileHandle& file);
    void createNewChunkDeltaList(bool incremental);
    void createChunkDelList(ChunkDeltaList& out);
    // Takes the service's ids after a whole-content registration; false when the reply names
    // fewer chunks than the progress list holds.
    bool takeWholeReply();

    // True while the file at |path| exists and keeps the last-write time m_expectedMtime.
    bool fileUnchanged(const QString& path) const;

    // Reads the open |file| of |size| bytes once and appends one record per chunk (state 1, weak
    // checksum, MD5) to the progress list; |fileMd5| gets the digest of the whole file. The file
    // is checked (m_expectedMtime) after every window and at the end. 0, or -4 when the file
    // cannot be read to its end or changed on the way.
    int hashWholeFile(kdfs::FileHandle& file, const QString& path, qint64 size, std::string& fileMd5,
                      const ChunkBytesHook& onChunk = ChunkBytesHook());

    // Resume: compares the file with the stored progress list (every chunk with |forUpload|,
    // else the chunks in state 0); |digest| gets the whole file's MD5 with |forUpload|.
    int verifyChunkInfo(kdfs::FileHandle& file, const QString& path, ChunkStatusList* progress,
                        std::string* digest, bool forUpload);

    ITransferApi* api() const { return m_api; }

    ITransferApi* m_api;
    // The list being built: the assistant's progress list of the call.
    ChunkStatusList* m_progress = nullptr;
    // One state character per entry of the progress list ('0' kept, '1' new, '3' relinked).
    QByteArray m_chunkStates;
    ChunkStatusList m_serverChunks;
    QBitArray m_reusedServerChunks;
    ChunkDeltaList m_sendDeltas;
    ChunkDeltaList m_replyDeltas;
    quint32 m_sumA = 0;
    quint32 m_sumB = 0;
    quint32 m_checkSum = 0;
    QByteArray m_windowMd5;
    qint64 m_expectedMtime = 0;
    qint64 m_windowCount = 0;
    qint64 m_tailBytes = 0;
    // The window buffer of the call (read in place of a mapped view).
    std::vector<char> m_windowBuffer;
};

class KDTRANSFER_EXPORT RollingPass : public ChunkListPass {
public:
    using ChunkListPass::ChunkListPass;

    int calWeakHash(const FileMetaInfo& file, int mode);
    // Indexes m_serverChunks by weak checksum (candidates in ascending index).
    void indexServerChunks();
    bool mayMatch(quint32 checkSum) const;
    // Starts the weak sums (m_sumA, m_sumB, m_checkSum) over |length| bytes at |data|.
    void startWeakSums(const char* data, qint64 length);
    // The data that a lookup of |mode| compares (mode 1 the block in m_chunkData, mode 0 the
    // window after m_prefix, mode 2 the prefix) and its |length|; mode 2 also starts the weak
    // sums over the prefix.
    const char* lookupData(int mode, qint64& length);
    // Adds the byte range [start, end) of the stream's file to the scan; -4 when it is not a
    // non-empty range inside the file.
    int fileZoneMap(kdchunk::ZoneStream& stream, qint64 start, qint64 end);

    // The single rolling pass shared by the incremental transfers: walks |stream| block by
    // block, looking each block up (|lookup| mode 1) and, when it matches nothing, sliding a
    // window of one chunk over the next bytes (mode 0) until a match or 2097142 slides.
    // |lookup| returns 1 (taken), 0 (no match) or a negative result; |miss| is called for a
    // block that matched nothing; |digest| (optional) gets every byte in stream order; |done|
    // (optional) ends the walk early. The file at |path| is checked at every block start.
    int rollingScan(kdchunk::ZoneStream& stream, const QString& path, QCryptographicHash* digest,
                    const std::function<int(int mode)>& lookup, const std::function<void()>& miss,
                    const std::function<bool()>& done);

    bool m_needBlock = false;
    bool m_matched = false;
    const char* m_view = nullptr;
    const char* m_cursor = nullptr;
    qint64 m_windowIndex = 0;
    quint32 m_lastCheckSum = 0;
    QByteArray m_lastMd5;
    qint64 m_position = 0;
    char m_inByte = 0;
    char m_outByte = 0;
    QByteArray m_prefix;
    QByteArray m_chunkData;
    // Candidates per weak checksum, in ascending index of m_serverChunks.
    std::map<quint32, std::vector<int>> m_checkSumIndex;
    // Quick reject of weak checksums that no chunk of m_serverChunks has (one bit per folded value).
    std::vector<quint64> m_weakFilter;
};

class KDTRANSFER_EXPORT UploadScan : public RollingPass {
public:
    using RollingPass::RollingPass;

    int uploadNewFile(qint64 tuid, FileMetaInfo& info, TransferAssistant& assistant);
    int uploadModifiedFile(qint64 tuid, FileMetaInfo& info, TransferAssistant& assistant, bool& unchanged);

    int directUploadFile(qint64 tuid, FileMetaInfo& info, kdfs::FileHandle& file,
                         TransferAssistant& assistant, bool& unchanged);
    // The drop entries of every chunk of the service's table of the recorded version.
    int serverDrops(qint64 tuid, const FileMetaInfo& info, ChunkDeltaList& drops);
    // Hashing pass of an upload: every chunk goes to the progress list and is offered to the
    // assistant's buffers; |fileMd5| gets the whole-file digest. 0 or -4.
    int hashForUpload(kdfs::FileHandle& file, const QString& path, TransferAssistant& assistant,
                      std::string& fileMd5);

    // Incremental upload: only the blocks that the service's copy lacks are registered as new.
    int increUploadFile(qint64 tuid, FileMetaInfo& file, kdfs::FileHandle& fileHandle,
                        TransferAssistant& assistant, bool& unchanged);
    int generateDeltaChunks(kdfs::FileHandle& fileHandle, FileMetaInfo& file, TransferAssistant& assistant,
                            bool markRelinked, bool incremental);
    int increUploadAlg(kdfs::FileHandle& fileHandle, FileMetaInfo& file, TransferAssistant& assistant);
    // Looks the current data up among the service's chunks and records the outcome in the
    // progress list (modes as lookupData). 1 when the data was taken, 0 when nothing matched.
    int weakHashFilter(const FileMetaInfo& file, int mode, TransferAssistant& assistant);

    // New chunks are handed to the assistant's buffers until the first one that is not.
    bool m_preloadOpen = false;
};

class KDTRANSFER_EXPORT DownloadPlan : public RollingPass {
public:
    using RollingPass::RollingPass;

    int downloadFile(qint64 tuid, const FileMetaInfo& local, const QString& savePath, qint64 version,
                     qint64 size, TransferAssistant& assistant);

    int directDownloadFile(qint64 tuid, const FileMetaInfo& info, const QString& savePath, qint64 version,
                           qint64 size);
    // Opens (creates, empties) the download target; a missing cache folder is created first.
    // 0, -3 when the cache folder cannot be created, -4 when the target cannot be opened.
    int openTarget(const QString& savePath, kdfs::FileHandle& target);

    // Incremental download: the new content is filled from the old local file where they agree.
    int increDownloadFile(qint64 tuid, const FileMetaInfo& local, qint64 version, qint64 size,
                          kdfs::FileHandle& oldFile, kdfs::FileHandle& newFile);
    int increDownloadFile1(qint64 tuid, const FileMetaInfo& local, qint64 version, qint64 size,
                           kdfs::FileHandle& oldFile, kdfs::FileHandle& newFile,
                           const ChunkStatusList& previousChunks);
    int increDownloadAlg(const FileMetaInfo& local, kdfs::FileHandle& oldFile, kdfs::FileHandle& newFile);
    int increDownloadAlg1(const FileMetaInfo& local, kdfs::FileHandle& oldFile, kdfs::FileHandle& newFile,
                          const QList<fileZoneBoundary>& zones);
    int chunkTableCompare(kdfs::FileHandle& oldFile, kdfs::FileHandle& newFile, const FileMetaInfo& local,
                          const ChunkStatusList& previousChunks, QList<fileZoneBoundary>& zones);
    // Download form of the lookup: a match is written into |newFile| at its chunk's offset.
    // 1 when the data was taken, 0 when nothing matched, -3 when a write failed.
    int weakHashFilter(const FileMetaInfo& local, kdfs::FileHandle& newFile, int mode);
    // Fetches the chunk table of |version| into m_serverChunks and checks that it describes a
    // file of |size| bytes (offsets in order, every chunk 1 to 2097143 bytes).
    int fetchServerTable(qint64 tuid, qint64 fileId, qint64 version, qint64 size);
    // The start of both incremental downloads: the checked chunk table, a fresh progress list
    // for it, the checksum index and no chunk reused yet.
    int startIncrementalDownload(qint64 tuid, qint64 fileId, qint64 version, qint64 size);
    // Writes |length| bytes at |offset| of the download target; false (logged) when not all of
    // them reached it.
    bool writeTarget(kdfs::FileHandle& newFile, const QString& path, qint64 offset, const char* data,
                     qint64 length);

    qint64 m_reusedChunks = 0;
    // The download target of the call (for its log lines).
    QString m_targetPath;
};

}  // namespace kdchunk
