#pragma once

// Records that the commands of the account, the server trees, the folders, the files and the team
// areas fill or send. They cross library borders (the transfer library and the client library
// hold them), so lists of them are kept in boost::shared_ptr where the commands say so.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <boost/shared_ptr.hpp>
#include <map>
#include <string>
#include <vector>

#include "kdtvsdk/kdtvsdk_global.h"
#include "kdutils/FileMetaInfo.h"

// One chunk of a file: an entry of the service's chunk table or of a transfer's progress list.
struct ChunkStatus {
    qint64 id = -1;      // the service's chunk id
    qint64 pre = -1;     // id of the chunk before this one, -1 for the first
    qint64 next = -1;    // id of the chunk after this one, -1 for the last
    qint64 offset = -1;  // byte offset of the chunk in the file
    qint64 size = -1;    // chunk length in bytes
    quint32 checkSum = 0;
    QByteArray md5;  // 32 lower-case hex digits
    // 0 nothing to transfer, 1 still to transfer, 3 kept from the service's copy.
    unsigned char state = 0;
};

// One entry of a chunk list sent with, or received from, the registration of a new file or of a
// new content.
struct ChunkDeltaInfo {
    quint32 checkSum = 0;
    QByteArray md5;
    qint64 size = 0;
    // For a new chunk its number in the list sent; for a chunk the service holds, its id there.
    qint64 id = 0;
    bool isNewChunk = false;
    qint64 pre = -1;
    bool generPre = false;  // |pre| names a new chunk of this list
    qint64 next = -1;
    bool generNext = false;  // |next| names a new chunk of this list
    bool needUpload = false;
    int operation = 0;  // 1 add a new chunk, 2 drop a chunk of the service, 3 keep one
};

typedef QList<boost::shared_ptr<ChunkStatus>> ChunkStatusList;
typedef QList<boost::shared_ptr<ChunkDeltaInfo>> ChunkDeltaList;

// One team area of the user.
struct TVGroupInfo {
    qint64 groupUserId = 0;   // the team area's user id (its space id)
    std::wstring userNick;    // the team area's name
    std::wstring folderName;  // not carried by the service; left to the client library
};

// One message of the service for the user.
struct TVMessage {
    std::wstring message;
    std::wstring url;  // empty when the message has none
    bool isSSO = false;
};

// The user behind an access token.
struct UserInfo {
    qint64 id = 0;
    QString features;
};

// Capacity and usage of one space, in kilobytes.
struct CQuotaInfo {
    int type = 1;   // 1 the personal space, 2 a team area
    qint64 id = 0;  // the space's user id
    qint64 maxQuota = 0;
    qint64 currentQuota = 0;
    qint64 maxGroupQuota = 0;
    qint64 recyleQuota = 0;
    qint64 currentGroupQuota = 0;
    QString name;  // the team area's name
};

typedef QList<boost::shared_ptr<CQuotaInfo>> QuotaInfoList;

// One entry of the public library.
struct TVPublicLibraryEntry {
    std::wstring name;
    qint64 index = 0;
    qint64 id = 0;
};

// The user's network-disk plug-in as the service describes it ("api/user/info", entry "DISK_DRIVE").
struct PlugInfo {
    qint64 userId = 0;  // the current user; not carried by the reply
    qint64 spaceId = -1;
    int pluginType = -1;
    QString pluginName;
    qint64 createTime = 0;
    qint64 modifiedTime = 0;
    int status = -1;  // 1 = the personal area exists
    struct Features {
        QString diskName;
        qint64 maxQuota = 0;
    } features;
};

typedef std::vector<boost::shared_ptr<FolderMetaInfo>> FolderInfoVector;
typedef std::vector<boost::shared_ptr<FileMetaInfo>> FileInfoVector;
// Folders of the team areas, by the name of the team area's local folder.
typedef std::map<std::wstring, FolderInfoVector> GroupFolderMap;

class CAsyncUserInfoFromSvrHandler;
class CAsyncGetQuotaInfoHander;
class GetPublicLibraryEntryHandler;
class GetRelativeSynHandler;
