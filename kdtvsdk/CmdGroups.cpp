// Team areas (3000 list, 3200 leave, 3400 rename), messages (4000) and the white-list test (28000).
#include <mutex>
#include <set>
#include <utility>

#include "kdtvsdk/TervioAPI.h"
#include "kdtvsdk/internal/CmdCommon.h"
#include "kdutils/PathTransHelper.h"
#include "kdutils/kdErrorCode.h"

namespace {

using cmdjson::CommandRecord;
using cmdjson::parseError;

// Holds a reference and an optional pointer to the caller's lists, so it must not outlive them;
// getAllGroup keeps it on the stack around the one syncProcess call.
class CGetAllGroupHandler : public CommandRecord<3000> {
public:
    CGetAllGroupHandler(std::vector<TVGroupInfo>& out, std::vector<qint64>* leftOut, qint64 tuid)
        : CommandRecord(tuid), m_out(out), m_leftOut(leftOut) {}

    // Appends one record per entry of "groups". A team area's name becomes the name of its local
    // folder: an entry whose name is no safe path component is left out (its id goes to the
    // caller's list of left-out team areas) and logged once; the other entries are used.
    int unpack(const QByteArray& reply) {
        // The entries are gathered in a local list first: if one of them cannot be read, the
        // function returns before the caller's two lists are touched.
        std::vector<TVGroupInfo> read;
        const int r =
            cmdjson::unpackRecords(reply, "groups", read, [](const QVariantMap& e, TVGroupInfo& g) -> int {
                // A missing or null field does not fail here: the id reads as 0 and the name as an
                // empty text. Only a value of an unsuitable type or out of range is a parse error.
                if (!cmdjson::readInt64(e, "groupUserId", g.groupUserId) ||
                    !cmdjson::readWide(e, "userNick", g.userNick)) {
                    return parseError();
                }
                return KD_OK;
            });
        if (r != KD_OK) {
            return r;
        }
        for (const TVGroupInfo& g : read) {
            if (isSafeServerName(g.userNick)) {
                m_out.push_back(g);
                continue;
            }
            // The list of left-out ids is optional; with a null pointer the log line is the only
            // trace of the skipped entry.
            if (m_leftOut) {
                m_leftOut->push_back(g.groupUserId);
            }
            reportLeftOut(g);
        }
        return KD_OK;
    }

private:
    // One log line per team area and name in the life of the process: the list is read on every
    // team-area pass and while the network is checked.
    static void reportLeftOut(const TVGroupInfo& g) {
        // Both statics are shared by all records of this class, hence the mutex. The set is never
        // emptied: it grows by one element for each new pair, so a team area renamed to another
        // unusable name is logged once more.
        static std::mutex mutex;
        static std::set<std::pair<qint64, std::wstring>> reported;
        {
            // The inner block ends the lock before logError runs, so no other thread waits on the
            // mutex while a line is written.
            std::lock_guard<std::mutex> lock(mutex);
            if (!reported.insert({g.groupUserId, g.userNick}).second) {
                return;
            }
        }
        cmdjson::logError(QString::fromUtf8("CGetAllGroupHandler::unpack团队协作区名称无效，已跳过，ID：%1")
                              .arg(g.groupUserId));
    }

    std::vector<TVGroupInfo>& m_out;
    std::vector<qint64>* m_leftOut;
};

// Has no pack or unpack of its own; all it hands to the base is an id, and quitGroup passes the
// team area's id there, not the user's.
class CQuitGroupHandler : public CommandRecord<3200> {
public:
    explicit CQuitGroupHandler(qint64 tuid) : CommandRecord(tuid) {}
};

class CRenameGroupHandler : public CommandRecord<3400> {
public:
    CRenameGroupHandler(const std::wstring& newNick, qint64 tuid) : CommandRecord(tuid), m_newNick(newNick) {}
    // The body is a list "groups" with one entry that holds just the new name. It carries no id:
    // the team area is the one whose id renameGroup gives to the base in place of a user's.
    int pack(QVariantMap& body) {
        QVariantMap entry;
        entry.insert(QStringLiteral("userNick"), QString::fromStdWString(m_newNick));
        body.insert(QStringLiteral("groups"), QVariantList{entry});
        return KD_OK;
    }

private:
    std::wstring m_newNick;
};

class CGetAllMessageHandler : public CommandRecord<4000> {
public:
    CGetAllMessageHandler(std::vector<TVMessage>& out, qint64 tuid) : CommandRecord(tuid), m_out(out) {}

    int unpack(const QByteArray& reply) {
        return cmdjson::unpackRecords(
            reply, "messages", m_out, [](const QVariantMap& e, TVMessage& m) -> int {
                // All three fields may be missing: such an entry becomes a message with empty
                // text, isSSO false and an empty url.
                if (!cmdjson::readWide(e, "message", m.message) || !cmdjson::readFlag(e, "isSSO", m.isSSO) ||
                    !cmdjson::readWide(e, "url", m.url)) {
                    return parseError();
                }
                return KD_OK;
            });
    }

private:
    std::vector<TVMessage>& m_out;
};

class CCheckIsInWhiteListHandler : public CommandRecord<28000> {
public:
    CCheckIsInWhiteListHandler(qint64 tuid, bool* result) : CommandRecord(tuid), m_result(result) {}
    int unpack(const QByteArray& reply) {
        QVariantMap map;
        const int r = cmdjson::parseReply(reply, map);
        if (r != KD_OK) {
            return r;
        }
        // An absent or null "result" reads as false, so such a reply means "not in the list" and
        // is no error. On a parse error the caller's flag keeps its value.
        bool flag = false;
        if (!cmdjson::readFlag(map, "result", flag)) {
            return parseError();
        }
        // A null pointer is allowed; the reply is still checked and its code returned.
        if (m_result) {
            *m_result = flag;
        }
        return KD_OK;
    }

private:
    bool* m_result;
};

}  // namespace

// The groups are appended and neither list is cleared here, so a caller that reuses its vectors
// must empty them first or it gets the earlier entries again.
int TervioAPI::getAllGroup(qint64 tuid, std::vector<TVGroupInfo>& out, std::vector<qint64>* leftOut) {
    CGetAllGroupHandler record(out, leftOut, tuid);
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
