#pragma once

// The interface through which the sync engine prepares every file transfer, and the one
// process-wide object that implements it.
//
// Each operation is called from the task processor's thread with the sync engine's one idle
// TransferAssistant. It checks the local side, talks to the service where needed and fills the
// assistant's progress list with the file's chunks (state 1 = to be moved). 0 means the transfer
// is ready and may be started with TransferAssistant::initTaskAndStart:
//
//   uploadNewFile         -> TransferUpload
//   continueUploadFile    -> TransferContinueUpload (stored progress loaded into the assistant first)
//   uploadModifiedFile    -> TransferUpload (-4 with |unchanged| set when the content is the recorded one)
//   continueDownloadFile  -> TransferContinueDownload (stored progress loaded first)
//   downloadFile          -> TransferDownload (savePath lies in the sync folder's cache folder)
//
// Any other result ends the preparation. Results: 0 ready; -3 the source cannot be opened; -4 the
// local file is missing, changed or does not match the stored progress; -14 the target's size
// cannot be set; -15 the old local file cannot be read; other negative values come from the
// service. |tuid| is the id of the file's space (0 = the personal space).

#include <QObject>
#include <QString>

#include "kdtransfer/kdtransfer_global.h"
#include "kdutils/FileMetaInfo.h"
#include "kdutils/kdlib_wrapper.h"

class TransferAssistant;

class KDTRANSFER_EXPORT ITransfer : public QObject {
    Q_OBJECT
public:
    ITransfer() : QObject(nullptr) {}
    ~ITransfer() override = default;

    virtual int uploadNewFile(qint64 tuid, FileMetaInfo& info, TransferAssistant& assistant) = 0;
    virtual int continueUploadFile(FileMetaInfo& info, TransferAssistant& assistant) = 0;
    virtual int uploadModifiedFile(qint64 tuid, FileMetaInfo& info, TransferAssistant& assistant,
                                   bool& unchanged) = 0;
    virtual int continueDownloadFile(qint64 fileId, qint64 version, const QString& savePath, qint64 size,
                                     TransferAssistant& assistant) = 0;
    virtual int downloadFile(qint64 tuid, const FileMetaInfo& local, const QString& savePath, qint64 version,
                             qint64 size, TransferAssistant& assistant) = 0;
};

// Creation policy of the process-wide ITransfer: a new object from CTransferFactory::create(0).
struct KDTRANSFER_EXPORT ITransConstructor {
    ITransfer* operator()() const;
};

// The process-wide transfer object: kdlib_wrapper<ITransfer, ITransConstructor>::getInstance().
// Instantiated once, in kdtransfer; every other library imports this instantiation.
extern template class KDTRANSFER_EXPORT kdlib_wrapper<ITransfer, ITransConstructor>;
