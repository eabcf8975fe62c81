// File commands: registration of a new file (100) and of a new content (500), commit (700 with
// "updateVersion") and abandon (710) of an upload, the chunk table (1000 operation 3), and the
// changes (700: move, rename, remove) and state look-ups (1000 operations 1 and 4) of files.
#include <limits>

#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/internal/CmdCommon.h"
#include "kdutils/Conversions.h"
#include "kdutils/kdErrorCode.h"

namespace {

using cmdjson::CommandRecord;
using cmdjson::parseError;

enum FileOperation { kMove = 1, kRename = 2, kRemove = 4 };

// Longest chunk the service cuts (the transfer library's chunk length).
constexpr qint64 kMaxChunkBytes = 2097143;
enum StateOperation { kStateById = 1, kChunkTable = 3, kStateByPath = 4 };

void putFiles(QVariantMap& body, const QVariantMap& entry) {
    body.insert(QStringLiteral("files"), QVariantList{entry});
}

// One chunk entry of a request. A chunk that the service holds is named by "id"; its "index" is
// 0 when a new file is registered and the id again for a new content.
QVariantMap chunkEntry(const ChunkDeltaInfo& c, bool newFile) {
    QVariantMap e;
    e.insert(QStringLiteral("checkSum"), static_cast<uint>(c.checkSum));
    e.insert(QStringLiteral("md5"), QString::fromLatin1(c.md5));
    e.insert(QStringLiteral("size"), c.size);
    e.insert(QStringLiteral("needUpload"), c.needUpload);
    e.insert(QStringLiteral("operation"), c.operation);
    if (c.isNewChunk) {
        e.insert(QStringLiteral("index"), c.id);
    } else {
        e.insert(QStringLiteral("id"), c.id);
        e.insert(QStringLiteral("index"), newFile ? QVariant(0) : QVariant(c.id));
    }
    e.insert(QStringLiteral("pre"), c.pre);
    e.insert(QStringLiteral("generPre"), c.generPre);
    e.insert(QStringLiteral("next"), c.next);
    e.insert(QStringLiteral("generNext"), c.generNext);
    return e;
}

// Puts the one file |entry| into the request, with a "chunks" list when there are chunks to send.
void putFileWithChunks(QVariantMap& body, QVariantMap entry, const ChunkDeltaList& chunks, bool newFile) {
    if (!chunks.isEmpty()) {
        QVariantList list;
        for (const boost::shared_ptr<ChunkDeltaInfo>& c : chunks) {
            list.append(chunkEntry(*c, newFile));
        }
        entry.insert(QStringLiteral("chunks"), list);
    }
    putFiles(body, entry);
}

// The one "files" entry that a reply for one file must carry: KD_OK, the reply's own failure, or
// a parse error (logged) when the reply has no such entry.
int readFileEntry(const QByteArray& reply, QVariantMap& entry) {
    QVariantMap map;
    const int r = cmdjson::parseReply(reply, map);
    if (r != KD_OK) {
        return r;
    }
    QVariantList files;
    if (!cmdjson::readList(map, "files", files) || files.size() != 1 ||
        !cmdjson::toObject(files.first(), entry)) {
        return parseError();
    }
    return KD_OK;
}

// The number of entries of the reply's "files" list; -1 when the reply has no readable list (the
// readers then report why).
int fileEntryCount(const QByteArray& reply) {
    QVariantMap map;
    QVariantList files;
    if (parseJsonData(reply, map) != KD_OK || !cmdjson::readList(map, "files", files)) {
        return -1;
    }
    return files.size();
}

// Any number of reply chunk entries is accepted.
constexpr int kAnyCount = -1;

// The reply's chunk entries, each fully checked: exactly |expected| of them (one per entry sent),
// or any number with kAnyCount.
bool replyChunks(const QVariantMap& file, int expected, ChunkDeltaList& out) {
    QVariantList list;
    if (!cmdjson::readList(file, "chunks", list) || (expected != kAnyCount && list.size() != expected)) {
        return false;
    }
    for (const QVariant& v : list) {
        QVariantMap e;
        boost::shared_ptr<ChunkDeltaInfo> c(new ChunkDeltaInfo);
        if (!cmdjson::toObject(v, e) || !cmdjson::readInt64(e, "id", c->id) ||
            !cmdjson::readBytes(e, "md5", c->md5) || !cmdjson::readUInt32(e, "checkSum", c->checkSum) ||
            !cmdjson::readInt64(e, "size", c->size) || !cmdjson::readFlag(e, "needUpload", c->needUpload) ||
            !cmdjson::readInt32(e, "operation", c->operation) || !cmdjson::readInt64(e, "pre", c->pre) ||
            !cmdjson::readFlag(e, "generPre", c->generPre) || !cmdjson::readInt64(e, "next", c->next) ||
            !cmdjson::readFlag(e, "generNext", c->generNext) || c->id < 0 || c->size < 0) {
            return false;
        }
        c->isNewChunk = false;
        out.append(c);
    }
    return true;
}

// The reply to a registration (100, 500): the version the upload creates and the service's chunk
// entries (|expected| of them, or any number with kAnyCount), and the service's file id when |id|
// is asked for.
int readRegistration(const QByteArray& reply, int expected, qint64* id, qint64& version,
                     ChunkDeltaList& chunks) {
    QVariantMap file;
    const int r = readFileEntry(reply, file);
    if (r != KD_OK) {
        return r;
    }
    if ((id && (!cmdjson::readInt64(file, "id", *id) || *id <= 0)) ||
        !cmdjson::readInt64(file, "updateVersion", version) || version <= 0 ||
        !replyChunks(file, expected, chunks)) {
        return parseError();
    }
    return KD_OK;
}

class CAddFileHandler : public CommandRecord<100> {
public:
    CAddFileHandler(qint64 tuid, FileMetaInfo& file, ChunkDeltaList& chunks)
        : CommandRecord(tuid), m_file(file), m_chunks(chunks) {}

    int pack(QVariantMap& body) {
        QVariantMap entry;
        entry.insert(QStringLiteral("dirId"), m_file.dirId);
        entry.insert(QStringLiteral("md5"), QString::fromStdString(m_file.md5));
        entry.insert(QStringLiteral("fileName"), QString::fromStdWString(m_file.fileName));
        entry.insert(QStringLiteral("extension"), QString::fromStdWString(m_file.extension));
        entry.insert(QStringLiteral("size"), m_file.size);
        putFileWithChunks(body, entry, m_chunks, true);
        return KD_OK;
    }

    // The service's file id, the version the upload creates and the service's chunk entries, in
    // its order. A reply whose "files" list does not hold exactly one entry registers nothing: the
    // list stays empty and the file untouched.
    int unpack(const QByteArray& reply) {
        m_chunks.clear();
        const int files = fileEntryCount(reply);
        if (files >= 0 && files != 1) {
            return KD_OK;
        }
        qint64 id = 0;
        qint64 version = 0;
        ChunkDeltaList chunks;
        const int r = readRegistration(reply, kAnyCount, &id, version, chunks);
        if (r != KD_OK) {
            return r;
        }
        m_file.id = id;
        m_file.version = version;
        m_chunks = chunks;
        return KD_OK;
    }

private:
    FileMetaInfo& m_file;
    ChunkDeltaList& m_chunks;
};

class CIncSendChunkDeltaListHandler : public CommandRecord<500> {
public:
    CIncSendChunkDeltaListHandler(qint64 tuid, FileMetaInfo& file, const ChunkDeltaList& in,
                                  ChunkDeltaList& out)
        : CommandRecord(tuid), m_file(file), m_in(in), m_out(out) {}

    int pack(QVariantMap& body) {
        QVariantMap entry;
        entry.insert(QStringLiteral("id"), m_file.id);
        entry.insert(QStringLiteral("md5"), QString::fromStdString(m_file.md5));
        entry.insert(QStringLiteral("size"), m_file.size);
        entry.insert(QStringLiteral("version"), m_file.version);
        putFileWithChunks(body, entry, m_in, false);
        return KD_OK;
    }

    int unpack(const QByteArray& reply) {
        m_out.clear();
        qint64 version = 0;
        ChunkDeltaList chunks;
        // The service answers every entry sent, or only the new chunks in request order; the
        // caller merges either form.
        const int r = readRegistration(reply, kAnyCount, nullptr, version, chunks);
        if (r != KD_OK) {
            return r;
        }
        m_file.version = version;
        m_out = chunks;
        return KD_OK;
    }

private:
    FileMetaInfo& m_file;
    const ChunkDeltaList& m_in;
    ChunkDeltaList& m_out;
};

// Commit (with the size) and abandon (without) of the version an upload registered. The service
// reads "updateVersion" as a 32-bit number: only the low 32 bits of the version go out.
class CCommitHandler {
public:
    CCommitHandler(qint64 tuid, qint64 fileId, qint64 version, qint64 size, bool withSize, int command)
        : m_tuid(tuid),
          m_fileId(fileId),
          m_version(version),
          m_size(size),
          m_withSize(withSize),
          m_cmd(command) {}
    int cmd() const { return m_cmd; }
    qint64 tuid() const { return m_tuid; }
    int pack(QVariantMap& body) {
        QVariantMap entry;
        entry.insert(QStringLiteral("id"), m_fileId);
        entry.insert(QStringLiteral("updateVersion"), static_cast<qint32>(static_cast<quint32>(m_version)));
        if (m_withSize) {
            entry.insert(QStringLiteral("size"), m_size);
        }
        putFiles(body, entry);
        return KD_OK;
    }
    int unpack(const QByteArray&) { return KD_OK; }

private:
    qint64 m_tuid;
    qint64 m_fileId;
    qint64 m_version;
    qint64 m_size;
    bool m_withSize;
    int m_cmd;
};

class CGetServFileChunkInfoHandler : public CommandRecord<1000> {
public:
    CGetServFileChunkInfoHandler(qint64 tuid, qint64 fileId, qint64 version, ChunkStatusList& chunks)
        : CommandRecord(tuid), m_fileId(fileId), m_version(version), m_chunks(chunks) {}

    int pack(QVariantMap& body) {
        m_chunks.clear();
        QVariantMap entry;
        entry.insert(QStringLiteral("id"), m_fileId);
        entry.insert(QStringLiteral("version"), m_version);
        entry.insert(QStringLiteral("operation"), static_cast<int>(kChunkTable));
        putFiles(body, entry);
        return KD_OK;
    }

    // The chunks in file order, linked and with their offsets; -4 when the service has no such
    // file, -77 when it answers for another version.
    int unpack(const QByteArray& reply) {
        QVariantMap file;
        const int r = readFileEntry(reply, file);
        if (r != KD_OK) {
            return r;
        }
        bool found = false;
        if (!cmdjson::readFlag(file, "suc", found)) {
            return parseError();
        }
        if (!found) {
            return KD_CANCLE;
        }
        qint64 version = 0;
        if (!cmdjson::readInt64(file, "version", version)) {
            return parseError();
        }
        if (!cmdjson::has(file, "version") || version != m_version) {
            return KD_API_VERSION_MISMATCH;
        }
        QVariantList list;
        if (!cmdjson::readList(file, "chunks", list)) {
            return parseError();
        }
        ChunkStatusList chunks;
        qint64 offset = 0;
        for (const QVariant& v : list) {
            QVariantMap e;
            boost::shared_ptr<ChunkStatus> c(new ChunkStatus);
            if (!cmdjson::toObject(v, e) || !cmdjson::readInt64(e, "id", c->id) ||
                !cmdjson::readInt64(e, "size", c->size) || !cmdjson::readBytes(e, "md5", c->md5) ||
                !cmdjson::readUInt32(e, "checkSum", c->checkSum) || c->size < 1 || c->size > kMaxChunkBytes ||
                offset > std::numeric_limits<qint64>::max() - c->size) {
                return parseError();
            }
            if (!chunks.isEmpty()) {
                c->pre = chunks.last()->id;
                chunks.last()->next = c->id;
            }
            c->offset = offset;
            offset += c->size;
            c->state = 0;
            chunks.append(c);
        }
        if (!chunks.isEmpty()) {
            chunks.last()->next = -1;
        }
        m_chunks = chunks;
        return KD_OK;
    }

private:
    qint64 m_fileId;
    qint64 m_version;
    ChunkStatusList& m_chunks;
};

// Move, rename and remove of a file (command 700 with "operation").
class CFileChangeHandler : public CommandRecord<700> {
public:
    CFileChangeHandler(qint64 tuid, qint64 fileId, qint64 version, int operation)
        : CommandRecord(tuid), m_fileId(fileId), m_version(version), m_operation(operation) {}

    QVariantMap extra;

    int pack(QVariantMap& body) {
        QVariantMap entry = extra;
        entry.insert(QStringLiteral("id"), m_fileId);
        entry.insert(QStringLiteral("version"), m_version);
        entry.insert(QStringLiteral("operation"), m_operation);
        entry.insert(QStringLiteral("direct"), true);
        putFiles(body, entry);
        return KD_OK;
    }

private:
    qint64 m_fileId;
    qint64 m_version;
    int m_operation;
};

// State of one file by id or by path (command 1000, operations 1 and 4).
class CGetFileInfoHandler : public CommandRecord<1000> {
public:
    CGetFileInfoHandler(qint64 tuid, const QVariantMap& entry, FileMetaInfo& out)
        : CommandRecord(tuid), m_entry(entry), m_out(out) {}
    int pack(QVariantMap& body) {
        putFiles(body, m_entry);
        return KD_OK;
    }
    // Exactly one entry for the one file asked; "suc" false means the service lacks the file.
    int unpack(const QByteArray& reply) {
        QVariantMap file;
        const int r = readFileEntry(reply, file);
        if (r != KD_OK) {
            return r;
        }
        bool found = false;
        qint64 id = 0;
        qint64 version = 0;
        qint64 size = 0;
        QByteArray md5;
        if (!cmdjson::readFlag(file, "suc", found) || !cmdjson::readInt64(file, "id", id) ||
            !cmdjson::readInt64(file, "version", version) || !cmdjson::readInt64(file, "size", size) ||
            !cmdjson::readBytes(file, "md5", md5)) {
            return parseError();
        }
        m_out.status = found ? 1 : 0;
        m_out.id = id;
        m_out.version = version;
        m_out.size = size;
        m_out.md5 = md5.toStdString();
        return KD_OK;
    }

private:
    QVariantMap m_entry;
    FileMetaInfo& m_out;
};

class CRestoreUpgoingBreakdownFileHandler : public CCommitHandler {
public:
    CRestoreUpgoingBreakdownFileHandler(qint64 tuid, qint64 fileId, qint64 version)
        : CCommitHandler(tuid, fileId, version, 0, false, 710) {}
};

class CRemoveFileHandler : public CFileChangeHandler {
public:
    CRemoveFileHandler(qint64 tuid, qint64 fileId, qint64 version)
        : CFileChangeHandler(tuid, fileId, version, kRemove) {}
};

class CRenameFileHandler : public CFileChangeHandler {
public:
    CRenameFileHandler(qint64 tuid, qint64 fileId, qint64 version, const QString& fileName,
                       const QString& extension)
        : CFileChangeHandler(tuid, fileId, version, kRename) {
        extra.insert(QStringLiteral("fileName"), fileName);
        extra.insert(QStringLiteral("extension"), extension);
    }
};

// No "dirId" moves the file to the top level of the space.
class CMoveFileHandler : public CFileChangeHandler {
public:
    CMoveFileHandler(qint64 tuid, qint64 fileId, qint64 version, qint64 newDirId)
        : CFileChangeHandler(tuid, fileId, version, kMove) {
        if (newDirId != 0) {
            extra.insert(QStringLiteral("dirId"), newDirId);
        }
    }
};

class CGetFileInfoByIDHandler : public CGetFileInfoHandler {
public:
    CGetFileInfoByIDHandler(qint64 fileId, FileMetaInfo& out, qint64 tuid)
        : CGetFileInfoHandler(tuid, entry(fileId), out) {}

private:
    static QVariantMap entry(qint64 fileId) {
        QVariantMap e;
        e.insert(QStringLiteral("id"), fileId);
        e.insert(QStringLiteral("operation"), static_cast<int>(kStateById));
        return e;
    }
};

class CGetFileInfoByAbsPathHandler : public CGetFileInfoHandler {
public:
    CGetFileInfoByAbsPathHandler(const std::wstring& path, FileMetaInfo& out, qint64 tuid)
        : CGetFileInfoHandler(tuid, entry(path), out) {}

private:
    static QVariantMap entry(const std::wstring& path) {
        QVariantMap e;
        e.insert(QStringLiteral("fileName"), QString::fromStdWString(path));
        e.insert(QStringLiteral("operation"), static_cast<int>(kStateByPath));
        return e;
    }
};

}  // namespace

int TervioAPI::addFile(qint64 tuid, FileMetaInfo& file, ChunkDeltaList& chunks) {
    CAddFileHandler record(tuid, file, chunks);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::incSendChunkDeltaList(qint64 tuid, FileMetaInfo& file, const ChunkDeltaList& in,
                                     ChunkDeltaList& out) {
    CIncSendChunkDeltaListHandler record(tuid, file, in, out);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::commit(qint64 tuid, qint64 fileId, qint64 version, qint64 size) {
    CCommitHandler record(tuid, fileId, version, size, true, 700);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::restoreUpgoingBreakdownFile(qint64 tuid, qint64 fileId, qint64 version) {
    CRestoreUpgoingBreakdownFileHandler record(tuid, fileId, version);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::getServerFileChunkInfo(qint64 tuid, qint64 fileId, qint64 version, ChunkStatusList& chunks) {
    chunks.clear();
    CGetServFileChunkInfoHandler record(tuid, fileId, version, chunks);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::removeFile(qint64 tuid, qint64 fileId, qint64 version) {
    CRemoveFileHandler record(tuid, fileId, version);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::renameFile(qint64 tuid, qint64 fileId, qint64 version, const QString& fileName,
                          const QString& extension) {
    CRenameFileHandler record(tuid, fileId, version, fileName, extension);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::moveFile(qint64 tuid, qint64 fileId, qint64 version, qint64 newDirId) {
    CMoveFileHandler record(tuid, fileId, version, newDirId);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::getFileInfoByID(qint64 tuid, qint64 fileId, FileMetaInfo& out) {
    CGetFileInfoByIDHandler record(fileId, out, tuid);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::getFileInfoByAbsPath(qint64 tuid, const std::wstring& path, FileMetaInfo& out) {
    CGetFileInfoByAbsPathHandler record(path, out, tuid);
    return syncProcess(&record, OrdinaryHeaders);
}
