#include "kdsync/sync/model/TaskResult.h"

bool isItemFailure(int result) {
    switch (result) {
        case KD_LOCAL_DISK_FULL:
        case KD_TASK_CANNOT_SYNC:
        case KD_API_SERVER_EXCEPTION:
        case KD_API_CHUNK_SIZE_ERR:
        case KD_API_QVS_FAILED:
        case KD_HTTP_BAD_REQUEST:
        case KD_HTTP_NOT_FOUND:
        case KD_API_UNKNOWN_SERVER_ERROR:
            return true;
        default:
            return false;
    }
}

int todoReasonOf(int result) {
    switch (result) {
        case KD_API_OUT_OF_QUOTA:
            return KD_TODO_LOW_QUOTA;
        case KD_LOCAL_DISK_FULL:
            return KD_TODO_LOCAL_DISK_FULL;
        case KD_TASK_CANNOT_SYNC:
            return KD_TASK_CANNOT_SYNC;
        default:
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
        default:
            return QString();
    }
}
