#pragma once

// The desktop's view of the sync folder: an entry of its own in the file manager, refreshes of
// items whose overlay state changed, and the folder marks that the desktop cannot express.
//
// The Linux implementation adds the sync folder as a file-manager bookmark (GTK bookmarks file)
// and keeps what it registered in a small state file of the user's config folder, so that a new
// registration replaces the old one and an unregistration removes exactly what was added.
// Tests install a RecordingShellRegistrar through setShellRegistrar.

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include "platform/platform_global.h"

namespace kdshell {

// One sync folder entry (registering one with the same class id again replaces it).
struct ShellFolderEntry {
    QString classId;   // identity of the entry, e.g. "{058E877A-...}"
    QString name;      // label shown by the file manager
    QString infoTip;   // tool tip
    QString iconFile;  // icon of the entry
    QString target;    // the folder shown, with a trailing '/'
};

class KDPLATFORM_EXPORT IShellRegistrar {
public:
    virtual ~IShellRegistrar();
    // Adds or replaces the entry; false when it could not be stored.
    virtual bool registerFolder(const ShellFolderEntry& entry) = 0;
    // Removes the entry of |classId| (nothing to do counts as success); false when it could not
    // be removed.
    virtual bool unregisterFolder(const QString& classId) = 0;
    // Asks the file manager to show |path| again (its overlay icon may have changed).
    virtual void notifyUpdateItem(const QString& path) = 0;
    // Marks |path| as a system item (or clears the mark). Desktops without such a mark ignore it.
    virtual void setSystemMark(const QString& path, bool system) = 0;
};

// Bookmarks in $XDG_CONFIG_HOME/gtk-3.0/bookmarks ("file://... <name>"), state in
// $XDG_CONFIG_HOME/tervio/shellfolders.ini (folder 0700, file 0600). |configDir| replaces
// $XDG_CONFIG_HOME (default ~/.config). Item refreshes and system marks have no Linux form.
class KDPLATFORM_EXPORT LinuxShellRegistrar : public IShellRegistrar {
public:
    explicit LinuxShellRegistrar(const QString& configDir = QString());
    bool registerFolder(const ShellFolderEntry& entry) override;
    bool unregisterFolder(const QString& classId) override;
    void notifyUpdateItem(const QString& path) override;
    void setSystemMark(const QString& path, bool system) override;

    QString bookmarksPath() const;
    QString statePath() const;

private:
    bool removeBookmarkLine(const QString& line);
    bool addBookmarkLine(const QString& line);

    QString m_configDir;
};

// Records every call; registered entries are kept by class id.
class KDPLATFORM_EXPORT RecordingShellRegistrar : public IShellRegistrar {
public:
    bool registerFolder(const ShellFolderEntry& entry) override;
    bool unregisterFolder(const QString& classId) override;
    void notifyUpdateItem(const QString& path) override;
    void setSystemMark(const QString& path, bool system) override;

    QList<ShellFolderEntry> entries() const;
    QStringList updatedItems() const;
    // "+path" for a set mark, "-path" for a cleared one, in call order.
    QStringList systemMarks() const;
    int registerCalls() const;
    int unregisterCalls() const;
    // Makes registerFolder and unregisterFolder fail.
    void setFailing(bool failing);

private:
    mutable QMutex m_mutex;
    QList<ShellFolderEntry> m_entries;
    QStringList m_updated;
    QStringList m_marks;
    int m_registerCalls = 0;
    int m_unregisterCalls = 0;
    bool m_failing = false;
};

// The registrar of the process (a LinuxShellRegistrar until another one is set). The object
// passed to setShellRegistrar stays owned by the caller and must outlive its use; null restores
// the default.
KDPLATFORM_EXPORT IShellRegistrar* shellRegistrar();
KDPLATFORM_EXPORT void setShellRegistrar(IShellRegistrar* registrar);

}  // namespace kdshell
