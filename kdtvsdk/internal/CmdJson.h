#pragma once

// Checked reading of command replies (internal to the library). Every reader leaves the default
// value (0, false, empty) for a key that is absent or null and returns false for a value it cannot
// convert, so that a reply of an unexpected shape becomes a parse error instead of a silent wrong
// value or an exception. The service writes some values as JSON strings: a number may come as a
// text that is wholly a number in range ("123"), a flag as "true"/"false" or a number, a text as
// a number or flag; they read as Qt's QVariant conversions read them.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <json/value.h>
#include <string>

namespace cmdjson {

// Writes the parse-failure line of the command replies ("JSON包解析出错").
void logParseError();
// Writes |text| as an error line of the API client.
void logError(const QString& text);

// parseJsonData with the failure logged: 0, -70 (not JSON) or -43 (empty top-level object).
int parseReply(const QByteArray& body, QVariantMap& out);

bool isAbsent(const QVariant& v);
bool toInt64(const QVariant& v, qint64& out);
bool toInt32(const QVariant& v, int& out);
bool toUInt32(const QVariant& v, quint32& out);
// true/false, or a number (non-zero is true); as texts as well.
bool toFlag(const QVariant& v, bool& out);
bool toText(const QVariant& v, QString& out);
bool toList(const QVariant& v, QVariantList& out);
bool toObject(const QVariant& v, QVariantMap& out);

bool readInt64(const QVariantMap& m, const char* key, qint64& out);
bool readInt32(const QVariantMap& m, const char* key, int& out);
bool readUInt32(const QVariantMap& m, const char* key, quint32& out);
bool readFlag(const QVariantMap& m, const char* key, bool& out);
bool readText(const QVariantMap& m, const char* key, QString& out);
bool readWide(const QVariantMap& m, const char* key, std::wstring& out);
bool readBytes(const QVariantMap& m, const char* key, QByteArray& out);
bool readList(const QVariantMap& m, const char* key, QVariantList& out);
bool readObject(const QVariantMap& m, const char* key, QVariantMap& out);
// True when the key is there with a value that is not null.
bool has(const QVariantMap& m, const char* key);

// jsoncpp: parses |body| as a JSON object; false (after the debug line "parser error!") when it
// is not JSON or its top level is not an object.
bool parseJsonObject(const QByteArray& body, Json::Value& root);
bool jsHas(const Json::Value& obj, const char* key);
bool jsInt64(const Json::Value& obj, const char* key, qint64& out);
bool jsText(const Json::Value& obj, const char* key, std::wstring& out);
bool jsBytes(const Json::Value& obj, const char* key, std::string& out);

}  // namespace cmdjson
