#pragma once

// Result codes shared by all libraries: 0 success, negative values for failure or state. Every
// code a library returns has its name here; no library keeps a file-local constant for one.
//
// Some values carry two names because two layers use the number for different things. A code
// travels from a library into a sync task's result unchanged only where the task is meant to see
// it so: -3, -4, -14, -15, -77, -78 and -81 keep their meaning for the task processor, and the
// folder-move task returns moveFolder's -17 on purpose to have itself split. Any other library
// code that would read as a task code (-5, -16, -17, -19, -26, -27, -28, -66) is translated by the
// task that receives it.
enum KdErrorCode : int {
    KD_OK = 0,
    // rename: the system rename failed (errno tells why).
    KD_RENAME_FAILED = -1,
    KD_ASYNC_STARTED = -2,
    KD_FILEACCESSERR = -3,
    KD_CANCLE = -4,
    // Md5Hash::getFileMd5: the file vanished or changed while it was read.
    KD_FILE_CHANGED_WHILE_READ = -5,
    // The user-information request of a login: the token was not accepted (or names no user).
    KD_AUTHENTICATION_FAILED = -8,
    KD_CANCELED_ALL = -10,
    KD_SET_LENGTH_FAILED = -14,
    KD_OLD_COPY_UNREADABLE = -15,
    // moveFolder: the folder could not be moved into the target parent.
    KD_MOVE_FOLDER_FAILED = -17,
    // rename: the path has no folder part.
    KD_RENAME_NO_FOLDER_PART = 22,
    KD_PUSH_SPACE_RESET = -39,
    KD_NETWORK_UNFINISHED = -41,
    KD_NETWORK_ABORTED = -42,
    KD_NETWORK_ERR_OF_OTHER_REASON = -43,
    KD_NETWORK_ERR_FROM_NGINX = -44,
    KD_NETWORK_PROTOCOL_UNKNOWN = -45,
    KD_RECORD_NOT_FOUND = -63,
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
    KD_HTTP_BAD_REQUEST = -110,
    KD_HTTP_NOT_FOUND = -111,
    KD_HTTP_SERVER_ERROR = -112,
    // The form pages' answer for an expired access token (one of the service's error numbers).
    KD_SERVER_TOKEN_EXPIRED = 20009,
    KD_API_UNKNOWN_SERVER_ERROR = -9999,

    // Results of the sync engine's tasks, read by the task processor.
    KD_TASK_NOT_IMPLEMENTED = -5,    // an operation the task's class does not offer
    KD_TASK_NOT_YET = -15,           // not possible yet in this order: to the tail of the queue
    KD_TASK_CANNOT_PLACE_YET = -16,  // the transferred file cannot be placed yet
    KD_TASK_DEGRADE = -17,           // the task must be split into simpler ones
    KD_TASK_VANISHED = -19,          // the transferred file vanished before it was placed
    KD_FILE_MOVED_ASIDE = -18,       // removeLocalFile: the file went into the backup folder
    KD_FILE_COPIED_ASIDE = -20,      // removeLocalFile: a copy went there, the file is still in place
    KD_TODO_FILE_IN_USE = -26,       // to-do reason: the file is in use
    KD_TODO_OUT_OF_SPACE = -27,      // to-do reason: the cloud space is too low
    KD_TASK_NOTHING_TO_DO = -28,     // nothing to do any more
};
