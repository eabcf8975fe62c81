#pragma once

// The code page of C strings (the "ANSI" texts of the system): GBK, as the client always used.
// Texts that cross into 8-bit form (stored VNC passwords, decoded service values) go through it.

#include <QByteArray>
#include <QString>

#include "kdutils/kdutils_global.h"

class QTextCodec;

// The codec of C strings; UTF-8 when the GBK codec is missing from the Qt build.
KDUTILS_EXPORT QTextCodec* cStringCodec();

// |bytes| as C-string text, up to the first zero byte.
KDUTILS_EXPORT QString fromCString(const QByteArray& bytes);

// |text| in the C-string code page.
KDUTILS_EXPORT QByteArray toCString(const QString& text);
