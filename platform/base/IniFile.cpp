/*
 * Keeps an ini file as a list of text lines and edits single lines in it, so comments, blank lines
 * and order survive a change. load fills the list, value and setValue look up a section and then a
 * key in it, and save writes it to a temporary file that is renamed over the target. The static
 * read and write do all of this under one process-wide mutex; the member functions take no lock
 * themselves. Saved files have "\n" line ends and no byte order mark, whatever was loaded.
 */
#include "platform/base/IniFile.h"

#include "platform/base/PrivateFiles.h"
#include "platform/base/SafePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <mutex>

namespace kdfs {

namespace {

// "[name]" → name; a null QString for any other line.
QString sectionName(const QString& line) {
    const QString t = line.trimmed();
    if (t.size() < 2 || !t.startsWith(QLatin1Char('[')))
        return QString();
    const int close = t.indexOf(QLatin1Char(']'));
    if (close < 0)
        return QString();
    // Text after the first ']' is ignored: "[ Main ] x" gives "Main".
    return t.mid(1, close - 1).trimmed();
}

bool isComment(const QString& trimmed) {
    return trimmed.startsWith(QLatin1Char(';')) || trimmed.startsWith(QLatin1Char('#'));
}

// Splits "key = value" at the first '='; false for lines without one.
bool splitEntry(const QString& line, QString& key, QString& value) {
    const QString t = line.trimmed();
    if (t.isEmpty() || isComment(t) || t.startsWith(QLatin1Char('[')))
        return false;
    const int eq = t.indexOf(QLatin1Char('='));
    if (eq < 0)
        return false;
    // Only the first '=' splits: "k=a=b" gives "k" and "a=b". Comments count only as whole lines,
    // so in "k=1 ; x" the value is "1 ; x".
    key = t.left(eq).trimmed();
    value = t.mid(eq + 1).trimmed();
    // One matching pair of quotes is taken off after trimming, which lets a quoted value keep its
    // outer blanks. The size check stops a lone quote from serving as both ends.
    if (value.size() >= 2 && ((value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) ||
                              (value.startsWith(QLatin1Char('\'')) && value.endsWith(QLatin1Char('\''))))) {
        value = value.mid(1, value.size() - 2);
    }
    return true;
}

// One read or change of a file at a time in the process, so that two changes do not lose one.
std::mutex g_fileMutex;

bool sameName(const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) == 0;
}

bool writeAll(int fd, const QByteArray& data) {
    const char* p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

}  // namespace

QString clientConfigFile() {
    return userConfigDir() + QLatin1String("/tervio/config.ini");
}

IniFile::IniFile(const QString& path) : m_path(path) {}

bool IniFile::load() {
    m_lines.clear();
    QFile f(m_path);
    // A missing file is an empty one, not a failure, so that write can create it.
    if (!f.exists())
        return true;
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QByteArray data = f.readAll();
    // readAll returns what it got even when reading broke off; without this check a later save
    // would cut the file short.
    if (f.error() != QFileDevice::NoError)
        return false;
    if (data.startsWith("\xEF\xBB\xBF"))
        data.remove(0, 3);
    QString text = QString::fromUtf8(data);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    m_lines = text.split(QLatin1Char('\n'));
    // "a=1\n" splits into "a=1" and an empty string. Dropping the latter keeps each load and save
    // from adding a blank line.
    if (!m_lines.isEmpty() && m_lines.last().isEmpty())
        m_lines.removeLast();
    return true;
}

bool IniFile::save(const QString& workFolder) const {
    QByteArray data;
    for (const QString& line : m_lines) {
        data.append(line.toUtf8());
        data.append('\n');
    }
    const QByteArray target = QFile::encodeName(m_path);
    UniqueFd folder;
    // Where the file is put in place: with a work folder (a file in the sync folder), its own
    // folder reached without following a link below the sync root; else the path as it stands.
    UniqueFd targetFolder;
    QByteArray targetName = target;
    // By default the temporary file lies next to the target, so the rename stays within one file
    // system. A work folder must be on the target's file system too, or the rename fails.
    if (workFolder.isEmpty()) {
        folder.reset(::open(QFile::encodeName(QFileInfo(m_path).absolutePath()).constData(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else if (openFolderNoFollow(workFolder, folder) != 0 ||
               openParentNoFollow(m_path, targetFolder, targetName) != 0) {
        return false;
    }
    if (!folder.isValid())
        return false;
    // A name of its own for each write: two writers in one folder never share a temporary file.
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const QByteArray prefix = "." + QFile::encodeName(QFileInfo(m_path).fileName()) + ".";
    QByteArray name;
    int fd = -1;
    // Only a name already taken leads to another try; other errors end the save at once.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        name = prefix;
        // sizeof counts the closing NUL, hence the -1: bounded(62) yields 0 to 61, the positions
        // of the 62 letters and digits.
        for (int i = 0; i < 6; ++i)
            name.append(kLetters[QRandomGenerator::global()->bounded(int(sizeof(kLetters)) - 1)]);
        fd = ::openat(folder.get(), name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content. fchmod sets the mode regardless of the umask.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    // close stands first so that it runs even when an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    if (ok)
        ok = ::renameat(folder.get(), name.constData(),
                        targetFolder.isValid() ? targetFolder.get() : AT_FDCWD, targetName.constData()) == 0;
    // After any failure the temporary file goes and the old target stays as it was.
    if (!ok)
        ::unlinkat(folder.get(), name.constData(), 0);
    return ok;
}

// The first section of that name wins; a later one with the same name is not looked at.
int IniFile::findSection(const QString& section) const {
    for (int i = 0; i < m_lines.size(); ++i) {
        const QString name = sectionName(m_lines[i]);
        if (!name.isNull() && sameName(name, section))
            return i;
    }
    return -1;
}

int IniFile::findKey(int sectionLine, const QString& key) const {
    // Stops at the next header, so the same key in a later section is not taken for this one.
    for (int i = sectionLine + 1; i < m_lines.size(); ++i) {
        if (!sectionName(m_lines[i]).isNull())
            break;
        QString k, v;
        if (splitEntry(m_lines[i], k, v) && sameName(k, key))
            return i;
    }
    return -1;
}

int IniFile::sectionEnd(int sectionLine) const {
    int end = sectionLine + 1;
    for (int i = sectionLine + 1; i < m_lines.size(); ++i) {
        if (!sectionName(m_lines[i]).isNull())
            break;
        if (!m_lines[i].trimmed().isEmpty())
            end = i + 1;
    }
    return end;
}

QString IniFile::value(const QString& section, const QString& key) const {
    const int s = findSection(section);
    if (s < 0)
        return QString();
    const int k = findKey(s, key);
    if (k < 0)
        return QString();
    QString name, value;
    splitEntry(m_lines[k], name, value);
    // A null result means that the key is missing; a key present without a value ("k=") must
    // therefore give an empty but non-null string.
    return value.isNull() ? QString(QLatin1String("")) : value;
}

void IniFile::setValue(const QString& section, const QString& key, const QString& value) {
    int s = findSection(section);
    // A null value deletes the key's line; the section header stays, even if nothing is left below
    // it.
    if (value.isNull()) {
        if (s < 0)
            return;
        const int k = findKey(s, key);
        if (k >= 0)
            m_lines.removeAt(k);
        return;
    }
    // Values are kept on one line.
    QString flat = value;
    // A line break kept in the value would turn into further lines at the next load, perhaps even
    // a section header.
    flat.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString line = key + QLatin1Char('=') + flat;
    if (s < 0) {
        if (!m_lines.isEmpty() && !m_lines.last().trimmed().isEmpty())
            m_lines.append(QString());
        m_lines.append(QLatin1Char('[') + section + QLatin1Char(']'));
        m_lines.append(line);
        return;
    }
    const int k = findKey(s, key);
    if (k >= 0) {
        // The whole line is replaced, so the key takes the caller's spelling, and old spacing and
        // quotes go.
        m_lines[k] = line;
    } else {
        m_lines.insert(sectionEnd(s), line);
    }
}

QString IniFile::read(const QString& path, const QString& section, const QString& key) {
    std::lock_guard<std::mutex> lock(g_fileMutex);
    IniFile ini(path);
    if (!ini.load())
        return QString();
    return ini.value(section, key);
}

bool IniFile::write(const QString& path, const QString& section, const QString& key, const QString& value) {
    // Held from load to save, because a change made between the two would be overwritten by the
    // older lines.
    std::lock_guard<std::mutex> lock(g_fileMutex);
    IniFile ini(path);
    // Stopping here keeps an existing but unreadable file from being replaced by one that holds a
    // single key.
    if (!ini.load())
        return false;
    ini.setValue(section, key, value);
    return ini.save();
}

}  // namespace kdfs
