/*
 * Shows folders in the desktop's file dialogs by adding lines to the GTK bookmarks file, and keeps
 * the exact line written for each class id in an INI file. That remembered line is what lets a
 * later registration replace an outdated bookmark, and an unregistration remove it, while the
 * other lines of the shared file are kept. Updates read the whole bookmarks file, change the list
 * of lines and write it back when something differs. A second implementation just records the
 * requests in memory under a mutex and can be told to fail.
 */
#include "platform/shell/ShellRegistrar.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QUrl>

#include "platform/base/IniFile.h"
#include "platform/base/PrivateFiles.h"
#include "platform/base/internal/ServiceSlot.h"

namespace kdshell {

IShellRegistrar::~IShellRegistrar() = default;

namespace {

// A missing file is an empty list with |ok| true. |ok| turns false when an existing file cannot be
// opened, and callers must then not write, or the lines in it would be lost.
QStringList readLines(const QString& path, bool& ok) {
    ok = true;
    QFile f(path);
    if (!f.exists())
        return QStringList();
    if (!f.open(QIODevice::ReadOnly)) {
        ok = false;
        return QStringList();
    }
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    // The closing newline yields an empty last piece: "a\nb\n" splits into "a", "b" and "". It is
    // dropped because writeLines ends each line with a newline, and the file would otherwise grow
    // by an empty line per update.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool writeLines(const QString& path, const QStringList& lines) {
    // QSaveFile writes to a temporary file and replaces the target on commit, so leaving early
    // keeps the old bookmarks whole.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray data;
    for (const QString& l : lines)
        data += l.toUtf8() + '\n';
    if (f.write(data) != data.size())
        return false;
    return f.commit();
}

QString bookmarkLine(const ShellFolderEntry& entry) {
    QString target = entry.target;
    // "/srv/docs/" and "/srv/docs" must give the same line, since lines are compared as text. The
    // size test keeps the root folder "/".
    while (target.size() > 1 && target.endsWith('/'))
        target.chop(1);
    return QString::fromLatin1(QUrl::fromLocalFile(target).toEncoded()) + " " + entry.name;
}

}  // namespace

LinuxShellRegistrar::LinuxShellRegistrar(const QString& configDir)
    : m_configDir(configDir.isEmpty() ? kdfs::userConfigDir() : configDir) {}

QString LinuxShellRegistrar::bookmarksPath() const {
    return m_configDir + "/gtk-3.0/bookmarks";
}

QString LinuxShellRegistrar::statePath() const {
    return m_configDir + "/tervio/shellfolders.ini";
}

bool LinuxShellRegistrar::removeBookmarkLine(const QString& line) {
    bool ok = true;
    QStringList lines = readLines(bookmarksPath(), ok);
    if (!ok)
        return false;
    // Removes repeated copies too. A line that is already gone, perhaps deleted by the user,
    // counts as success and causes no write.
    if (lines.removeAll(line) == 0)
        return true;
    return writeLines(bookmarksPath(), lines);
}

bool LinuxShellRegistrar::addBookmarkLine(const QString& line) {
    bool ok = true;
    QStringList lines = readLines(bookmarksPath(), ok);
    if (!ok)
        return false;
    // Makes repeated registration harmless: no second copy, and the line keeps its place in the
    // list.
    if (lines.contains(line))
        return true;
    lines.append(line);
    // QSaveFile does not create folders, and gtk-3.0 may not exist yet.
    if (!QDir().mkpath(QFileInfo(bookmarksPath()).absolutePath()))
        return false;
    return writeLines(bookmarksPath(), lines);
}

bool LinuxShellRegistrar::registerFolder(const ShellFolderEntry& entry) {
    if (entry.classId.isEmpty() || entry.target.isEmpty())
        return false;
    if (!kdfs::ensurePrivateFolder(QFileInfo(statePath()).absolutePath()))
        return false;
    kdfs::IniFile state(statePath());
    // Loaded before the bookmarks are touched, because without the state the line of an earlier
    // registration is unknown.
    if (!state.load())
        return false;
    const QString oldLine = state.value(entry.classId, "Bookmark");
    const QString newLine = bookmarkLine(entry);
    bool ok = true;
    // Differs when the target or the name has changed: renaming "Docs" to "Files" removes the
    // "Docs" line before the new one is added.
    if (!oldLine.isEmpty() && oldLine != newLine)
        ok = removeBookmarkLine(oldLine);
    // The call stands left of && so that the new bookmark is added even if removing the old one
    // failed; the failure still shows in the result.
    ok = addBookmarkLine(newLine) && ok;
    state.setValue(entry.classId, "Name", entry.name);
    state.setValue(entry.classId, "InfoTip", entry.infoTip);
    state.setValue(entry.classId, "DefaultIcon", entry.iconFile);
    state.setValue(entry.classId, "Target", entry.target);
    state.setValue(entry.classId, "Bookmark", newLine);
    return state.save() && ok;
}

bool LinuxShellRegistrar::unregisterFolder(const QString& classId) {
    // Without a state file no registration was recorded, so there is nothing to undo.
    if (!QFile::exists(statePath()))
        return true;
    kdfs::IniFile state(statePath());
    if (!state.load())
        return false;
    const QString line = state.value(classId, "Bookmark");
    bool ok = true;
    if (!line.isEmpty())
        ok = removeBookmarkLine(line);
    // Has to name the same keys that registerFolder writes; a new key there needs adding here.
    for (const char* key : {"Name", "InfoTip", "DefaultIcon", "Target", "Bookmark"})
        state.setValue(classId, QString::fromLatin1(key), QString());
    // The save comes first in the expression, so the state is written even when the bookmark could
    // not be removed.
    return state.save() && ok;
}

// Has no effect here, and neither has setSystemMark; RecordingShellRegistrar keeps a record of
// both calls.
void LinuxShellRegistrar::notifyUpdateItem(const QString& path) {
    (void)path;
}

void LinuxShellRegistrar::setSystemMark(const QString& path, bool system) {
    (void)path;
    (void)system;
}

bool RecordingShellRegistrar::registerFolder(const ShellFolderEntry& entry) {
    QMutexLocker lock(&m_mutex);
    // Counted before the failing test, so refused calls are included.
    ++m_registerCalls;
    if (m_failing)
        return false;
    for (ShellFolderEntry& e : m_entries) {
        if (e.classId == entry.classId) {
            // Overwrites in place, which keeps one entry per class id and its position in the
            // list.
            e = entry;
            return true;
        }
    }
    m_entries.append(entry);
    return true;
}

bool RecordingShellRegistrar::unregisterFolder(const QString& classId) {
    QMutexLocker lock(&m_mutex);
    ++m_unregisterCalls;
    if (m_failing)
        return false;
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).classId == classId) {
            m_entries.removeAt(i);
            // One match is enough, as registerFolder keeps the ids unique. An unknown id also
            // returns true, like the Linux registrar.
            break;
        }
    }
    return true;
}

void RecordingShellRegistrar::notifyUpdateItem(const QString& path) {
    QMutexLocker lock(&m_mutex);
    m_updated.append(path);
}

void RecordingShellRegistrar::setSystemMark(const QString& path, bool system) {
    QMutexLocker lock(&m_mutex);
    // Marking /srv/docs records "+/srv/docs" and clearing it "-/srv/docs", in the order of the
    // calls.
    m_marks.append((system ? "+" : "-") + path);
}

QList<ShellFolderEntry> RecordingShellRegistrar::entries() const {
    QMutexLocker lock(&m_mutex);
    // Returned by value under the lock, so the caller's list does not change with later
    // registrations.
    return m_entries;
}

QStringList RecordingShellRegistrar::updatedItems() const {
    QMutexLocker lock(&m_mutex);
    return m_updated;
}

QStringList RecordingShellRegistrar::systemMarks() const {
    QMutexLocker lock(&m_mutex);
    return m_marks;
}

int RecordingShellRegistrar::registerCalls() const {
    QMutexLocker lock(&m_mutex);
    return m_registerCalls;
}

int RecordingShellRegistrar::unregisterCalls() const {
    QMutexLocker lock(&m_mutex);
    return m_unregisterCalls;
}

// Affects registering and unregistering; update notices and system marks are still recorded.
void RecordingShellRegistrar::setFailing(bool failing) {
    QMutexLocker lock(&m_mutex);
    m_failing = failing;
}

namespace {
kdplatform::ServiceSlot<IShellRegistrar, LinuxShellRegistrar> g_registrar;
}  // namespace

IShellRegistrar* shellRegistrar() {
    return g_registrar.get();
}

// A pointer taken earlier from shellRegistrar() is not redirected, so the replacement belongs
// before the first use.
void setShellRegistrar(IShellRegistrar* registrar) {
    g_registrar.set(registrar);
}

}  // namespace kdshell
