/*
 * Converts versions, JSON, sizes, error codes and C strings to and from text, keeping no changing
 * state between calls. The JSON writer is recursive: toJsonData starts writeJsonMap, which hands
 * values to writeJsonValue, which comes back for nested maps and lists. They all append to the
 * same buffer, so nested values need no joining. Strings that need escapes and the less common
 * types are left to Qt's writer.
 */
#include "kdutils/Conversions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <climits>
#include <cstring>

#include "kdutils/kdErrorCode.h"

CAppVersion::CAppVersion(const std::string& text) {
    // The pointers stand in text order, so the loop index picks the member to fill. "1.x.3" gives
    // 1, 0, 3, 0: a bad part counts 0 without stopping the parts after it.
    int* parts[4] = {&m_major, &m_minor, &m_build, &m_revision};
    size_t start = 0;
    int part = 0;
    while (part < 4 && start < text.size()) {
        const size_t dot = text.find('.', start);
        if (dot == std::string::npos) {
            *parts[part] = parseToken(text.data() + start, text.size() - start);
            break;
        }
        *parts[part] = parseToken(text.data() + start, dot - start);
        start = dot + 1;
        ++part;
    }
}

int CAppVersion::parseToken(const char* text, size_t length) {
    if (!text)
        return 0;
    long long value = 0;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return 0;
        // Growth stops once the value passes INT_MAX, so long digit runs cannot overflow the long
        // long. The loop still visits the remaining characters: "99999999999" stops growing at
        // 9999999999 and returns INT_MAX, while "99999999999x" returns 0.
        if (value <= INT_MAX)
            value = value * 10 + (c - '0');
    }
    return value > INT_MAX ? INT_MAX : int(value);
}

// The first differing part decides, compared as a number, so 1.10 is newer than 1.9 although it
// sorts lower as text.
bool CAppVersion::operator<(const CAppVersion& o) const {
    if (m_major != o.m_major)
        return m_major < o.m_major;
    if (m_minor != o.m_minor)
        return m_minor < o.m_minor;
    if (m_build != o.m_build)
        return m_build < o.m_build;
    return m_revision < o.m_revision;
}

bool CAppVersion::operator<(const std::string& text) const {
    return *this < CAppVersion(text);
}

int parseJsonData(const QByteArray& text, QVariantMap& out) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || doc.isNull()) {
        // Qt refuses a lone scalar at the top level; it is still valid JSON, just not a map.
        QByteArray wrapped;
        wrapped.reserve(text.size() + 2);
        // Inside brackets a lone scalar becomes the one element of an array. The size check below
        // is needed because "1,2" would also turn into a valid array, and empty text into one with
        // no elements; both are parse errors.
        wrapped.append('[').append(text).append(']');
        const QJsonDocument scalar = QJsonDocument::fromJson(wrapped, &error);
        if (error.error != QJsonParseError::NoError || !scalar.isArray() || scalar.array().size() != 1) {
            return KD_API_PARSE_ERROR;
        }
        out.clear();
        return KD_NETWORK_ERR_OF_OTHER_REASON;
    }
    out = doc.isObject() ? doc.object().toVariantMap() : QVariantMap();
    return out.isEmpty() ? KD_NETWORK_ERR_OF_OTHER_REASON : KD_OK;
}

namespace {

// Qt's own writer prints every number as a double, which rounds ids above 2^53; integers are
// therefore written here and everything else is left to Qt.
void writeJsonValue(const QVariant& v, QByteArray& out);

// Qt writes only arrays and objects at the top level, so the value goes into a one-element array
// and the brackets are cut off again: true becomes "[true]", then "true".
QByteArray qtScalarText(const QJsonValue& v) {
    const QByteArray text = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

// Writes |text| as a JSON string, byte for byte as Qt writes it, when it is printable ASCII that
// needs no escape (keys and most values are); false, with nothing written, otherwise.
bool writePlainString(const QString& text, QByteArray& out) {
    // The whole text is checked before anything is appended, so a refusal leaves the buffer as it
    // was for the fallback in writeString.
    const QChar* chars = text.constData();
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const ushort c = chars[i].unicode();
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
            return false;
        }
    }
    const int start = out.size();
    // Adds one byte per character plus two quotes. The write pointer is taken after the resize,
    // which may move the buffer.
    out.resize(start + size + 2);
    char* p = out.data() + start;
    *p++ = '"';
    for (int i = 0; i < size; ++i) {
        *p++ = char(chars[i].unicode());
    }
    *p = '"';
    return true;
}

void writeString(const QString& text, QByteArray& out) {
    if (!writePlainString(text, out)) {
        out.append(qtScalarText(QJsonValue(text)));
    }
}

void writeJsonMap(const QVariantMap& map, QByteArray& out) {
    out.append('{');
    bool first = true;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (!first)
            out.append(',');
        first = false;
        writeString(it.key(), out);
        out.append(':');
        writeJsonValue(it.value(), out);
    }
    out.append('}');
}

void writeJsonValue(const QVariant& v, QByteArray& out) {
    // The cast lets the switch use QMetaType constants such as Long and Short, which
    // QVariant::Type does not list.
    switch (int(v.type())) {
        case QMetaType::QVariantMap:
            writeJsonMap(v.toMap(), out);
            return;
        case QMetaType::QVariantHash: {
            // Copying into a map sorts the keys; the iteration order of a hash is not fixed.
            QVariantMap map;
            const QVariantHash hash = v.toHash();
            for (auto it = hash.constBegin(); it != hash.constEnd(); ++it)
                map.insert(it.key(), it.value());
            writeJsonMap(map, out);
            return;
        }
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            out.append('[');
            bool first = true;
            for (const QVariant& item : v.toList()) {
                if (!first)
                    out.append(',');
                first = false;
                writeJsonValue(item, out);
            }
            out.append(']');
            return;
        }
        // Written as integers, 9007199254740993 (2^53 + 1) keeps its last digit; as a double it
        // would end in 2. Signed and unsigned types are kept apart so that values above the signed
        // 64-bit maximum stay positive.
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
            out.append(QByteArray::number(v.toLongLong()));
            return;
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
            out.append(QByteArray::number(v.toULongLong()));
            return;
        case QMetaType::QString:
            // Reads the string held in the variant in place, which is valid only because the case
            // has established that its type is QString.
            writeString(*static_cast<const QString*>(v.constData()), out);
            return;
        case QMetaType::Bool:
            out.append(v.toBool() ? "true" : "false");
            return;
        default:
            // Doubles end up here, as do invalid variants, which are written as null.
            out.append(qtScalarText(QJsonValue::fromVariant(v)));
            return;
    }
}

}  // namespace

QByteArray toJsonData(const QVariantMap& map) {
    QByteArray out;
    // A command's text mostly fits; grows as needed beyond.
    out.reserve(256);
    writeJsonMap(map, out);
    return out;
}

// The unit follows from the size in KB: 1048576 is 1024 x 1024, the KB in one G. 1536 falls in the
// middle range and gives 1536 / 1024 = "1.5M".
QString getFormattedQuotaString(quint64 kb) {
    if (kb < 1024)
        return QString::number(kb) + QLatin1Char('K');
    if (kb < 1048576)
        return QString::number(double(kb) / 1024.0, 'f', 1) + QLatin1Char('M');
    return QString::number(double(kb) / 1048576.0, 'f', 1) + QLatin1Char('G');
}

namespace {

struct SysMessage {
    DWORD code;
    const char* text;
};

// Texts of the Windows-style codes that the platform layers of this program report.
const SysMessage kSysMessages[] = {
    {0, "操作成功完成。"},
    {2, "系统找不到指定的文件。"},
    {3, "系统找不到指定的路径。"},
    {5, "拒绝访问。"},
    {32, "另一个程序正在使用此文件，进程无法访问。"},
    {53, "找不到网络路径。"},
    {67, "找不到网络名。"},
    {86, "指定的网络密码不正确。"},
    {183, "当文件已存在时，无法创建该文件。"},
    {1219,
     "不允许一个用户使用一个以上用户名与服务器或共享资源的多重连接。"
     "中断与此服务器或共享资源的所有连接，然后再试一次。"},
    {1326, "用户名或密码不正确。"},
    {2250, "此网络连接不存在。"},
};

}  // namespace

QString getSysErrorMessageFromCode(DWORD code) {
    // A code that no entry matches falls through to the general text below.
    for (const SysMessage& m : kSysMessages) {
        if (m.code == code)
            return QString::fromUtf8(m.text);
    }
    return QString::fromUtf8("未知错误");
}

std::string MakeString(const char* text) {
    // A std::string must not be built from a null pointer, so null is answered first. The trip
    // through QString replaces invalid UTF-8 sequences, so the result can differ from the input
    // bytes.
    if (!text)
        return std::string();
    return QString::fromUtf8(text, int(std::strlen(text))).toStdString();
}
