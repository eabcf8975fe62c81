// Team areas (3000 list, 3200 leave, 3400 rename), messages (4000) and the white-list test (28000).
#include "kdtvsdk/CmdJson.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/PathTransHelper.h"
#include "kdutils/kdErrorCode.h"

namespace {

int parseError() {
    cmdjson::logParseError();
    return KD_API_PARSE_ERROR;
}

class CGetAllGroupHandler {
public:
    CGetAllGroupHandler(std::vector<TVGroupInfo>& out, qint64 tuid) : m_out(out), m_tuid(tuid) {}
    int cmd() const { return 3000; }
    qint64 tuid() const { return m_tuid; }
    int pack(QVariantMap&) { return KD_OK; }

    // Appends one record per entry of "groups". A team area's name becomes the name of its local
    // folder, so a name that is no safe path component makes the reply unusable.
    int unpack(const QByteArray& reply) {
        QVariantMap map;
        const int r = cmdjson::parseReply(reply, map);
        if (r != KD_OK) {
            return r;
        }
        QVariantList list;
        if (!cmdjson::readList(map, "groups", list)) {
            return parseError();
        }
        std::vector<TVGroupInfo> read;
        for (const QVariant& v : list) {
            QVariantMap e;
            TVGroupInfo g;
            if (!cmdjson::toObject(v, e) || !cmdjson::readInt64(e, "groupUserId", g.groupUserId) ||
                !cmdjson::readWide(e, "userNick", g.userNick)) {
                return parseError();
            }
            if (!isSafeServerName(g.userNick)) {
                cmdjson::logError(QString::fromUtf8("CGetAllGroupHandler::unpack团队协作区名称无效，ID：%1")
                                      .arg(g.groupUserId));
                return KD_API_PARSE_ERROR;
            }
            read.push_back(g);
        }
        m_out.insert(m_out.end(), read.begin(), read.end());
        return KD_OK;
    }

private:
    std::vector<TVGroupInfo>& m_out;
    qint64 m_tuid;
};

class CQuitGroupHandler {
public:
    explicit CQuitGroupHandler(qint64 tuid) : m_tuid(tuid) {}
    int cmd() const { return 3200; }
    qint64 tuid() const { return m_tuid; }
    int pack(QVariantMap&) { return KD_OK; }
    int unpack(const QByteArray&) { return KD_OK; }

private:
    qint64 m_tuid;
};

class CRenameGroupHandler {
public:
    CRenameGroupHandler(const std::wstring& newNick, qint64 tuid) : m_newNick(newNick), m_tuid(tuid) {}
    int cmd() const { return 3400; }
    qint64 tuid() const { return m_tuid; }
    int pack(QVariantMap& body) {
        QVariantMap entry;
        entry.insert(QStringLiteral("userNick"), QString::fromStdWString(m_newNick));
        body.insert(QStringLiteral("groups"), QVariantList{entry});
        return KD_OK;
    }
    int unpack(const QByteArray&) { return KD_OK; }

private:
    std::wstring m_newNick;
    qint64 m_tuid;
};

class CGetAllMessageHandler {
public:
    CGetAllMessageHandler(std::vector<TVMessage>& out, qint64 tuid) : m_out(out), m_tuid(tuid) {}
    int cmd() const { return 4000; }
    qint64 tuid() const { return m_tuid; }
    int pack(QVariantMap&) { return KD_OK; }

    int unpack(const QByteArray& reply) {
        QVariantMap map;
        const int r = cmdjson::parseReply(reply, map);
        if (r != KD_OK) {
            return r;
        }
        QVariantList list;
        if (!cmdjson::readList(map, "messages", list)) {
            return parseError();
        }
        std::vector<TVMessage> read;
        for (const QVariant& v : list) {
            QVariantMap e;
            TVMessage m;
            if (!cmdjson::toObject(v, e) || !cmdjson::readWide(e, "message", m.message) ||
                !cmdjson::readFlag(e, "isSSO", m.isSSO) || !cmdjson::readWide(e, "url", m.url)) {
                return parseError();
            }
            read.push_back(m);
        }
        m_out.insert(m_out.end(), read.begin(), read.end());
        return KD_OK;
    }

private:
    std::vector<TVMessage>& m_out;
    qint64 m_tuid;
};

class CCheckIsInWhiteListHandler {
public:
    CCheckIsInWhiteListHandler(qint64 tuid, bool* result) : m_tuid(tuid), m_result(result) {}
    int cmd() const { return 28000; }
    qint64 tuid() const { return m_tuid; }
    int pack(QVariantMap&) { return KD_OK; }
    int unpack(const QByteArray& reply) {
        QVariantMap map;
        const int r = cmdjson::parseReply(reply, map);
        if (r != KD_OK) {
            return r;
        }
        bool flag = false;
        if (!cmdjson::readFlag(map, "result", flag)) {
            return parseError();
        }
        if (m_result) {
            *m_result = flag;
        }
        return KD_OK;
    }

private:
    qint64 m_tuid;
    bool* m_result;
};

}  // namespace

int TervioAPI::getAllGroup(qint64 tuid, std::vector<TVGroupInfo>& out) {
    CGetAllGroupHandler record(out, tuid);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::quitGroup(qint64 groupUserId) {
    CQuitGroupHandler record(groupUserId);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::renameGroup(qint64 groupUserId, const std::wstring& newNick) {
    CRenameGroupHandler record(newNick, groupUserId);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::getAllMessage(qint64 tuid, std::vector<TVMessage>& out) {
    CGetAllMessageHandler record(out, tuid);
    return syncProcess(&record, OrdinaryHeaders);
}

int TervioAPI::checkIsInWhiteList(qint64 tuid, bool* result) {
    CCheckIsInWhiteListHandler record(tuid, result);
    return syncProcess(&record, OrdinaryHeaders);
}
