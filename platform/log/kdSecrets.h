#pragma once

// The secrets the client holds at the moment: the password while a login runs or the password
// file's text is kept, the verification and one-time codes, the tokens, the share password and the
// stream login. Whoever holds one keeps it in a SecretHolder for as long as it is held. Every line
// written to the log and every file sent as feedback is cleared of them, and of the values of
// "key=value" and "key: value" pairs whose key names a secret ("password=...", "accessToken: ...",
// "\"checkcode\":\"...\"").

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "platform/platform_global.h"

namespace kdLog {

// What replaces a secret.
KDPLATFORM_EXPORT extern const char* const kRedacted;  // "********"

// A secret shorter than this many characters is not held (nor blanked as an extra text): it
// tells next to nothing, and blanking it would blank those characters wherever a line has them.
constexpr int kMinSecretLength = 3;

// Holds one secret while it lives (or until set again or cleared). Thread-safe; one holder per
// secret, not copyable.
class KDPLATFORM_EXPORT SecretHolder {
public:
    SecretHolder() = default;
    explicit SecretHolder(const QString& value);
    ~SecretHolder();
    SecretHolder(const SecretHolder&) = delete;
    SecretHolder& operator=(const SecretHolder&) = delete;

    // Replaces the secret held; an empty value, or one shorter than kMinSecretLength, holds nothing.
    void set(const QString& value);
    void clear() { set(QString()); }

private:
    quint64 m_id = 0;
};

// Every text held at the moment (each secret as it stands and percent-encoded), UTF-8, longest
// first.
KDPLATFORM_EXPORT QList<QByteArray> heldSecrets();

// True when |key| names a secret: it holds "password", "passwd", "passphrase", "secret", "token",
// "credential", "checkcode", "verificode", "verifycode" or "authcode" (any case, '_', '-' and '.'
// ignored), or is "pwd", "pass", "code" or "authorization". In a line, "pwd", "pass" and "code" name
// a secret only as a key of their own, not as the last word of a phrase ("HTTP status code: 502").
KDPLATFORM_EXPORT bool isSecretKey(const QByteArray& key);

// |text| (UTF-8) with every held secret, every text of |extra| and the value of every pair whose
// key names a secret replaced by kRedacted: a quoted value within its quotes (escaped quotes
// included), an array or object value as a whole, any other value up to a blank, '&', ',', ';',
// a quote or a closing bracket. Bytes that are not valid UTF-8 pass unchanged.
KDPLATFORM_EXPORT QByteArray redactSecrets(const QByteArray& text, const QStringList& extra = QStringList());

}  // namespace kdLog
