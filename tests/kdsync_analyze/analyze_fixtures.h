#pragma once

// Compact builders of records and a one-line text per task description, for table tests.

#include <QString>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "kdsync/sync/analyze/PathRanges.h"
#include "kdsync/sync/analyze/UploadTaskDesc.h"
#include "kdutils/PathRules.h"

namespace analyze_test {

inline std::string u8(const std::wstring& text) {
    return QString::fromStdWString(text).toStdString();
}

inline boost::shared_ptr<FolderMetaInfo> folder(const std::wstring& path, qint64 id = 0, int status = 0) {
    return boost::make_shared<FolderMetaInfo>(id, 0, getFileName(path), status, 0, 0, 0, path);
}

struct FileDef {
    std::wstring path;
    qint64 size = 0;
    qint64 mtime = 0;
    qint64 ctime = 0;
    qint64 id = 0;
    int status = 0;
    qint64 version = 0;
    // The file's inode number. 0: one per size and modification time, so that the tables' files
    // of the same size and times are one file and the others other files; -1: not known (a record
    // made before identities were kept).
    qint64 inode = 0;
    // The device of the identity.
    quint64 device = 1;
    // Whether the creation time is the file's birth time (as a listing finds it where the file
    // system keeps one).
    bool birthTime = true;
    // The recorded content; "" for one of its own ("md5-<id>").
    std::string md5 = {};
};

inline FileIdentity identityOf(const FileDef& s) {
    if (s.inode < 0)
        return FileIdentity();
    return FileIdentity{
        s.device, s.inode > 0 ? quint64(s.inode) : quint64(s.size) * 1000003u + quint64(s.mtime) + 1000};
}

inline boost::shared_ptr<FileMetaInfo> file(const FileDef& s) {
    const std::wstring name = getFileName(s.path);
    const size_t dot = name.rfind(L'.');
    const std::wstring base = dot == std::wstring::npos ? name : name.substr(0, dot);
    const std::wstring ext = dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
    auto f =
        boost::make_shared<FileMetaInfo>(s.id, 7, base, ext, s.ctime, s.mtime, 0, s.path, s.status, s.size,
                                         s.md5.empty() ? "md5-" + std::to_string(s.id) : s.md5, s.version);
    f->identity = identityOf(s);
    f->birthTime = s.birthTime;
    return f;
}

inline FolderList folders(const std::vector<std::wstring>& paths) {
    FolderList out;
    for (const auto& p : paths)
        out.push_back(folder(p));
    return out;
}

// "AddDir /s/a/", "DelFile /s/f", "RenameDir /s/a/ -> /s/b/" ...
inline std::string text(const UploadTaskDesc& d) {
    switch (d.type) {
        case UpAddDir:
            return "AddDir " + u8(d.getAddPartPath());
        case UpDelDir:
            return "DelDir " + u8(d.getRemovePartPath());
        case UpAddFile:
            return "AddFile " + u8(d.getAddPartPath());
        case UpModifyFile:
            return "ModifyFile " + u8(d.getAddPartPath());
        case UpDelFile:
            return "DelFile " + u8(d.getRemovePartPath());
        case UpRenameDir:
            return "RenameDir " + u8(d.getRemovePartPath()) + " -> " + u8(d.getAddPartPath());
        case UpMoveDir:
            return "MoveDir " + u8(d.getRemovePartPath()) + " -> " + u8(d.getAddPartPath());
        case UpRenameFile:
            return "RenameFile " + u8(d.getRemovePartPath()) + " -> " + u8(d.getAddPartPath());
        case UpMoveFile:
            return "MoveFile " + u8(d.getRemovePartPath()) + " -> " + u8(d.getAddPartPath());
        default:
            return "?";
    }
}

inline std::vector<std::string> texts(const UploadTaskList& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks)
        out.push_back(text(t));
    return out;
}

}  // namespace analyze_test
