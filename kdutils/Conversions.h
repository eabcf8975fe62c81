#pragma once

// Small conversions shared by the libraries: application versions, JSON text to a key/value map
// and back, quota texts, system error texts and string conversions.

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <string>

#include "kdutils/kdutils_global.h"
#include "platform/base/winshim.h"

// A client version of four integers (major, minor, build, revision) read from dotted text.
// At most four parts are read; a part that is not all digits counts 0; missing parts are 0.
class KDUTILS_EXPORT CAppVersion {
public:
    CAppVersion() = default;
    explicit CAppVersion(const std::string& text);

    // Decimal value of exactly |length| characters at |text|; 0 when any of them is not a digit
    // (and for an empty token). Values beyond the range of int saturate.
    static int parseToken(const char* text, size_t length);

    bool operator<(const CAppVersion& other) const;
    bool operator<(const std::string& text) const;

    int getMajor() const { return m_major; }
    int getMinor() const { return m_minor; }
    int getBuild() const { return m_build; }
    int getRevision() const { return m_revision; }

private:
    int m_major = 0;
    int m_minor = 0;
    int m_build = 0;
    int m_revision = 0;
};

// Parses JSON text into |out|. Returns 0 on success; -70 (KD_API_PARSE_ERROR) when the text is
// not JSON, leaving |out| untouched; -43 (KD_NETWORK_ERR_OF_OTHER_REASON) when the result is an
// empty map, which includes a top-level array or scalar (|out| is then cleared). Integers keep
// their exact 64-bit value.
KDUTILS_EXPORT int parseJsonData(const QByteArray& text, QVariantMap& out);

// Compact JSON text of |map| (keys sorted).
KDUTILS_EXPORT QByteArray toJsonData(const QVariantMap& map);

// A size in KB as text: "1023K", "1.5M", "2.0G" (one decimal for M and G).
KDUTILS_EXPORT QString getFormattedQuotaString(quint64 kb);

// The message text of a Windows-style error code as the layers of this program report them,
// "未知错误" for a code without text.
KDUTILS_EXPORT QString getSysErrorMessageFromCode(DWORD code);

// The same text as a QString.
template <typename S>
QString ToQstr(const S& s);

template <>
inline QString ToQstr<std::wstring>(const std::wstring& s) {
    return QString::fromStdWString(s);
}

// A C string passed through QString and back (sources and logs are UTF-8); "" for null.
KDUTILS_EXPORT std::string MakeString(const char* text);
