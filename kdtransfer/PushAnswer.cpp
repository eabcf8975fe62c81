#include "kdtransfer/PushAnswer.h"

#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <json/json.h>

#include <exception>
#include <limits>
#include <memory>

#include "kdutils/kdErrorCode.h"

namespace {

constexpr int kMaxSidLength = 256;

// A decimal text of 1 to 18 digits.
bool parseDigits(const std::string& text, qint64& out) {
    if (text.empty() || text.size() > 18) {
        return false;
    }
    qint64 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// An integer given as a JSON integer or as a decimal text.
bool readInteger(const Json::Value& v, qint64& out) {
    if ((v.type() == Json::intValue || v.type() == Json::uintValue) && v.isInt64()) {
        out = v.asInt64();
        return true;
    }
    if (v.type() == Json::stringValue) {
        return parseDigits(v.asString(), out);
    }
    return false;
}

bool readItem(const Json::Value& v, PushItem& item) {
    if (!v.isObject()) {
        return false;
    }
    if (v.isMember("type")) {
        qint64 type = 0;
        if (!readInteger(v["type"], type) || type > std::numeric_limits<int>::max() ||
            type < std::numeric_limits<int>::min()) {
            return false;
        }
        item.hasType = true;
        item.type = static_cast<int>(type);
    }
    if (v.isMember("cid")) {
        qint64 cid = 0;
        if (!readInteger(v["cid"], cid) || cid <= 0) {
            return false;
        }
        item.hasCid = true;
        item.cid = cid;
    }
    if (v.isMember("content")) {
        const Json::Value& c = v["content"];
        if (c.type() == Json::stringValue) {
            item.contentKind = PushItem::Content::Text;
            item.content = QString::fromStdString(c.asString());
        } else if ((c.type() == Json::intValue || c.type() == Json::uintValue) && c.isInt64()) {
            item.contentKind = PushItem::Content::Text;
            item.content = QString::number(c.asInt64());
        } else if (c.isNull()) {
            item.contentKind = PushItem::Content::None;
        } else {
            item.contentKind = PushItem::Content::Other;
        }
    }
    return true;
}

// Rewrites the push server's JSON, whose strings may be written with single quotes, into plain
// JSON: a single-quoted string becomes a double-quoted one with its inner double quotes escaped.
// Quotes inside a string never end it, whichever kind they are. Text outside strings is kept as it
// is; a '/' there (a comment) or an unterminated string makes the text unreadable.
bool normalizeQuotes(const QByteArray& in, std::string& out) {
    out.clear();
    out.reserve(static_cast<size_t>(in.size()) + 16);
    enum { Outside, InDouble, InSingle } where = Outside;
    for (int i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        switch (where) {
            case Outside:
                if (c == '"') {
                    where = InDouble;
                } else if (c == '\'') {
                    where = InSingle;
                    out += '"';
                    continue;
                } else if (c == '/') {
                    return false;
                }
                out += c;
                break;
            case InDouble:
                out += c;
                if (c == '\\' && i + 1 < in.size()) {
                    out += in.at(++i);
                } else if (c == '"') {
                    where = Outside;
                }
                break;
            case InSingle:
                if (c == '\\' && i + 1 < in.size()) {
                    const char next = in.at(++i);
                    if (next == '\'') {
                        out += '\'';
                    } else {
                        out += c;
                        out += next;
                    }
                } else if (c == '\'') {
                    out += '"';
                    where = Outside;
                } else if (c == '"') {
                    out += "\\\"";
                } else {
                    out += c;
                }
                break;
        }
    }
    return where == Outside;
}

// The session id as the poll sends it back: a text as it is, a number in its decimal form. False
// for other JSON types.
bool sidText(const Json::Value& sid, QString& out) {
    switch (sid.type()) {
        case Json::stringValue:
            out = QString::fromStdString(sid.asString());
            return true;
        case Json::intValue:
            out = QString::number(sid.asLargestInt());
            return true;
        case Json::uintValue:
            out = QString::number(sid.asLargestUInt());
            return true;
        case Json::realValue:
            out = QVariant(sid.asDouble()).toString();
            return true;
        default:
            return false;
    }
}

// A session id that a query item carries unchanged: not too long, and read back from the query
// exactly as it was put in (a '%' that would turn into an escape is refused). An empty one is the
// server's session-less answer and goes out as an empty "sid".
bool validSid(const QString& sid) {
    if (sid.isEmpty()) {
        return true;
    }
    if (sid.size() > kMaxSidLength) {
        return false;
    }
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("sid"), sid);
    return query.queryItemValue(QStringLiteral("sid"), QUrl::FullyDecoded) == sid;
}

}  // namespace

int parsePushAnswer(const QByteArray& body, PushAnswer& out) {
    out = PushAnswer();
    std::string text;
    if (!normalizeQuotes(body, text)) {
        return KD_API_PARSE_ERROR;
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder.settings_["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
        // jsoncpp throws, rather than fails, past its nesting limit.
        parsed = false;
    }
    if (!parsed || !root.isObject()) {
        return KD_API_PARSE_ERROR;
    }
    if (root.empty()) {
        return KD_NETWORK_ERR_OF_OTHER_REASON;
    }
    if (root.isMember("cmd")) {
        if (!root["cmd"].isString()) {
            return KD_API_PARSE_ERROR;
        }
        out.cmd = QByteArray::fromStdString(root["cmd"].asString());
    }
    if (root.isMember("sid") && !root["sid"].isNull()) {
        QString sid;
        if (!sidText(root["sid"], sid) || !validSid(sid)) {
            return KD_API_PARSE_ERROR;
        }
        out.hasSid = true;
        out.sid = sid;
    }
    if (root.isMember("data")) {
        const Json::Value& data = root["data"];
        if (!data.isArray()) {
            return KD_API_PARSE_ERROR;
        }
        out.hasData = true;
        out.items.reserve(data.size());
        for (const Json::Value& element : data) {
            PushItem item;
            if (readItem(element, item)) {
                out.items.push_back(item);
            } else {
                ++out.droppedItems;
            }
        }
    }
    return 0;
}

bool pushResetTarget(const PushItem& item, qint64& target) {
    switch (item.contentKind) {
        case PushItem::Content::None:
            target = 0;
            return true;
        case PushItem::Content::Text:
            if (item.content.isEmpty()) {
                target = 0;
                return true;
            }
            return parseDigits(item.content.toStdString(), target);
        case PushItem::Content::Other:
            break;
    }
    return false;
}
