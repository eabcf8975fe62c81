// Folder commands (command 10): create one or a batch, move, rename, remove, look up by path.
#include <algorithm>

#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/internal/CmdCommon.h"
#include "kdutils/kdErrorCode.h"

namespace {

using cmdjson::parseError;

enum DirOperation { kCreate = 1, kMove = 2, kRename = 3, kRemove = 4, kLookUp = 5 };

QVariantMap dirEntry(int operation) {
    QVariantMap entry;
    entry.insert(QStringLiteral("operation"), operation);
    return entry;
}

// Every folder command goes as command 10 with its folders in "dirs".
class DirCommand : public cmdjson::CommandRecord<10> {
public:
    using CommandRecord::CommandRecord;

protected:
    static void putDirs(QVariantMap& body, const QVariantList& entries) {
        body.insert(QStringLiteral("dirs"), entries);
    }

    // Sends the one folder |entry|.
    static int packOne(QVariantMap& body, const QVariantMap& entry) {
        putDirs(body, QVariantList{entry});
        return KD_OK;
    }

    // The entries of a reply's "dirs" list, each of them an object.
    static int replyDirs(const QByteArray& reply, std::vector<QVariantMap>& dirs) {
        QVariantMap map;
        const int r = cmdjson::parseReply(reply, map);
        if (r != KD_OK) {
            return r;
        }
        if (!cmdjson::readObjects(map, "dirs", dirs)) {
            return parseError();
        }
        return KD_OK;
    }
};

class CAddDirHandler : public DirCommand {
public:
    CAddDirHandler(qint64 parentId, const QString& name, qint64& newId, qint64 tuid)
        : DirCommand(tuid), m_parentId(parentId), m_name(name), m_newId(newId) {}

    int pack(QVariantMap& body) {
        QVariantMap entry = dirEntry(kCreate);
        entry.insert(QStringLiteral("name"), m_name);
        if (m_parentId != 0) {
            entry.insert(QStringLiteral("pid"), m_parentId);
        }
        return packOne(body, entry);
    }

    // The new id comes from a reply of exactly one entry, which must hold a valid id; with any
    // other number of entries the id is left as it was.
    int unpack(const QByteArray& reply) {
        std::vector<QVariantMap> dirs;
        const int r = replyDirs(reply, dirs);
        if (r != KD_OK || dirs.size() != 1) {
            return r;
        }
        qint64 id = 0;
        if (!cmdjson::readInt64(dirs[0], "id", id) || id <= 0) {
            return parseError();
        }
        m_newId = id;
        return KD_OK;
    }

private:
    qint64 m_parentId;
    QString m_name;
    qint64& m_newId;
};

class CAddDirsHandler : public DirCommand {
public:
    CAddDirsHandler(qint64 tuid, FolderInfoVector& dirs, std::vector<qint64>& ids, std::vector<qint64>& pids)
        : DirCommand(tuid), m_dirs(dirs), m_ids(ids), m_pids(pids) {}

    int pack(QVariantMap& body) {
        QVariantList entries;
        for (const boost::shared_ptr<FolderMetaInfo>& d : m_dirs) {
            QVariantMap entry = dirEntry(kCreate);
            entry.insert(QStringLiteral("name"), QString::fromStdWString(d->name));
            if (d->pid != 0) {
                entry.insert(QStringLiteral("pid"), d->pid);
            }
            entry.insert(QStringLiteral("index"), d->id);
            entries.append(entry);
        }
        putDirs(body, entries);
        return KD_OK;
    }

    // Entry i of the reply gives element i of the ids and parent ids, as far as the caller sized
    // them; entries beyond are ignored and elements without an entry keep the caller's values.
    // Every entry read must hold a valid id and parent id; otherwise nothing is written.
    int unpack(const QByteArray& reply) {
        std::vector<QVariantMap> dirs;
        const int r = replyDirs(reply, dirs);
        if (r != KD_OK) {
            return r;
        }
        const size_t count = std::min(dirs.size(), std::max(m_ids.size(), m_pids.size()));
        std::vector<qint64> ids(count);
        std::vector<qint64> pids(count);
        for (size_t i = 0; i < count; ++i) {
            if (!cmdjson::readInt64(dirs[i], "id", ids[i]) || !cmdjson::readInt64(dirs[i], "pid", pids[i]) ||
                ids[i] <= 0 || pids[i] < 0) {
                return parseError();
            }
        }
        for (size_t i = 0; i < count; ++i) {
            if (i < m_ids.size()) {
                m_ids[i] = ids[i];
            }
            if (i < m_pids.size()) {
                m_pids[i] = pids[i];
            }
        }
        return KD_OK;
    }

private:
    FolderInfoVector& m_dirs;
    std::vector<qint64>& m_ids;
    std::vector<qint64>& m_pids;
};

class CRemoveDirHandler : public DirCommand {
public:
    CRemoveDirHandler(qint64 dirId, qint64 tuid) : DirCommand(tuid), m_dirId(dirId) {}
    int pack(QVariantMap& body) {
        QVariantMap entry = dirEntry(kRemove);
        entry.insert(QStringLiteral("id"), m_dirId);
        return packOne(body, entry);
    }

private:
    qint64 m_dirId;
};

class CMoveDirHandler : public DirCommand {
public:
    CMoveDirHandler(qint64 tuid, qint64 dirId, qint64 newParentId)
        : DirCommand(tuid), m_dirId(dirId), m_newParentId(newParentId) {}
    // No "id" for folder 0, no "pid" for the top level.
    int pack(QVariantMap& body) {
        QVariantMap entry = dirEntry(kMove);
        if (m_dirId != 0) {
            entry.insert(QStringLiteral("id"), m_dirId);
        }
        if (m_newParentId != 0) {
            entry.insert(QStringLiteral("pid"), m_newParentId);
        }
        return packOne(body, entry);
    }

private:
    qint64 m_dirId;
    qint64 m_newParentId;
};

class CRenameDirHandler : public DirCommand {
public:
    CRenameDirHandler(qint64 tuid, qint64 dirId, const QString& newName)
        : DirCommand(tuid), m_dirId(dirId), m_newName(newName) {}
    int pack(QVariantMap& body) {
        QVariantMap entry = dirEntry(kRename);
        entry.insert(QStringLiteral("id"), m_dirId);
        entry.insert(QStringLiteral("name"), m_newName);
        return packOne(body, entry);
    }

private:
    qint64 m_dirId;
    QString m_newName;
};

class CGetDirInfoByAbsPathHandler : public DirCommand {
public:
    CGetDirInfoByAbsPathHandler(const std::wstring& path, FolderMetaInfo& out, qint64 tuid)
        : DirCommand(tuid), m_path(path), m_out(out) {}
    int pack(QVariantMap& body) {
        QVariantMap entry = dirEntry(kLookUp);
        entry.insert(QStringLiteral("name"), QString::fromStdWString(m_path));
        return packOne(body, entry);
    }
    // The answer for the one path asked is the first entry; a reply without one says nothing
    // about the folder and is refused.
    int unpack(const QByteArray& reply) {
        std::vector<QVariantMap> dirs;
        const int r = replyDirs(reply, dirs);
        if (r != KD_OK) {
            return r;
        }
        qint64 id = 0;
        bool found = false;
        if (dirs.empty() || !cmdjson::readInt64(dirs[0], "id", id) ||
            !cmdjson::readFlag(dirs[0], "suc", found)) {
            return parseError();
        }
        m_out.id = id;
        m_out.status = found ? 1 : 0;
        return KD_OK;
    }

private:
    std::wstring m_path;
    FolderMetaInfo& m_out;
};

}  // namespace

int TervioAPI::addDir(qint64 tuid, qint64 parentId, const QString& name, qint64& newId) {
    CAddDirHandler record(parentId, name, newId, tuid);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::addDirs(qint64 tuid, FolderInfoVector& dirs, std::vector<qint64>& ids,
                       std::vector<qint64>& pids) {
    CAddDirsHandler record(tuid, dirs, ids, pids);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::removeDir(qint64 tuid, qint64 dirId) {
    CRemoveDirHandler record(dirId, tuid);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::moveDir(qint64 tuid, qint64 dirId, qint64 newParentId) {
    CMoveDirHandler record(tuid, dirId, newParentId);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::renameDir(qint64 tuid, qint64 dirId, const QString& newName) {
    CRenameDirHandler record(tuid, dirId, newName);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::getDirInfoByAbsPath(qint64 tuid, const std::wstring& path, FolderMetaInfo& out) {
    CGetDirInfoByAbsPathHandler record(path, out, tuid);
    return syncProcess(&record, OrdinaryHeaders);
}
