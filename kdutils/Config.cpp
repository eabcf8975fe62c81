/*
 * Reads and writes single INI values through kdfs::IniFile, taking wide C strings from the caller.
 * A null file name selects the default path, which is computed once. Only a write to that default
 * file first creates its folder and restricts it to the owner; the folder of an explicit file is
 * left alone.
 */
#include "kdutils/Config.h"

#include <sys/stat.h>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "platform/base/IniFile.h"

namespace {

QString computeDefaultPath() {
    return kdfs::clientConfigFile();
}

QString fileOrDefault(const wchar_t* file) {
    return file ? QString::fromWCharArray(file) : defaultConfigFilePath();
}

// The folder of the default file is private to the user.
bool ensureDefaultFolder() {
    const QString dir = QFileInfo(defaultConfigFilePath()).absolutePath();
    if (!QDir().mkpath(dir))
        return false;
    // The mode is set on each call, since mkpath also succeeds for a folder that already exists
    // with wider rights.
    return ::chmod(QFile::encodeName(dir).constData(), S_IRWXU) == 0;
}

}  // namespace

QString defaultConfigFilePath() {
    static const QString path = computeDefaultPath();
    return path;
}

DWORD getConfig(const wchar_t* section, const wchar_t* key, wchar_t* out, unsigned long size,
                const wchar_t* file) {
    if (!out || size == 0)
        return 0;
    // Terminated before the key check, so a null section or key still leaves "" in the buffer.
    out[0] = L'\0';
    if (!section || !key)
        return 0;
    const QString value = kdfs::IniFile::read(fileOrDefault(file), QString::fromWCharArray(section),
                                              QString::fromWCharArray(key));
    const std::wstring w = value.toStdWString();
    // One place is kept for the NUL: with size 4, "abcdef" is stored as "abc" and 3 is returned.
    const size_t count = std::min<size_t>(w.size(), size - 1);
    w.copy(out, count);
    out[count] = L'\0';
    return DWORD(count);
}

DWORD setConfig(const wchar_t* section, const wchar_t* key, const wchar_t* value, const wchar_t* file) {
    if (!section || !key)
        return 0;
    if (!file && !ensureDefaultFolder())
        return 0;
    const QString path = fileOrDefault(file);
    QString v;  // null: remove the key
    if (value) {
        v = QString::fromWCharArray(value);
        if (v.isNull())
            v = QString::fromLatin1("");  // an empty value is still a value
    }
    return kdfs::IniFile::write(path, QString::fromWCharArray(section), QString::fromWCharArray(key), v) ? 1
                                                                                                         : 0;
}
