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
// the one waiting there) until its wait is over.
//
// For each code, what follows after processTask / after onFileTransferFinished / after
// processTodoTask:
//   KD_OK (0):                          OnSucceed, deleted / deleted / OnSucceed, deleted
//   KD_ASYNC_STARTED (-2):              OnSucceed and the processor waits for the transfer, which
//                                       brings exactly one onFileTransferFinished, or OnCancel when
//                                       it ends with -4 / other / other
//   KD_FILEACCESSERR (-3):              OnFailed, to the to-do queue with KD_TODO_FILE_IN_USE / to the
//                                       to-do queue, reason kept / OnFailed, to the to-do queue's tail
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
//   item failures (-14, -30, -71, ...):  OnFailed, to the to-do queue / to the to-do queue / OnFailed,
//                                       to the to-do queue's tail
//   KD_TASK_NOT_IMPLEMENTED (-5):       other / other / OnCancelTodo, deleted, error -4: a task that
//                                       is only carried out from the normal queue is planned again
//                                       by the next passes once its wait is over
//
// A task waits in the to-do queue for a reason, its todoReason: KD_TODO_FILE_IN_USE (-26),
// KD_TODO_LOW_QUOTA (-27), KD_TODO_LOCAL_DISK_FULL (-31), KD_TODO_REFUSED (-33) or
// KD_TASK_CANNOT_SYNC (-30).
//
// A class whose processTask can answer KD_ASYNC_STARTED overrides onFileTransferFinished, and one
// that can answer KD_TASK_MUST_SPLIT overrides degradeTask (see overridesFileTransferFinished and
// overridesDegradeTask in ITask.h).

#include <QString>

#include "kdsync/kdsync_global.h"
#include "kdutils/kdErrorCode.h"

// True for an answer about the task's own item rather than the sync as a whole (the network, the
// session, the sync folder): a local disk without room for it (-14), a change the service refused
// (-71, -79, -80, -110, -111, -9999), an item that cannot be synced as it stands (-30).
KDSYNC_EXPORT bool isItemFailure(int result);
// The to-do reason of a task that failed with |result| (-3: in use, -78: low quota, the item
// failures as above); KD_TODO_FILE_IN_USE for any other answer.
KDSYNC_EXPORT int todoReasonOf(int result);
// What a to-do reason tells the user, after "无法同步"<name>"": "：文件被占用", "：云盘空间过低",
// "：本地磁盘空间不足", "：云端拒绝了此操作", "：本地无法处理此项"; empty for another value.
KDSYNC_EXPORT QString todoReasonText(int reason);
