#pragma once

// The kind of a sync task. Each value belongs to exactly one task class; 10 is not used.
// 0 to 9 are upload tasks (the server follows the local folder), 11 to 19 download tasks (the
// local folder follows the server).
enum TaskType : int {
    UpAddDir = 0,
    UpAddDirs = 1,
    UpDelDir = 2,
    UpMoveDir = 3,
    UpRenameDir = 4,
    UpDelFile = 5,
    UpMoveFile = 6,
    UpRenameFile = 7,
    UpAddFile = 8,
    UpModifyFile = 9,
    DownDelFile = 11,
    DownAddDir = 12,
    DownMoveFile = 13,
    DownRenameFile = 14,
    DownDelDir = 15,
    DownMoveDir = 16,
    DownRenameDir = 17,
    DownAddFile = 18,
    DownModifyFile = 19,
};

inline bool isUploadTask(TaskType type) {
    return type >= UpAddDir && type <= UpModifyFile;
}

inline bool isDownloadTask(TaskType type) {
    return type >= DownDelFile && type <= DownModifyFile;
}
