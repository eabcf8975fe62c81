#pragma once

// What a task's processTask, onFileTransferFinished and processTodoTask answer, and what the
// task processor does with each answer. A code not listed here is "other": the task gets
// OnFailed (not after onFileTransferFinished), stays where it is, and the processor reports
// the code through its error signal and stops; the sync error handling decides what follows.
//
// For each code, what follows after processTask / after onFileTransferFinished / after
// processTodoTask:
//   Done:                    OnSucceed, deleted / deleted / OnSucceed, deleted
//   TransferStarted:         OnSucceed and the processor waits for the transfer, which brings exactly
//                            one onFileTransferFinished, or OnCancel when it ends with -4 / other / other
//   FileAccessError:         OnFailed, to the to-do queue with FileInUse / to the to-do queue, reason
//                            kept / OnFailed, to the to-do queue's tail
//   OutOfQuota:              OnFailed, to the to-do queue with LowQuota / other / as FileAccessError
//   NotYetInOrder:           OnFailed, to the normal queue's tail / other / as FileAccessError
//   CannotPlaceYet:          other / to the to-do queue, reason kept / other
//   TransferredFileVanished: other / to the normal queue's tail / OnCancel, deleted, error -4
//   MustSplit:               OnFailed, degradeTask, deleted and its parts queued / other / other
//   Ignored:                 OnCancel, deleted / OnCancel, deleted / OnCancelTodo, deleted
//   Cancelled:               error -4, OnCancel, deleted as invalid / the same / OnCancelTodo, deleted,
//                            error -4
//   VersionMismatch:         as Cancelled / other / other
//   IllegalGroupOperation:   as Cancelled / other / other
//   DiskFull:                OnFailed, error -14 with a TaskErrorInfo, the processor stops with the
//                            task at the head / other / other
//
// A class whose processTask can answer TransferStarted overrides onFileTransferFinished, and one
// that can answer MustSplit overrides degradeTask (see overridesFileTransferFinished and
// overridesDegradeTask in ITask.h).

#include "kdutils/kdErrorCode.h"

namespace TaskResult {

enum Code : int {
    Done = KD_OK,                                           // 0
    TransferStarted = KD_ASYNC_STARTED,                     // -2: the end arrives later
    FileAccessError = KD_FILEACCESSERR,                     // -3: a local item is in use
    Cancelled = KD_CANCLE,                                  // -4: invalid or cancelled
    NotImplemented = -5,                                    // an operation the class lacks
    DiskFull = -14,                                         // the local disk lacks space
    NotYetInOrder = -15,                                    // not possible yet in this order
    CannotPlaceYet = -16,                                   // the transferred file cannot be placed yet
    MustSplit = -17,                                        // split with degradeTask
    TransferredFileVanished = -19,                          // vanished before it was placed
    Ignored = -28,                                          // nothing to do any more
    VersionMismatch = KD_API_VERSION_MISMATCH,              // -77
    OutOfQuota = KD_API_OUT_OF_QUOTA,                       // -78
    IllegalGroupOperation = KD_API_ILLEGAL_GROUP_OPERATION  // -81
};

}  // namespace TaskResult

// Why a task waits in the to-do queue; these are the only values of ITask's todoReason.
namespace TodoReason {

enum Code : int {
    FileInUse = -26,  // the tool tip says "：文件被占用"
    LowQuota = -27,   // the tool tip says "：云盘空间过低"
};

}  // namespace TodoReason
