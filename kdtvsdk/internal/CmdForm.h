#pragma once

// Form bodies of the service's pages (internal to the library): every value is percent-encoded
// (RFC 3986, UTF-8), so that no value can add or replace a field of the form.

#include <QByteArray>
#include <QString>

namespace cmdform {

// "name=<encoded value>".
inline QByteArray field(const char* name, const QString& value) {
    return QByteArray(name) + '=' + value.toUtf8().toPercentEncoding();
}

// |body| with "&name=<encoded value>" appended (no '&' in front of the first field).
inline void append(QByteArray& body, const char* name, const QString& value) {
    if (!body.isEmpty()) {
        body += '&';
    }
    body += field(name, value);
}

}  // namespace cmdform
