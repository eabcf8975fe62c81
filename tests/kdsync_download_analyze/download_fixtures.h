/*
 * Builds folder and file records for both sides of a comparison, what the server lists and what
 * was recorded locally, and turns the resulting download tasks into short strings. Server records
 * carry an empty path, while recorded ones get their path and status from the caller. A table test
 * can then state its expected tasks as plain text and compare whole lists.
 */
#pragma once

// Compact builders of server and recorded records and a one-line text per download task
// description, for table tests. Every space here has its root at /s/.

#include <QString>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "kdsync/sync/analyze/PathRanges.h"
#include "kdsync/sync/analyze/DownloadTaskDesc.h"

namespace download_test {

// Goes through QString, which handles both 16-bit and 32-bit wchar_t, and yields UTF-8.
inline std::string u8(const std::wstring& text) {
    return QString::fromStdWString(text).toStdString();
}

// A server folder: its path is formed by the analyzer.
inline boost::shared_ptr<FolderMetaInfo> sdir(qint64 id, qint64 pid, const std::wstring& name) {
    // The status is 0 and the path empty; tests set only the id, the parent's id and the name.
    return boost::make_shared<FolderMetaInfo>(id, pid, name, 0, 0, 0, 0, L"");
}

// A recorded folder: unlike a server one it has its full path, and a status that is 0 unless the
// test gives another.
inline boost::shared_ptr<FolderMetaInfo> rdir(qint64 id, qint64 pid, const std::wstring& name,
                                              const std::wstring& path, int status = 0) {
    return boost::make_shared<FolderMetaInfo>(id, pid, name, status, 0, 0, 0, path);
}

// Server and recorded files have the same size, 10, but different checksums, "md5-s" and "md5-r",
// even when their versions are equal. A test therefore tells files apart by the version it passes.
inline boost::shared_ptr<FileMetaInfo> sfile(qint64 id, qint64 dirId, const std::wstring& name,
                                             const std::wstring& ext, qint64 version) {
    return boost::make_shared<FileMetaInfo>(id, dirId, name, ext, 0, 0, 0, L"", 0, 10, "md5-s", version);
}

// The path is the caller's and is not checked against the name and extension, so a test has to
// keep them consistent.
inline boost::shared_ptr<FileMetaInfo> rfile(qint64 id, qint64 dirId, const std::wstring& name,
                                             const std::wstring& ext, const std::wstring& path,
                                             qint64 version, int status = 0) {
    return boost::make_shared<FileMetaInfo>(id, dirId, name, ext, 0, 0, 0, path, status, 10, "md5-r",
                                            version);
}

// "AddDir /s/a/", "DelFile /s/f", "RenameDir /s/a/ -> /s/b/" ...
inline std::string text(const DownloadTaskDesc& d) {
    // Built for every task, though only renames and moves use it; the others show just the one
    // path that concerns them.
    const std::string move = u8(d.getRemovePartPath()) + " -> " + u8(d.getAddPartPath());
    switch (d.type) {
        case DownAddDir:
            return "AddDir " + u8(d.getAddPartPath());
        case DownDelDir:
            return "DelDir " + u8(d.getRemovePartPath());
        case DownAddFile:
            return "AddFile " + u8(d.getAddPartPath());
        case DownModifyFile:
            return "ModifyFile " + u8(d.getAddPartPath());
        case DownDelFile:
            return "DelFile " + u8(d.getRemovePartPath());
        case DownRenameDir:
            return "RenameDir " + move;
        case DownMoveDir:
            return "MoveDir " + move;
        case DownRenameFile:
            return "RenameFile " + move;
        case DownMoveFile:
            return "MoveFile " + move;
        // A type not listed above becomes "?", so a table comparison fails visibly.
        default:
            return "?";
    }
}

// Keeps the order of the tasks, so comparing the result also checks their sequence.
inline std::vector<std::string> texts(const DownloadTaskList& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks)
        out.push_back(text(t));
    return out;
}

}  // namespace download_test
