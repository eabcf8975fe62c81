#pragma once

// Result codes shared by all libraries: 0 success, negative values for failure or state. Every
// code has exactly one name, here; no library keeps a name or a bare number of its own for one.
//
// A few codes are returned by more than one layer. A code travels from a library into a sync
// task's result unchanged only where the task is meant to see it so: -3, -4, -14, -15, -77, -78
// and -81 keep their meaning for the task processor, and the folder-move task returns moveFolder's
// -17 on purpose to have itself split. Any other library code that would read as a task code (-5,
// -16, -19, -26, -27, -28, -64, -65, -66) is translated by the task that receives it.
enum KdErrorCode : int {
    KD_OK = 0,
    // rename: the system rename failed (errno tells why).
    KD_RENAME_FAILED = -1,
    // Asynchronous work started; its end arrives later (for a task: the file transfer).
    KD_ASYNC_STARTED = -2,
    // A local file or folder could not be read, written, moved or deleted (typically in use).
    // The database's checkFolderDeletable: the folder still holds unsynced work and must stay.
    KD_FILEACCESSERR = -3,
    // Cancelled; for a task: invalid or cancelled.
    KD_CANCLE = -4,
    // An operation a task's class does not offer. Md5Hash::getFileMd5: the file vanished or
    // changed while it was read.
    KD_TASK_NOT_IMPLEMENTED = -5,
    // The user-information request of a login: the token was not accepted (or names no user).
    KD_AUTHENTICATION_FAILED = -8,
    KD_CANCELED_ALL = -10,
    // The local disk lacks space (the transfer could not set the target file's length).
    KD_LOCAL_DISK_FULL = -14,
    // Not possible yet in this order: the task goes to the tail of the queue. The transfer returns
    // it when the old local copy that a download builds on cannot be read.
    KD_TASK_NOT_YET = -15,
    // The transferred file cannot be placed yet.
    KD_TASK_CANNOT_PLACE_YET = -16,
    // The task must be split into simpler ones (degradeTask). moveFolder: the folder could not be
    // moved into the target parent.
    KD_TASK_MUST_SPLIT = -17,
    // removeLocalFile: the file went into the backup folder.
    KD_FILE_MOVED_ASIDE = -18,
    // The transferred file vanished before it was placed.
    KD_TRANSFERRED_FILE_VANISHED = -19,
    // removeLocalFile: a copy went into the backup folder, the file is still in place.
    KD_FILE_COPIED_ASIDE = -20,
    // rename: the path has no folder part.
    KD_RENAME_NO_FOLDER_PART = 22,
    // Why a task waits in the to-do queue (its todoReason): the file is in use ("：文件被占用"),
    // or the cloud space is too low ("：云盘空间过低").
    KD_TODO_FILE_IN_USE = -26,
    KD_TODO_LOW_QUOTA = -27,
    // Nothing to do any more: the task is dropped quietly. The database's checkTodoFolder answers
    // it when the waiting folder removal is gone.
    KD_TASK_IGNORED = -28,
    // The local pass: the folder at the sync root's path was missing, or another folder than the
    // recorded one, just before or just after it was listed; nothing of the listing was used.
    KD_SYNC_ROOT_LOST = -29,
    // A task's item cannot be synced as it stands here (a special file at a synced name, a name or
    // a path this disk cannot hold): the item waits, reported, and is tried again later. As a
    // to-do reason: "：本地无法处理此项".
    KD_TASK_CANNOT_SYNC = -30,
    // Further reasons why a task waits in the to-do queue: the local disk lacks the room for it
    // ("：本地磁盘空间不足"), the service refused the change ("：云端拒绝了此操作").
    KD_TODO_LOCAL_DISK_FULL = -31,
    KD_TODO_REFUSED = -33,
    // Why a local file or folder could not be read or changed, by the system's answer: not
    // permitted (the modes of the file or its folder, an immutable file or folder:
    // "：本地没有操作权限"), a disk mounted read-only ("：本地磁盘只读"), a folder on the way that
    // is missing or is not a folder ("：本地上级目录不存在"), another failure of the disk
    // ("：本地读写出错").
    KD_TODO_NO_PERMISSION = -34,
    KD_TODO_READ_ONLY = -35,
    KD_TODO_NO_FOLDER = -36,
    KD_TODO_LOCAL_FAILURE = -37,
    // The service failed in general, not for this item ("：网络或服务器异常").
    KD_TODO_SERVICE_ERROR = -38,
    KD_PUSH_SPACE_RESET = -39,
    KD_NETWORK_UNFINISHED = -41,
    KD_NETWORK_ABORTED = -42,
    KD_NETWORK_ERR_OF_OTHER_REASON = -43,
    KD_NETWORK_ERR_FROM_NGINX = -44,
    KD_NETWORK_PROTOCOL_UNKNOWN = -45,
    // The database: the key or record does not exist.
    KD_RECORD_NOT_FOUND = -63,
    // The database: a statement failed (the caller returns it as its own result).
    KD_DB_FAILED = -64,
    // The database file cannot be read with the configured pass phrase or is damaged.
    KD_DB_UNREADABLE = -65,
    // The database's checks of a waiting task: its to-do record is void, or its path is still held
    // by pending work (the caller knows which check it made).
    KD_DB_CHECK_HIT = -66,
    KD_API_PARSE_ERROR = -70,
    KD_API_SERVER_EXCEPTION = -71,
    KD_API_CHECK_NEW_VERSION = -72,
    KD_API_LOGIN_REQUIRED = -73,
    KD_API_REJECTED_NEED_UPDATE = -74,
    KD_API_COMMAND_MISMATCH = -75,
    KD_API_VERSION_MISMATCH = -77,
    KD_API_OUT_OF_QUOTA = -78,
    KD_API_CHUNK_SIZE_ERR = -79,
    KD_API_QVS_FAILED = -80,
    KD_API_ILLEGAL_GROUP_OPERATION = -81,
    KD_API_USER_NOT_EXIST = -82,
    KD_API_KEY_MISSING = -83,
    // A blocking request's reply was longer than its reader takes (the blocking reply limit, or
    // the command's own, such as the whole tree's): refused as it arrived, its connection closed.
    // Not a network failure: the service answered, and will answer the same again.
    KD_API_REPLY_TOO_LARGE = -84,
    KD_HTTP_BAD_REQUEST = -110,
    KD_HTTP_NOT_FOUND = -111,
    KD_HTTP_SERVER_ERROR = -112,
    // The form pages' answer for an expired access token (one of the service's error numbers).
    KD_SERVER_TOKEN_EXPIRED = 20009,
    KD_API_UNKNOWN_SERVER_ERROR = -9999,
};
