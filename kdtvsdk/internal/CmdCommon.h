#pragma once

// Pieces shared by the command records of the old API (internal to the library): the record
// frame that every command has, and the readers of reply lists whose elements are objects.

#include <QByteArray>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <vector>

#include "kdtvsdk/internal/CmdJson.h"
#include "kdutils/kdErrorCode.h"

namespace cmdjson {

// Writes the parse-failure line and gives the result of a reply that could not be read.
inline int parseError() {
    logParseError();
    return KD_API_PARSE_ERROR;
}

// What every command record has: its command number, the user it runs for, an empty request
// and a reply with nothing to read. A record declares its own pack or unpack where it sends or
// reads more (syncProcess calls them on the record's own type).
template <int Command>
class CommandRecord {
public:
    explicit CommandRecord(qint64 tuid) : m_tuid(tuid) {}
    int cmd() const { return Command; }
    qint64 tuid() const { return m_tuid; }
    int pack(QVariantMap&) { return KD_OK; }
    int unpack(const QByteArray&) { return KD_OK; }

protected:
    qint64 m_tuid;
};

// Calls |readOne| (bool(const QVariantMap&)) for each element of |list| in order; false at the
// first element that is no object or that |readOne| rejects.
template <typename ReadOne>
bool forEachObject(const QVariantList& list, ReadOne readOne) {
    for (const QVariant& v : list) {
        QVariantMap e;
        if (!toObject(v, e) || !readOne(static_cast<const QVariantMap&>(e))) {
            return false;
        }
    }
    return true;
}

// The list under |key| of |map|, each element an object, appended to |out|.
inline bool readObjects(const QVariantMap& map, const char* key, std::vector<QVariantMap>& out) {
    QVariantList list;
    return readList(map, key, list) && forEachObject(list, [&out](const QVariantMap& e) {
               out.push_back(e);
               return true;
           });
}

// Reads the records of the reply's list under |key| with |readOne| (int(const QVariantMap&,
// T&): KD_OK, or the result that ends the reading, already logged) and appends them to |out|
// only when every element could be read. An element that is no object is a parse error.
template <typename T, typename ReadOne>
int unpackRecords(const QByteArray& reply, const char* key, std::vector<T>& out, ReadOne readOne) {
    QVariantMap map;
    const int r = parseReply(reply, map);
    if (r != KD_OK) {
        return r;
    }
    QVariantList list;
    if (!readList(map, key, list)) {
        return parseError();
    }
    std::vector<T> read;
    int failure = KD_OK;
    const bool ok = forEachObject(list, [&](const QVariantMap& e) {
        T record;
        failure = readOne(e, record);
        if (failure != KD_OK) {
            return false;
        }
        read.push_back(record);
        return true;
    });
    if (!ok) {
        return failure != KD_OK ? failure : parseError();
    }
    out.insert(out.end(), read.begin(), read.end());
    return KD_OK;
}

}  // namespace cmdjson
