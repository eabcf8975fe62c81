/*
 * Converts between QString and 8-bit text through one codec, looked up on first use and kept for
 * the process.
 */
#include "kdutils/CStringCodec.h"

#include <QTextCodec>

QTextCodec* cStringCodec() {
    static QTextCodec* const codec = [] {
        QTextCodec* c = QTextCodec::codecForName("GBK");
        return c ? c : QTextCodec::codecForName("UTF-8");
    }();
    return codec;
}

QString fromCString(const QByteArray& bytes) {
    // A zero byte at index 0 gives empty text.
    const int end = bytes.indexOf('\0');
    return cStringCodec()->toUnicode(end < 0 ? bytes : bytes.left(end));
}

QByteArray toCString(const QString& text) {
    return cStringCodec()->fromUnicode(text);
}
