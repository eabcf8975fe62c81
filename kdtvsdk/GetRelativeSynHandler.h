#pragma once

// Asynchronous listing of the folders and files directly inside one folder of a space
// (command 50).

#include <QByteArray>

#include "kdtvsdk/AsyncHandler.h"
#include "kdtvsdk/TvRecords.h"
#include "kdtvsdk/kdtvsdk_global.h"

class KDTVSDK_EXPORT GetRelativeSynHandler : public AsyncHandler {
    Q_OBJECT
public:
    GetRelativeSynHandler(qint64 tuid, qint64 dirId);
    ~GetRelativeSynHandler() override;

    // Filled just before the signal; every record's parent is the requested folder.
    FolderInfoVector& getFolderVec() { return m_folders; }
    FileInfoVector& getFileVec() { return m_files; }

    void OnCallback(int result) override;
    qint64 tuid() override { return m_tuid; }
    int cmd() override { return 50; }
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    int pack() override;
    char* getPostData() override { return m_post.data(); }

signals:
    void getRelativeSynFinishedSignal(int result);

private:
    qint64 m_tuid;
    qint64 m_dirId;
    FolderInfoVector m_folders;
    FileInfoVector m_files;
    int m_postLength = 0;
    QByteArray m_post;
    QByteArray m_recv;
};
