#include "kdsync/sync/model/TaskResult.h"

#include <cerrno>

bool isItemFailure(int result) {
    switch (result) {
        case KD_LOCAL_DISK_FULL:
        case KD_TASK_CANNOT_SYNC:
        case KD_API_CHUNK_SIZE_ERR:
        case KD_API_QVS_FAILED:
            return true;
        default:
            return false;
    }
}

bool isServiceFailure(int result) {
    switch (result) {
        case KD_API_SERVER_EXCEPTION:
        case KD_HTTP_BAD_REQUEST:
        case KD_HTTP_NOT_FOUND:
        case KD_API_UNKNOWN_SERVER_ERROR:
            return true;
        default:
            return false;
    }
}

int localTodoReason(int err) {
    switch (err) {
        // With no failure noted, the reason is the same as for a busy file.
        case 0:
        case EBUSY:
        case ETXTBSY:
        case EAGAIN:
            return KD_TODO_FILE_IN_USE;
        case EACCES:
        case EPERM:
            return KD_TODO_NO_PERMISSION;
        case EROFS:
            return KD_TODO_READ_ONLY;
        case ENOSPC:
        case EDQUOT:
            return KD_TODO_LOCAL_DISK_FULL;
        case ENOENT:
        case ENOTDIR:
            return KD_TODO_NO_FOLDER;
        default:
            return KD_TODO_LOCAL_FAILURE;
    }
}

int todoReasonOf(int result, int localError) {
    switch (result) {
        case KD_FILEACCESSERR:
            // The only answer for which localError counts; for the others it is ignored.
            return localTodoReason(localError);
        case KD_API_OUT_OF_QUOTA:
            return KD_TODO_LOW_QUOTA;
        case KD_LOCAL_DISK_FULL:
            return KD_TODO_LOCAL_DISK_FULL;
        case KD_TASK_CANNOT_SYNC:
            return KD_TASK_CANNOT_SYNC;
        default:
            if (isServiceFailure(result)) {
                return KD_TODO_SERVICE_ERROR;
            }
            // The disk-full and cannot-sync item failures returned above, so only
            // KD_API_CHUNK_SIZE_ERR and KD_API_QVS_FAILED become KD_TODO_REFUSED here. An answer
            // of neither class falls back to the file in use.
            return isItemFailure(result) ? int(KD_TODO_REFUSED) : int(KD_TODO_FILE_IN_USE);
    }
}

QString todoReasonText(int reason) {
    switch (reason) {
        case KD_TODO_FILE_IN_USE:
            return QStringLiteral("：文件被占用");
        case KD_TODO_LOW_QUOTA:
            return QStringLiteral("：云盘空间过低");
        case KD_TODO_LOCAL_DISK_FULL:
            return QStringLiteral("：本地磁盘空间不足");
        case KD_TODO_REFUSED:
            return QStringLiteral("：云端拒绝了此操作");
        case KD_TASK_CANNOT_SYNC:
            return QStringLiteral("：本地无法处理此项");
        case KD_TODO_NO_PERMISSION:
            return QStringLiteral("：本地没有操作权限");
        case KD_TODO_READ_ONLY:
            return QStringLiteral("：本地磁盘只读");
        case KD_TODO_NO_FOLDER:
            return QStringLiteral("：本地上级目录不存在");
        case KD_TODO_LOCAL_FAILURE:
            return QStringLiteral("：本地读写出错");
        case KD_TODO_SERVICE_ERROR:
            return QStringLiteral("：网络或服务器异常");
        default:
            return QString();
    }
}
