#pragma once

// What a task's processTask, onFileTransferFinished and processTodoTask answer, and what the
// task processor does with each answer. The codes are those of kdutils/kdErrorCode.h. A code not
// listed here is "other": the task gets OnFailed (not after onFileTransferFinished), stays where it
// is, and the processor reports the code through its error signal and stops; the sync error
// handling decides what follows. KD_TASK_NOT_IMPLEMENTED (-5) is such a code.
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
//   KD_LOCAL_DISK_FULL (-14):           OnFailed, error -14 with a TaskErrorInfo, the processor stops
//                                       with the task at the head / other / other
//
// A task waits in the to-do queue for one of two reasons, its todoReason: KD_TODO_FILE_IN_USE
// (-26) or KD_TODO_LOW_QUOTA (-27).
//
// A class whose processTask can answer KD_ASYNC_STARTED overrides onFileTransferFinished, and one
// that can answer KD_TASK_MUST_SPLIT overrides degradeTask (see overridesFileTransferFinished and
// overridesDegradeTask in ITask.h).

#include "kdutils/kdErrorCode.h"
