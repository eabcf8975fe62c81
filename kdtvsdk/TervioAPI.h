#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>
#include <QVector>
#include <functional>
#include <mutex>

#include "kdtvsdk/AsyncHandler.h"
#include "kdtvsdk/HttpBase.h"
#include "kdtvsdk/TvRecords.h"  // records of the account, tree, folder, file and team-area commands
#include "kdtvsdk/kdtvsdk_global.h"
#include "kdutils/Conversions.h"
#include "kdutils/kdErrorCode.h"

// The process-wide client of the cloud service's API. It lives in the application's main thread
// (the GUI thread), whichever thread first asks for it; without an application object, in the
// thread that first asks. That thread must run an event loop: every asynchronous reply is
// dispatched and every handler called back there. Blocking operations run in the calling thread.
class CSendChunkHandler;  // kdtvsdk/ChunkHandlers.h
class CRecvChunkHandler;
class CFeedBackHandler;  // kdtvsdk/CmdFeedback.h
class SaveBehaviorHandler;
class CGetPluginInfoAsyncHandler;  // kdtvsdk/CmdPlugins.h
class CGetSinglePluginfoAsyncHandler;
class CAlterPluginAsyncHandler;
class DemoSpeakHandler;  // kdtvsdk/CmdDemo.h
class DemoListenHandler;
class DemoCloseHandler;
class CInviteDemoAsyncHandler;
class CGetDemoDetailAsyncHandler;

class KDTVSDK_EXPORT TervioAPI : public HttpCallback {
    Q_OBJECT
public:
    static TervioAPI& getInstance();

    // ---- Login state (guarded; readers get copies) -------------------------------------------
    static QString getToken();
    static qint64 getUserId();
    // Stores the three values without any request; returns 0.
    int backgroundLogin(const qint64& userId, const QString& accessToken, const QString& refreshToken);
    // Renews the tokens with the stored refresh token; on 0 the new pair is in the arguments.
    // Refused with -43 (no request) within 60000 ms of the previous attempt, except once right
    // after an attempt that gave new tokens (TervioAuth.cpp).
    int refreshAccessToken(QString& accessToken, QString& refreshToken);
    // One blocking form POST and the reading of its JSON reply.
    int syncPostInfo(const QString& url, const QString& body, RawHeaderPairList& requestHeaders,
                     RawHeaderPairList& replyHeaders, QMap<QString, QVariant>& reply, QString& errorText);
    // The user text of a server error number, empty for an unknown number.
    QString getSvrErrCodeDescription(int code);

    // ---- Base addresses ------------------------------------------------------------------------
    void setUrlBasedOnHttpsStatus(bool https);
    QString getCurrentApiUrl();
    QString getCurrentHomeUrl();
    // base, '/' and path when path is given, then '?' unless the result is empty or ends in '?'.
    static void GenerateUrl(const QString& base, const QString& path, QString& out);

    // ---- Transport callbacks (asynchronous-request thread) ------------------------------------
    void OnCallback(int result, QObject* context) override;
    void onProgressNotify(QObject* context, qint64 done, qint64 total) override;
    void onBodyWritten(QObject* context, qint64 received) override;
    // Contexts are AsyncHandlers, told apart by their serial numbers; the reply is stored in this
    // object's thread, and only into a handler that still exists.
    quint64 contextToken(QObject* context) override;
    void OnReply(int result, QObject* context, quint64 token, std::function<void()> store) override;

    // ---- Chunk upload (300) and download (1200); definitions in TervioAPI_Chunks.cpp ----------
    // Each starts one asynchronous request and returns 0 once the transport has it (the result
    // arrives in the handler's OnCallback), or a failure code without any callback.
    int sendChunk(CSendChunkHandler* handler);
    int recvChunk(CRecvChunkHandler* handler);

    // ---- Aborts: each aborted handler is called back later with -42 ---------------------------
    void abortAsyncHandler(AsyncHandler* handler);
    void abortAsyncHandlers(QVector<QObject*>* handlers);

    // ---- Pipelines -----------------------------------------------------------------------------
    // Header kinds of syncProcess.
    enum HeaderKind { OrdinaryHeaders = 0, LoginHeaders = 1 };
    // One blocking old-API round trip of a command record (pack(QVariantMap&), cmd(), tuid(),
    // unpack(const QByteArray&), or unpack(QByteArray&) for a record that frees the body once it
    // has read it), with at most one resend after an expired login. A reply longer than
    // |maxReplyBytes| (-1: the blocking reply limit) fails with -84.
    template <typename Record>
    int syncProcess(Record* record, int headerKind, qint64 maxReplyBytes = -1);
    // Starts an asynchronous old-API command; 0 once the transport has taken it.
    int asyncProcess(AsyncHandler* handler, bool packFirst);
    // Starts an asynchronous request to a form page at the handler's location.
    int asyncProcessNewApi(AsyncHandler* handler);
    void asyncProcessReply(int result, AsyncHandler* handler);
    void asyncProcessReply_NewAPI(int result, AsyncHandler* handler);

    // ---- Commands of the account, trees, folders, files, team areas (and the login built on the
    // ---- OAuth requests). Definitions in TervioLogin.cpp and TervioAPI_*.cpp. -------------------
    // Login by user name and password. Nothing here changes the login state: a caller commits an
    // accepted login with backgroundLogin after its own checks.
    int requestAccessTokenWithinOpenSDK(const QString& userName, const QString& password, const QString& site,
                                        const QString& scope, QString& accessToken, QString& refreshToken,
                                        QString& errorText);
    int loginWithinOpenSDK(const QString& userName, const QString& password, const QString& site,
                           const QString& scope, QString& usrNickName, QString& token, QString& refreshToken,
                           qint64& userId, QString& errorText);
    // loginWithinOpenSDK with an empty scope, then loginFinished exactly once.
    void loginAndEmit(QString userName, QString password, QString site);
    // A one-time code of the web site for the current access token.
    int getAuthCode(QString& code, QString& errorText);
    // Opens a page of the service in the browser, logged in by a one-time code when the page lies
    // on one of the service's own hosts.
    void getAuthCodeAndEnterWebSite(QString baseUrl, QString path, QString extra);
    // True when |url| lies on the service's web host or API host (the scheme in force, or https):
    // only such addresses may carry a one-time code.
    static bool isServiceWebUrl(const QString& url);

    // Account and quota.
    int syncGetQuotaInfo(qint64 tuid, QuotaInfoList& out, bool specify);
    int asyncGetQuotaInfo(CAsyncGetQuotaInfoHander* handler);
    int getUserInfoFromSvr(CAsyncUserInfoFromSvrHandler* handler);
    int getAllPublicLibrary(GetPublicLibraryEntryHandler* handler);

    // Server trees and timestamps.
    int getServerTimestamp(qint64 tuid, qint64& stamp);
    int getServerDir(qint64 tuid, FolderInfoVector& dirs, FileInfoVector& files);
    int getServerAllDirs(qint64 tuid, FolderInfoVector& dirs, GroupFolderMap& groupDirs);
    int getRelativeDir(GetRelativeSynHandler* handler);
    // The folders and files directly inside the folder |dirId| of space |tuid| (command 50, as
    // getRelativeDir), blocking; both lists are cleared first and filled only from a whole reply.
    int getFolderContent(qint64 tuid, qint64 dirId, FolderInfoVector& dirs, FileInfoVector& files);

    // Folders.
    int addDir(qint64 tuid, qint64 parentId, const QString& name, qint64& newId);
    int addDirs(qint64 tuid, FolderInfoVector& dirs, std::vector<qint64>& ids, std::vector<qint64>& pids);
    int removeDir(qint64 tuid, qint64 dirId);
    int moveDir(qint64 tuid, qint64 dirId, qint64 newParentId);
    int renameDir(qint64 tuid, qint64 dirId, const QString& newName);
    int getDirInfoByAbsPath(qint64 tuid, const std::wstring& path, FolderMetaInfo& out);

    // File registration, commit and chunk table.
    int addFile(qint64 tuid, FileMetaInfo& file, ChunkDeltaList& chunks);
    int incSendChunkDeltaList(qint64 tuid, FileMetaInfo& file, const ChunkDeltaList& in, ChunkDeltaList& out);
    int commit(qint64 tuid, qint64 fileId, qint64 version, qint64 size);
    int restoreUpgoingBreakdownFile(qint64 tuid, qint64 fileId, qint64 version);
    int getServerFileChunkInfo(qint64 tuid, qint64 fileId, qint64 version, ChunkStatusList& chunks);

    // Files.
    int removeFile(qint64 tuid, qint64 fileId, qint64 version);
    int renameFile(qint64 tuid, qint64 fileId, qint64 version, const QString& fileName,
                   const QString& extension);
    int moveFile(qint64 tuid, qint64 fileId, qint64 version, qint64 newDirId);
    int getFileInfoByID(qint64 tuid, qint64 fileId, FileMetaInfo& out);
    int getFileInfoByAbsPath(qint64 tuid, const std::wstring& path, FileMetaInfo& out);

    // Team areas, messages, white list.
    // Team areas whose names cannot be folder names are left out of |out|; their ids go to
    // |leftOut| when given (the caller must take them for unknown, not for gone).
    int getAllGroup(qint64 tuid, std::vector<TVGroupInfo>& out, std::vector<qint64>* leftOut = nullptr);
    int quitGroup(qint64 groupUserId);
    int renameGroup(qint64 groupUserId, const std::wstring& newNick);
    int getAllMessage(qint64 tuid, std::vector<TVMessage>& out);
    int checkIsInWhiteList(qint64 tuid, bool* result);

private:
    // The user-information request (command 1600) with the login headers carrying |token|.
    int requestUserInfo(const QString& token, UserInfo& info);

public:
    // ---- End of the commands of the account, trees, folders, files, team areas -----------------

    // ---- Reports, plug-ins and screen sharing (CmdFeedback.cpp, CmdPlugins.cpp, CmdDemo.cpp) ---
    // Each starts one asynchronous request and returns 0 once the transport has it; the result
    // arrives through the handler's signal (or OnCallback).
    // Feedback upload (9800): the body is packed here, so the caller's file bytes may go after
    // the call; -70 without a request when the body cannot be formed.
    int feedBackDumpFile(CFeedBackHandler* handler);
    // Behaviour report (9200).
    int saveBehavior(SaveBehaviorHandler* handler);
    // Plug-in pages.
    int getPlugin_NewAPI(CGetPluginInfoAsyncHandler* handler);
    int getSinalPluginfo_NewAPI(CGetSinglePluginfoAsyncHandler* handler);
    int alterPlugin_NewAPI(CAlterPluginAsyncHandler* handler);
    // Screen-sharing shows (14000) and the web-started show's pages.
    int startDemo(DemoSpeakHandler* handler);
    int startDemoListen(DemoListenHandler* handler);
    int closeDemo(DemoCloseHandler* handler);
    int inviteDemo(CInviteDemoAsyncHandler* handler);
    int getDemoDetail(CGetDemoDetailAsyncHandler* handler);

    ~TervioAPI() override;
    TervioAPI(const TervioAPI&) = delete;
    TervioAPI& operator=(const TervioAPI&) = delete;

signals:
    // Asks the receiver (connected directly) for the client's last known timestamp of a space.
    void getLocalVersion(long long targetUserID, long long* localVersion);
    void setServerVersion(long long targetUserID, long long serverVersion);
    void asyncHandlerFinished(int result, AsyncHandler* handler);
    // New tokens after an automatic refresh: access token, refresh token.
    void tokenRefreshed(QString accessToken, QString refreshToken);
    void loginFinished(int retValue, QString userName, QString usrNickName, long long userID, QString token,
                       QString refreshToken, QString errMsg);

public slots:
    void OnAsyncHandlerFinished(int result, AsyncHandler* handler);
    void onProgressNotify(AsyncHandler* asyncHandler, long long byteDone, long long byteTotal);

private:
    TervioAPI();

    static QString currentRefreshToken();
    // Tokens given for the password start a new session: the refresh guard forgets the attempts
    // of the one before.
    static void forgetRefreshAttempts();
    // The service answered a request sent with the access token |token| without refusing it: the
    // refresh guard lets the next refresh go once that token is refused.
    static void noteTokenTaken(const QString& token);
    // The request headers of the old API (TervioEnvelope.cpp): before a user id is known, and of an
    // ordinary command; the current token, or |token| for the *With forms.
    static void BuildLoginHeaders(int command, RawHeaderPairList& headers, bool multipart);
    void BuildTervioHeaders(qint64 tuid, int command, RawHeaderPairList& headers, bool multipart);
    void buildTervioHeadersWith(const QString& token, qint64 tuid, int command, RawHeaderPairList& headers,
                                bool multipart);
    static void buildLoginHeadersWith(const QString& token, int command, RawHeaderPairList& headers,
                                      bool multipart);
    // After a reply reported an expired login for a request sent with |sentToken|: when another
    // request already brought new tokens, 0 at once; otherwise one refresh at a time, storing the
    // new pair and announcing it. Returns 0 (resend), -43 or another failure.
    int renewExpiredToken(const QString& sentToken);
    int postOldApi(AsyncHandler* handler, bool pack);
    int postNewApi(AsyncHandler* handler);
    // The chunk requests' own transport (TervioAPI_Chunks.cpp).
    int postChunk(AsyncHandler* handler, const RawHeaderPairList& headers, bool progress, bool upload);
    void abortChunks(const QVector<QObject*>& handlers);
    int sendBlocking(const QByteArray& json, qint64 tuid, int command, int headerKind, const QString& token,
                     RawHeaderPairList& replyHeaders, QByteArray& replyBody, qint64 maxReplyBytes = -1);
    // syncProcess without the record: |packJson| gives the request JSON (asked again for a resend),
    // |replyBody| gets the reply to unpack.
    int sendCommand(const std::function<QByteArray()>& packJson, qint64 tuid, int command, int headerKind,
                    QByteArray& replyBody, qint64 maxReplyBytes = -1);

    std::mutex m_mutex;  // serialises aborts
};

template <typename Record>
int TervioAPI::syncProcess(Record* record, int headerKind, qint64 maxReplyBytes) {
    QByteArray replyBody;
    const int result = sendCommand(
        [record] {
            QMap<QString, QVariant> request;
            record->pack(request);
            return toJsonData(request);
        },
        record->tuid(), record->cmd(), headerKind, replyBody, maxReplyBytes);
    if (result != KD_OK) {
        return result;
    }
    return record->unpack(replyBody);
}
