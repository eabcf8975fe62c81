/*
 * Turns JSON replies into typed values along two paths. On the first, parseReply fills a
 * QVariantMap, and the read functions look up a key in it and leave the value to the matching "to"
 * conversion. On the second, parseJsonObject fills a Json::Value, from which the "js" functions
 * read directly. On both paths an absent or null number or text reads as zero or empty and counts
 * as success, while a wrong type or an out-of-range number gives false. Code that must tell
 * "absent" from "zero" asks has or jsHas first.
 */
#include "kdtvsdk/internal/CmdJson.h"

#include <QtDebug>

#include <json/reader.h>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>

#include "kdutils/Conversions.h"
#include "kdutils/kdErrorCode.h"
#include "platform/log/kdLog.h"

namespace cmdjson {

namespace {

const char* const kLogCategory = "kdtransfer";

// 2^63 as a double: the first value that no longer fits qint64.
constexpr double kTwoPow63 = 9223372036854775808.0;

// Accepts whole numbers only: 3.0 gives 3, while 3.5, an infinity or a NaN fails and leaves |out|
// alone.
bool doubleToInt64(double d, qint64& out) {
    // The range is tested before the cast because casting a double that does not fit is undefined
    // behaviour. The bounds differ on purpose: -2^63 is itself a valid qint64, 2^63 is not.
    if (!std::isfinite(d) || d != std::floor(d) || d < -kTwoPow63 || d >= kTwoPow63) {
        return false;
    }
    out = static_cast<qint64>(d);
    return true;
}

// A number written as a JSON string: the whole text must be a decimal integer in range, read as
// Qt reads it (spaces around it and a sign are allowed).
bool stringToInt64(const QVariant& v, qint64& out) {
    bool ok = false;
    const qint64 value = v.toLongLong(&ok);
    if (ok) {
        out = value;
    }
    return ok;
}

}  // namespace

void logParseError() {
    kdLog::logText(kLogCategory, kdLog::KD_ERROR, QString::fromUtf8("JSON包解析出错"));
}

void logError(const QString& text) {
    kdLog::logText(kLogCategory, kdLog::KD_ERROR, text);
}

// Logs a failed parse once and passes its code through, so callers can simply return it.
int parseReply(const QByteArray& body, QVariantMap& out) {
    const int r = parseJsonData(body, out);
    if (r != KD_OK) {
        logParseError();
    }
    return r;
}

// A key missing from a QVariantMap comes back as an invalid variant, a JSON null as a null one or
// one of type Nullptr; the three are treated alike.
bool isAbsent(const QVariant& v) {
    return !v.isValid() || v.isNull() || v.userType() == QMetaType::Nullptr;
}

// Writes |out| only when it returns true. A Bool is not taken as a number and ends in the default
// case, which is why toFlag tests for Bool before it calls this.
bool toInt64(const QVariant& v, qint64& out) {
    if (isAbsent(v)) {
        out = 0;
        return true;
    }
    switch (v.userType()) {
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
            out = v.toLongLong();
            return true;
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::UShort:
        case QMetaType::ULongLong: {
            const qulonglong u = v.toULongLong();
            // Without this test 9223372036854775808 (2^63) would turn into a negative number in
            // the cast.
            if (u > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) {
                return false;
            }
            out = static_cast<qint64>(u);
            return true;
        }
        // A whole number may arrive as a double, such as 1000.0; a fraction is refused, not
        // rounded.
        case QMetaType::Double:
        case QMetaType::Float:
            return doubleToInt64(v.toDouble(), out);
        case QMetaType::QString:
            return stringToInt64(v, out);
        default:
            return false;
    }
}

bool toInt32(const QVariant& v, int& out) {
    qint64 wide = 0;
    // The range is checked while the value is still 64 bits wide: 2147483648 fails here, where a
    // plain cast would yield -2147483648.
    if (!toInt64(v, wide) || wide < std::numeric_limits<int>::min() ||
        wide > std::numeric_limits<int>::max()) {
        return false;
    }
    out = static_cast<int>(wide);
    return true;
}

bool toUInt32(const QVariant& v, quint32& out) {
    // Text is handled before the general path, which would let a negative text through: the text
    // "-1" fails, whereas the number -1 is accepted below.
    if (v.userType() == QMetaType::QString) {
        // A text is wholly an unsigned number of at most 32 bits (QVariant's own conversion would
        // cut a larger one to its low bits).
        bool ok = false;
        const uint value = v.toString().toUInt(&ok);
        if (ok) {
            out = value;
        }
        return ok;
    }
    qint64 wide = 0;
    // A signed 32-bit form of the same bits is accepted as well.
    if (!toInt64(v, wide) || wide < std::numeric_limits<qint32>::min() ||
        wide > static_cast<qint64>(std::numeric_limits<quint32>::max())) {
        return false;
    }
    // The cast works modulo 2^32, which maps the signed form to the same bits: -1 becomes
    // 4294967295 and -2147483648 becomes 2147483648.
    out = static_cast<quint32>(wide);
    return true;
}

bool toFlag(const QVariant& v, bool& out) {
    if (isAbsent(v)) {
        out = false;
        return true;
    }
    if (v.userType() == QMetaType::Bool) {
        out = v.toBool();
        return true;
    }
    if (v.userType() == QMetaType::QString) {
        // "true"/"false" in any case, or a number; the value is Qt's reading of the text.
        const QString text = v.toString().toLower();
        // The parsed number is not used; it only shows that the text is numeric. So "yes" is
        // refused, "0" reads as false and "2" as true.
        qint64 unused = 0;
        if (text != QLatin1String("true") && text != QLatin1String("false") && !stringToInt64(v, unused)) {
            return false;
        }
        out = v.toBool();
        return true;
    }
    // Numbers follow the rules of toInt64: any whole number but 0 is true, and 0.5 is an error,
    // not true.
    qint64 n = 0;
    if (!toInt64(v, n)) {
        return false;
    }
    out = n != 0;
    return true;
}

bool toText(const QVariant& v, QString& out) {
    if (isAbsent(v)) {
        out.clear();
        return true;
    }
    switch (v.userType()) {
        case QMetaType::QString:
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
            // Numbers and flags read as their text ("12", "1.5", "true"), as Qt converts them.
            out = v.toString();
            return true;
        // A nested list or object must fail here, as QVariant would convert it to an empty text
        // without complaint.
        default:
            return false;
    }
}

// An absent list is an empty one, so callers may loop over it without a test; a value that is
// present but no list is an error.
bool toList(const QVariant& v, QVariantList& out) {
    if (isAbsent(v)) {
        out.clear();
        return true;
    }
    if (v.userType() != QMetaType::QVariantList) {
        return false;
    }
    out = v.toList();
    return true;
}

// Unlike the other conversions this one refuses an absent value. A caller for whom the object is
// optional has to test isAbsent first, as teamFolderKeys does.
bool toObject(const QVariant& v, QVariantMap& out) {
    if (v.userType() != QMetaType::QVariantMap) {
        return false;
    }
    out = v.toMap();
    return true;
}

// value() returns an invalid variant for a key that is not in the map, so a missing key takes the
// isAbsent path. The other read functions rely on the same.
bool readInt64(const QVariantMap& m, const char* key, qint64& out) {
    return toInt64(m.value(QLatin1String(key)), out);
}

bool readInt32(const QVariantMap& m, const char* key, int& out) {
    return toInt32(m.value(QLatin1String(key)), out);
}

bool readUInt32(const QVariantMap& m, const char* key, quint32& out) {
    return toUInt32(m.value(QLatin1String(key)), out);
}

bool readFlag(const QVariantMap& m, const char* key, bool& out) {
    return toFlag(m.value(QLatin1String(key)), out);
}

bool readText(const QVariantMap& m, const char* key, QString& out) {
    return toText(m.value(QLatin1String(key)), out);
}

bool readWide(const QVariantMap& m, const char* key, std::wstring& out) {
    QString text;
    if (!readText(m, key, text)) {
        return false;
    }
    out = text.toStdWString();
    return true;
}

bool readBytes(const QVariantMap& m, const char* key, QByteArray& out) {
    QString text;
    if (!readText(m, key, text)) {
        return false;
    }
    out = text.toUtf8();
    return true;
}

bool readList(const QVariantMap& m, const char* key, QVariantList& out) {
    return toList(m.value(QLatin1String(key)), out);
}

bool readObject(const QVariantMap& m, const char* key, QVariantMap& out) {
    return toObject(m.value(QLatin1String(key)), out);
}

// Needed where a missing key is an error: the read functions would return success with a zero or
// empty value for it.
bool has(const QVariantMap& m, const char* key) {
    return !isAbsent(m.value(QLatin1String(key)));
}

bool parseJsonObject(const QByteArray& body, Json::Value& root) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // newCharReader returns an object that the caller has to delete, hence the unique_ptr.
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    const char* begin = body.constData();
    bool parsed = false;
    try {
        parsed = reader->parse(begin, begin + body.size(), &root, &errors);
    } catch (const std::exception&) {
        // jsoncpp throws, rather than fails, past its nesting limit.
        parsed = false;
    }
    // Valid JSON whose top level is an array or a plain value fails too, since the "js" functions
    // look up keys. After false, |root| may be partly filled and must not be used.
    if (!parsed || !root.isObject()) {
        qDebug("parser error!");
        return false;
    }
    return true;
}

bool jsHas(const Json::Value& obj, const char* key) {
    // Json::Value::find may be called only on an object or null and raises an error on other
    // types, so the type is tested first.
    if (!obj.isObject()) {
        return false;
    }
    const Json::Value* v = obj.find(key, key + std::char_traits<char>::length(key));
    return v != nullptr && !v->isNull();
}

// Sets |out| to 0 at the start, so unlike toInt64 it changes the caller's value even when it
// fails.
bool jsInt64(const Json::Value& obj, const char* key, qint64& out) {
    out = 0;
    if (!obj.isObject()) {
        return false;
    }
    const Json::Value* v = obj.find(key, key + std::char_traits<char>::length(key));
    if (v == nullptr || v->isNull()) {
        return true;
    }
    if (v->isInt64()) {
        out = static_cast<qint64>(v->asInt64());
        return true;
    }
    if (v->isUInt64()) {
        return false;  // beyond the signed 64-bit range
    }
    // isDouble is true for integers as well, so the integer tests must come first. Otherwise a
    // large id would pass through a double and lose digits: 9007199254740993 would become
    // 9007199254740992.
    if (v->isDouble()) {
        return doubleToInt64(v->asDouble(), out);
    }
    // A number written as text, such as "12", is refused here, though toInt64 accepts it.
    return false;
}

bool jsText(const Json::Value& obj, const char* key, std::wstring& out) {
    std::string bytes;
    if (!jsBytes(obj, key, bytes)) {
        return false;
    }
    // The length is passed along, so a zero character inside the text does not cut it short.
    out = QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size())).toStdWString();
    return true;
}

// Gives the string's bytes as parsed, without conversion. |out| is emptied first and stays empty
// on failure; numbers and flags are not turned into text, as toText would do.
bool jsBytes(const Json::Value& obj, const char* key, std::string& out) {
    out.clear();
    if (!obj.isObject()) {
        return false;
    }
    const Json::Value* v = obj.find(key, key + std::char_traits<char>::length(key));
    if (v == nullptr || v->isNull()) {
        return true;
    }
    if (!v->isString()) {
        return false;
    }
    out = v->asString();
    return true;
}

}  // namespace cmdjson
