#pragma once

// Reports to the service: feedback uploads (command 9800: a file with a description, as a
// multipart form) and the behaviour report of logins, log-offs and quits (command 9200).

#include <QByteArray>
#include <QString>

#include "kdtvsdk/AsyncHandler.h"
#include "kdtvsdk/kdtvsdk_global.h"

// One feedback upload: the file (a log zip, a crash report or a text) and the parts "des",
// "fbType", "ct" = "0" and "vs" = the client version. The file bytes are taken over when the
// upload starts, so the caller's buffer need not outlive TervioAPI::feedBackDumpFile.
class KDTVSDK_EXPORT CFeedBackHandler : public AsyncHandler {
    Q_OBJECT
public:
    CFeedBackHandler(qint64 tuid, QString& description, QString& feedbackType, QString& fileName,
                     QByteArray& fileData);
    ~CFeedBackHandler() override;

    void OnCallback(int result) override;
    qint64 tuid() override { return m_tuid; }
    int cmd() override { return 9800; }
    // The reply body is not read.
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    // Writes the multipart body; -70 when a part holds the boundary line (the body could not be
    // told apart from its parts), with nothing to send.
    int pack() override;
    char* getPostData() override { return m_post.data(); }

signals:
    void feedBackComeSingnal(int result);

private:
    QString m_description;
    QString m_feedbackType;
    QString m_fileName;
    const QByteArray* m_fileData;  // the caller's bytes, read by the first pack only
    QByteArray m_fileCopy;         // taken over by the first pack (shared, not copied)
    bool m_fileTaken = false;
    int m_postLength = 0;
    qint64 m_tuid;
    QByteArray m_post;
    QByteArray m_recv;
};

// The reported kinds of behaviour; the value is sent as the report's number.
enum UserBehaviorType {
    UserBehaviorLogin = 100,
    UserBehaviorLogOff = 101,
    UserBehaviorQuit = 104,
};

// The behaviour report "ct=0&co=<kind>" (an empty body for another kind). The reply is not
// evaluated; a subclass supplies OnCallback. Like every handler it must live until OnCallback.
class KDTVSDK_EXPORT SaveBehaviorHandler : public AsyncHandler {
public:
    SaveBehaviorHandler(qint64 tuid, UserBehaviorType kind);
    ~SaveBehaviorHandler() override;

    qint64 tuid() override { return m_tuid; }
    int cmd() override { return 9200; }
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    int pack() override;
    char* getPostData() override { return m_post.data(); }

private:
    qint64 m_tuid;
    int m_postLength = 0;
    QByteArray m_post;
    UserBehaviorType m_kind;
    QByteArray m_recv;
};
