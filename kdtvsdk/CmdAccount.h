#pragma once

// Requests about the account: the user behind an access token (command 1600), the capacity and
// usage of the user's spaces (command 1800) and the public library (command 8000).

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>

#include <vector>

#include "kdtvsdk/AsyncHandler.h"
#include "kdtvsdk/TvRecords.h"
#include "kdtvsdk/kdtvsdk_global.h"

// Blocking user-information request, sent with the login headers (no target user).
class KDTVSDK_EXPORT CSyncUserInfoFromSvrHandler {
public:
    CSyncUserInfoFromSvrHandler() = default;

    int cmd() const { return 1600; }
    qint64 tuid() const { return 0; }
    UserInfo& getUserInfo() { return m_userInfo; }
    // Adds nothing: the request is the empty object.
    int pack(QMap<QString, QVariant>& body);
    // The reply's "msg" is JSON text of its own holding "id", "features" and "errorCode". Returns
    // the error code (0 success, -8 failed authentication) or -70/-43 for an unreadable reply,
    // which leaves the record unchanged.
    int unpack(const QByteArray& reply);

private:
    UserInfo m_userInfo;
};

// Asynchronous user-information request; its request body is exactly "c=\r\n".
class KDTVSDK_EXPORT CAsyncUserInfoFromSvrHandler : public AsyncHandler {
    Q_OBJECT
public:
    explicit CAsyncUserInfoFromSvrHandler(qint64 tuid);
    ~CAsyncUserInfoFromSvrHandler() override;

    UserInfo& getUserInfo() { return m_userInfo; }

    void OnCallback(int result) override;
    qint64 tuid() override { return m_tuid; }
    int cmd() override { return 1600; }
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    int pack() override;
    char* getPostData() override { return m_post.data(); }

signals:
    void userInfoComeSingnal(int result);

private:
    qint64 m_tuid;
    int m_postLength = 0;
    UserInfo m_userInfo;
    QByteArray m_recv;
    QByteArray m_post;
};

// Blocking quota request; appends one record per entry of the reply's "capacity" list.
class KDTVSDK_EXPORT CSyncGetQuotaInfoHander {
public:
    CSyncGetQuotaInfoHander(qint64 tuid, QuotaInfoList& out, bool specify);
    ~CSyncGetQuotaInfoHander() {}

    int cmd() const { return 1800; }
    qint64 tuid() const { return m_tuid; }
    // {"specify": "true"} or {"specify": "false"} (a JSON string).
    int pack(QMap<QString, QVariant>& body);
    int unpack(const QByteArray& reply);

private:
    qint64 m_tuid;
    QuotaInfoList& m_out;
    bool m_specify;
};

// Asynchronous quota request; a subclass supplies OnCallback and reads getQuotaInfos.
class KDTVSDK_EXPORT CAsyncGetQuotaInfoHander : public AsyncHandler {
    Q_OBJECT
public:
    CAsyncGetQuotaInfoHander(qint64 tuid, bool specify);
    ~CAsyncGetQuotaInfoHander() override;

    QuotaInfoList& getQuotaInfos() { return m_quotaInfos; }

    qint64 tuid() override { return m_tuid; }
    int cmd() override { return 1800; }
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    int pack() override;
    char* getPostData() override { return m_post.data(); }

private:
    qint64 m_tuid;
    bool m_specify;
    QuotaInfoList m_quotaInfos;
    int m_postLength = 0;
    QByteArray m_recv;
    QByteArray m_post;
};

// Asynchronous request of the public library's entries.
class KDTVSDK_EXPORT GetPublicLibraryEntryHandler : public AsyncHandler {
    Q_OBJECT
public:
    explicit GetPublicLibraryEntryHandler(qint64 tuid);
    ~GetPublicLibraryEntryHandler() override;

    std::vector<TVPublicLibraryEntry>& getEntries() { return m_entries; }

    void OnCallback(int result) override;
    qint64 tuid() override { return m_tuid; }
    int cmd() override { return 8000; }
    int unpack(const QByteArray& reply) override;
    int getPostDataSize() override { return m_postLength; }
    int pack() override;
    char* getPostData() override { return m_post.data(); }

signals:
    void getPublicLibraryEntryFinishedSignal(int result);

private:
    qint64 m_tuid;
    std::vector<TVPublicLibraryEntry> m_entries;
    int m_postLength = 0;
    QByteArray m_recv;
    QByteArray m_post;
};
