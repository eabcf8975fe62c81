// Server trees and timestamps: the change stamp of a space (command 5), its whole tree
// (command 1), the folders of all spaces of a user (command 3) and one folder's content
// (command 50).
#include <QVector>

#include <algorithm>
#include <set>

#include "kdtvsdk/GetRelativeSynHandler.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/TervioSdkSettings.h"
#include "kdtvsdk/internal/CmdCommon.h"
#include "kdtvsdk/internal/TervioEnvelope.h"
#include "kdutils/PathTransHelper.h"
#include "kdutils/kdErrorCode.h"

namespace {

using cmdjson::CommandRecord;
using cmdjson::parseError;

constexpr int kRelativeBufferSize = 40960;

// A key that a reply must carry is absent or null: "<handler>::unpack找不到<key>信息".
int keyMissing(const char* handler, const char* key) {
    cmdjson::logError(
        QString::fromUtf8("%1::unpack找不到%2信息").arg(QLatin1String(handler), QLatin1String(key)));
    return KD_API_KEY_MISSING;
}

class CGetServTimestampHandler : public CommandRecord<5> {
public:
    CGetServTimestampHandler(qint64& stamp, qint64 tuid) : CommandRecord(tuid), m_stamp(stamp) {}

    int unpack(const QByteArray& reply) {
        Json::Value root;
        if (!cmdjson::parseJsonObject(reply, root)) {
            return parseError();
        }
        // The service answers a space without changes with a null stamp: that is the stamp 0.
        if (!root.isMember("modifiedTime")) {
            return keyMissing("CGetServTimestampHandler", "modifiedTime");
        }
        qint64 stamp = 0;
        if (!cmdjson::jsInt64(root, "modifiedTime", stamp)) {
            return parseError();
        }
        m_stamp = stamp;
        return KD_OK;
    }

private:
    qint64& m_stamp;
};

class CFullSynHandler : public CommandRecord<1> {
public:
    CFullSynHandler(FolderInfoVector& dirs, FileInfoVector& files, qint64 tuid)
        : CommandRecord(tuid), m_dirs(dirs), m_files(files) {}

    // The caller's vectors get the records only when the whole reply could be read. The reply of
    // a large space runs to hundreds of MB: its body is freed once parsed, and each list of the
    // parsed document once its records are made, so that no more than two forms of it are held.
    int unpack(QByteArray& reply) {
        Json::Value root;
        const bool parsed = cmdjson::parseJsonObject(reply, root);
        reply = QByteArray();
        if (!parsed) {
            return parseError();
        }
        if (!cmdjson::jsHas(root, "dirs")) {
            return keyMissing("CFullSynHandler", "dirs");
        }
        FolderInfoVector dirs;
        if (!readDirs(root["dirs"], dirs)) {
            return parseError();
        }
        root.removeMember("dirs");
        if (!cmdjson::jsHas(root, "files")) {
            return keyMissing("CFullSynHandler", "files");
        }
        FileInfoVector files;
        if (!readFiles(root["files"], files)) {
            return parseError();
        }
        root.removeMember("files");
        m_dirs.insert(m_dirs.end(), dirs.begin(), dirs.end());
        m_files.insert(m_files.end(), files.begin(), files.end());
        return KD_OK;
    }

private:
    static bool readDirs(const Json::Value& list, FolderInfoVector& out) {
        if (!list.isArray()) {
            return false;
        }
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            const Json::Value& e = list[i];
            boost::shared_ptr<FolderMetaInfo> d(new FolderMetaInfo);
            if (!e.isObject() || !cmdjson::jsInt64(e, "id", d->id) || !cmdjson::jsInt64(e, "pid", d->pid) ||
                !cmdjson::jsText(e, "name", d->name)) {
                return false;
            }
            out.push_back(d);
        }
        return true;
    }

    static bool readFiles(const Json::Value& list, FileInfoVector& out) {
        if (!list.isArray()) {
            return false;
        }
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            const Json::Value& e = list[i];
            boost::shared_ptr<FileMetaInfo> f(new FileMetaInfo);
            if (!e.isObject() || !cmdjson::jsInt64(e, "id", f->id) ||
                !cmdjson::jsInt64(e, "dirId", f->dirId) || !cmdjson::jsText(e, "fileName", f->fileName) ||
                !cmdjson::jsBytes(e, "md5", f->md5) || !cmdjson::jsText(e, "extension", f->extension) ||
                !cmdjson::jsInt64(e, "version", f->version) || !cmdjson::jsInt64(e, "size", f->size)) {
                return false;
            }
            out.push_back(f);
        }
        return true;
    }

    FolderInfoVector& m_dirs;
    FileInfoVector& m_files;
};

// Reads folder entries {"id", "pid", "name"} of a parseJsonData reply.
bool readFolderEntries(const QVariantList& list, FolderInfoVector& out) {
    return cmdjson::forEachObject(list, [&out](const QVariantMap& e) {
        boost::shared_ptr<FolderMetaInfo> d(new FolderMetaInfo);
        if (!cmdjson::readInt64(e, "id", d->id) || !cmdjson::readInt64(e, "pid", d->pid) ||
            !cmdjson::readWide(e, "name", d->name)) {
            return false;
        }
        out.push_back(d);
        return true;
    });
}

class CGetServAllDirsHandler : public CommandRecord<3> {
public:
    CGetServAllDirsHandler(FolderInfoVector& dirs, GroupFolderMap& groupDirs, qint64 tuid)
        : CommandRecord(tuid), m_dirs(dirs), m_groupDirs(groupDirs) {}

    int unpack(const QByteArray& reply) {
        QVariantMap map;
        const int r = cmdjson::parseReply(reply, map);
        if (r != KD_OK) {
            return r;
        }
        std::map<qint64, std::wstring> keys;
        std::set<qint64> leftOut;
        if (!teamFolderKeys(map, keys, leftOut)) {
            return parseError();
        }
        QVariantList metas;
        if (!cmdjson::readList(map, "Metas", metas)) {
            return parseError();
        }
        FolderInfoVector personal;
        GroupFolderMap teams;
        for (const QVariant& v : metas) {
            QVariantMap meta;
            qint64 space = 0;
            QVariantList dirs;
            if (!cmdjson::toObject(v, meta) || !cmdjson::readInt64(meta, "userId", space) ||
                !cmdjson::readList(meta, "dirs", dirs)) {
                return parseError();
            }
            if (leftOut.count(space) != 0) {
                continue;  // a team area whose name cannot be a folder name: unknown here
            }
            const auto team = keys.find(space);
            FolderInfoVector* target = nullptr;
            if (team != keys.end()) {
                target = &teams[team->second];
            } else {
                // The user's own space, and any space not named in "groupNames".
                target = &personal;
            }
            if (!readFolderEntries(dirs, *target)) {
                return parseError();
            }
        }
        m_dirs.insert(m_dirs.end(), personal.begin(), personal.end());
        for (auto& t : teams) {
            FolderInfoVector& into = m_groupDirs[t.first];
            into.insert(into.end(), t.second.begin(), t.second.end());
        }
        return KD_OK;
    }

private:
    // The local folder name of every team area named in "groupNames", by team-area id. The names
    // become folder names: a team area whose name is no safe path component goes to |leftOut|
    // (its folders are not listed); two team areas of the same name are kept apart as "name",
    // "name(1)", "name(2)", ... in the order of their ids.
    static bool teamFolderKeys(const QVariantMap& map, std::map<qint64, std::wstring>& keys,
                               std::set<qint64>& leftOut) {
        QVariantMap names;
        const QVariant value = map.value(QStringLiteral("groupNames"));
        if (!cmdjson::isAbsent(value) && !cmdjson::toObject(value, names)) {
            return false;
        }
        std::map<qint64, std::wstring> byId;
        for (auto it = names.constBegin(); it != names.constEnd(); ++it) {
            bool ok = false;
            const qint64 id = it.key().toLongLong(&ok, 10);
            QString name;
            if (!ok || !cmdjson::toText(it.value(), name)) {
                return false;
            }
            if (!isSafeServerName(name.toStdWString())) {
                leftOut.insert(id);
                continue;
            }
            if (!byId.emplace(id, name.toStdWString()).second) {
                return false;
            }
        }
        std::set<std::wstring> used;
        for (const auto& entry : byId) {
            std::wstring key = entry.second;
            for (int n = 1; used.count(key) != 0; ++n) {
                key = entry.second + L"(" + std::to_wstring(n) + L")";
            }
            used.insert(key);
            keys.emplace(entry.first, key);
        }
        return true;
    }

    FolderInfoVector& m_dirs;
    GroupFolderMap& m_groupDirs;
};

// Reads a reply of command 50: the folders and files directly inside the folder |dirId|, whose
// pid and dirId are |dirId| whatever the reply says. The records are appended only when the whole
// reply could be read.
int readFolderContent(const QByteArray& reply, qint64 dirId, FolderInfoVector& outFolders,
                      FileInfoVector& outFiles) {
    QVariantMap map;
    const int r = cmdjson::parseReply(reply, map);
    if (r != KD_OK) {
        return r;
    }
    QVariantList dirs;
    QVariantList files;
    if (!cmdjson::readList(map, "dirs", dirs) || !cmdjson::readList(map, "files", files)) {
        return parseError();
    }
    FolderInfoVector folders;
    const bool foldersRead = cmdjson::forEachObject(dirs, [&](const QVariantMap& e) {
        boost::shared_ptr<FolderMetaInfo> d(new FolderMetaInfo);
        if (!cmdjson::readInt64(e, "id", d->id) || !cmdjson::readWide(e, "name", d->name)) {
            return false;
        }
        d->pid = dirId;
        folders.push_back(d);
        return true;
    });
    FileInfoVector fileRecords;
    const bool filesRead =
        foldersRead && cmdjson::forEachObject(files, [&](const QVariantMap& e) {
            QByteArray md5;
            boost::shared_ptr<FileMetaInfo> f(new FileMetaInfo);
            if (!cmdjson::readInt64(e, "id", f->id) || !cmdjson::readWide(e, "fileName", f->fileName) ||
                !cmdjson::readBytes(e, "md5", md5) || !cmdjson::readWide(e, "extension", f->extension) ||
                !cmdjson::readInt64(e, "version", f->version) || !cmdjson::readInt64(e, "size", f->size)) {
                return false;
            }
            f->md5 = md5.toStdString();
            f->dirId = dirId;
            fileRecords.push_back(f);
            return true;
        });
    if (!filesRead) {
        return parseError();
    }
    outFolders.insert(outFolders.end(), folders.begin(), folders.end());
    outFiles.insert(outFiles.end(), fileRecords.begin(), fileRecords.end());
    return KD_OK;
}

// The request of command 50 for the folder |dirId|.
QVariantMap folderContentRequest(qint64 dirId) {
    QVariantMap entry;
    entry.insert(QStringLiteral("id"), dirId);
    QVariantMap request;
    request.insert(QStringLiteral("dirs"), QVariantList{entry});
    return request;
}

// Command 50 as one blocking round trip.
class CFolderContentHandler : public CommandRecord<50> {
public:
    CFolderContentHandler(qint64 dirId, FolderInfoVector& dirs, FileInfoVector& files, qint64 tuid)
        : CommandRecord(tuid), m_dirId(dirId), m_dirs(dirs), m_files(files) {}

    int pack(QVariantMap& request) {
        request = folderContentRequest(m_dirId);
        return KD_OK;
    }
    int unpack(const QByteArray& reply) { return readFolderContent(reply, m_dirId, m_dirs, m_files); }

private:
    qint64 m_dirId;
    FolderInfoVector& m_dirs;
    FileInfoVector& m_files;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

GetRelativeSynHandler::GetRelativeSynHandler(qint64 tuid, qint64 dirId)
    : AsyncHandler(nullptr), m_tuid(tuid), m_dirId(dirId), m_recv(kRelativeBufferSize, '\0') {
    m_buffer = m_recv.data();
    m_buffMaxSize = kRelativeBufferSize;
}

GetRelativeSynHandler::~GetRelativeSynHandler() = default;

void GetRelativeSynHandler::OnCallback(int result) {
    emit getRelativeSynFinishedSignal(result);
}

int GetRelativeSynHandler::pack() {
    m_post = toJsonData(folderContentRequest(m_dirId));
    TervioEnvelope::FulfillCommand(m_post);
    m_postLength = m_post.size();
    return KD_OK;
}

int GetRelativeSynHandler::unpack(const QByteArray& reply) {
    return readFolderContent(reply, m_dirId, m_folders, m_files);
}

// ---------------------------------------------------------------------------------------------
// Operations of TervioAPI

int TervioAPI::getServerTimestamp(qint64 tuid, qint64& stamp) {
    CGetServTimestampHandler record(stamp, tuid);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::getServerDir(qint64 tuid, FolderInfoVector& dirs, FileInfoVector& files) {
    dirs.clear();
    files.clear();
    CFullSynHandler record(dirs, files, tuid);
    return syncProcess(&record, OrdinaryHeaders, tervioSdkSettings().treeReplyLimit);
}

int TervioAPI::getServerAllDirs(qint64 tuid, FolderInfoVector& dirs, GroupFolderMap& groupDirs) {
    CGetServAllDirsHandler record(dirs, groupDirs, tuid);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::getRelativeDir(GetRelativeSynHandler* handler) {
    return asyncProcess(handler, true);
}

int TervioAPI::getFolderContent(qint64 tuid, qint64 dirId, FolderInfoVector& dirs, FileInfoVector& files) {
    dirs.clear();
    files.clear();
    CFolderContentHandler record(dirId, dirs, files, tuid);
    return syncProcess(&record, OrdinaryHeaders);
}
