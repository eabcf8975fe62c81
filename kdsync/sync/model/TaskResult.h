#pragma once

// What a task's processTask, onFileTransferFinished and processTodoTask answer, and what the
// task processor does with each answer. The codes are those of kdutils/kdErrorCode.h. A code not
// listed here is "other": the task gets OnFailed (not after onFileTransferFinished), stays where it
// is, and the processor reports the code through its error signal and stops; the sync error
// handling decides what follows. KD_TASK_NOT_IMPLEMENTED (-5) is such a code, except from
// processTodoTask (below).
//
// An item failure (isItemFailure) is about the task's own item, not the sync as a whole: the task
// gets OnFailed, goes to the to-do queue with the reason todoReasonOf gives, and the processor goes
// on with the next task. Every task in the to-do queue is a waiting item: it is reported once, and
// tried again after a wait that grows with each failure (WaitingItems.h), in both queues: a task
// of a waiting item that a later pass plans again goes straight to the to-do queue (in place of
// the one waiting there) until its wait is over. A failure of the service in general
// (isServiceFailure) goes the same way, but its item's wait does not grow.
//
// For each code, what follows after processTask / after onFileTransferFinished / after
// processTodoTask:
//   KD_OK (0):                          OnSucceed, deleted / deleted / OnSucceed, deleted
//   KD_ASYNC_STARTED (-2):              OnSucceed and the processor waits for the transfer, which
//                                       brings exactly one onFileTransferFinished, or OnCancel when
//                                       it ends with -4 / other / other
//   KD_FILEACCESSERR (-3):              OnFailed, to the to-do queue with the reason of the local
//                                       failure noted during the step (KD_TODO_FILE_IN_USE when none
//                                       was) / to the to-do queue, the reason of the failure noted,
//                                       else kept / OnFailed, to the to-do queue's tail, the same
//   KD_API_OUT_OF_QUOTA (-78):          OnFailed, to the to-do queue with KD_TODO_LOW_QUOTA / other /
//                                       as KD_FILEACCESSERR
//   KD_TASK_NOT_YET (-15):              OnFailed, to the normal queue's tail / other / as
//                                       KD_FILEACCESSERR
//   KD_TASK_CANNOT_PLACE_YET (-16):     other / to the to-do queue, reason kept / other
//   KD_TRANSFERRED_FILE_VANISHED (-19): other / to the normal queue's tail / OnCancel, deleted,
//                                       error -4
//   KD_TASK_MUST_SPLIT (-17):           OnFailed, degradeTask, deleted and its parts queued / other /
//                                       other
//   KD_TASK_IGNORED (-28):              OnCancel, deleted / OnCancel, deleted / OnCancelTodo, deleted
//   KD_CANCLE (-4):                     error -4, OnCancel, deleted as invalid / the same /
//                                       OnCancelTodo, deleted, error -4
//   KD_API_VERSION_MISMATCH (-77):      as KD_CANCLE / other / other
//   KD_API_ILLEGAL_GROUP_OPERATION (-81): as KD_CANCLE / other / other
//   KD_SYNC_ROOT_LOST (-29):            the processor's step gate is shut (TaskProcessor::setStepGate):
//                                       other / other / other
//   item failures (-14, -30, -79, -80), OnFailed, to the to-do queue / to the to-do queue / OnFailed,
//   service failures (-71, -110, ...):  to the to-do queue's tail
//   KD_TASK_NOT_IMPLEMENTED (-5):       other / other / OnCancelTodo, deleted, error -4: a task that
//                                       is only carried out from the normal queue is planned again
//                                       by the next passes once its wait is over
//
// A task waits in the to-do queue for a reason, its todoReason: KD_TODO_FILE_IN_USE (-26),
// KD_TODO_LOW_QUOTA (-27), KD_TODO_LOCAL_DISK_FULL (-31), KD_TODO_REFUSED (-33),
// KD_TASK_CANNOT_SYNC (-30), the local failures KD_TODO_NO_PERMISSION (-34), KD_TODO_READ_ONLY
// (-35), KD_TODO_NO_FOLDER (-36) and KD_TODO_LOCAL_FAILURE (-37), or KD_TODO_SERVICE_ERROR (-38).
//
// A class whose processTask can answer KD_ASYNC_STARTED overrides onFileTransferFinished, and one
// that can answer KD_TASK_MUST_SPLIT overrides degradeTask (see overridesFileTransferFinished and
// overridesDegradeTask in ITask.h).

#include <QString>

#include "kdsync/kdsync_global.h"
#include "kdutils/kdErrorCode.h"

// True for an answer about the task's own item rather than the sync as a whole (the network, the
// session, the sync folder, the service in general): a local disk without room for it (-14), a
// chunk the service took as damaged (-79, -80), an item that cannot be synced as it stands (-30).
KDSYNC_EXPORT bool isItemFailure(int result);
// True for a failure of the service in general, which says nothing of the item (e:1, an unknown
// e, HTTP 400 or 404): the task waits in the to-do queue like an item's failure, so that the rest
// goes on, but its item's wait does not grow: it is tried again with the next retry.
KDSYNC_EXPORT bool isServiceFailure(int result);
// The to-do reason of a task that failed with |result| (-3: by the local failure |localError|
// noted during the step (LocalFailure.h), the file in use when none was noted; -78: low quota;
// the item's and the service's failures as above); KD_TODO_FILE_IN_USE for any other answer.
KDSYNC_EXPORT int todoReasonOf(int result, int localError = 0);
// The to-do reason of the local failure |err| (an errno; 0: none known, the file in use).
KDSYNC_EXPORT int localTodoReason(int err);
// What a to-do reason tells the user, after "无法同步"<name>"": "：文件被占用", "：云盘空间过低",
// "：本地磁盘空间不足", "：云端拒绝了此操作", "：本地无法处理此项", "：本地没有操作权限",
// "：本地磁盘只读", "：本地上级目录不存在", "：本地读写出错", "：网络或服务器异常"; empty for another
// value.
KDSYNC_EXPORT QString todoReasonText(int reason);
