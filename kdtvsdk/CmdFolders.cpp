// Folder commands (command 10): create one or a batch, move, rename, remove, look up by path.
#include "kdtvsdk/CmdCommon.h"
#include "kdtvsdk/TervioAPI.h"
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

    // The reply to a request of one folder: exactly one entry, which |readOne|
    // (bool(const QVariantMap&)) must accept.
    template <typename ReadOne>
    static int unpackOneDir(const QByteArray& reply, ReadOne readOne) {
        QVariantMap map;
        const int r = cmdjson::parseReply(reply, map);
        if (r != KD_OK) {
            return r;
        }
        std::vector<QVariantMap> dirs;
        if (!cmdjson::readObjects(map, "dirs", dirs) || dirs.size() != 1 || !readOne(dirs[0])) {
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

    // Exactly one entry with a valid id, or the creation is not confirmed.
    int unpack(const QByteArray& reply) {
        return unpackOneDir(reply, [this](const QVariantMap& dir) {
            qint64 id = 0;
            if (!cmdjson::readInt64(dir, "id", id) || id <= 0) {
                return false;
            }
            m_newId = id;
            return true;
        });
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

    // One entry per folder sent, in the same order, each with a valid id; otherwise nothing is
    // written.
    int unpack(const QByteArray& reply) {
        QVariantMap map;
        const int r = cmdjson::parseReply(reply, map);
        if (r != KD_OK) {
            return r;
        }
        std::vector<QVariantMap> dirs;
        if (!cmdjson::readObjects(map, "dirs", dirs) || dirs.size() != m_dirs.size()) {
            return parseError();
        }
        std::vector<qint64> ids(dirs.size());
        std::vector<qint64> pids(dirs.size());
        for (size_t i = 0; i < dirs.size(); ++i) {
            if (!cmdjson::readInt64(dirs[i], "id", ids[i]) || !cmdjson::readInt64(dirs[i], "pid", pids[i]) ||
                ids[i] <= 0 || pids[i] < 0) {
                return parseError();
            }
        }
        if (m_ids.size() < ids.size()) {
            m_ids.resize(ids.size());
        }
        if (m_pids.size() < pids.size()) {
            m_pids.resize(pids.size());
        }
        std::copy(ids.begin(), ids.end(), m_ids.begin());
        std::copy(pids.begin(), pids.end(), m_pids.begin());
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
    // The folder is always named, so that the request never loses its target; no "pid" moves it
    // to the top level.
    int pack(QVariantMap& body) {
        QVariantMap entry = dirEntry(kMove);
        entry.insert(QStringLiteral("id"), m_dirId);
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
    // The answer for the one path asked: exactly one entry.
    int unpack(const QByteArray& reply) {
        return unpackOneDir(reply, [this](const QVariantMap& dir) {
            qint64 id = 0;
            bool found = false;
            if (!cmdjson::readInt64(dir, "id", id) || !cmdjson::readFlag(dir, "suc", found)) {
                return false;
            }
            m_out.id = id;
            m_out.status = found ? 1 : 0;
            return true;
        });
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
