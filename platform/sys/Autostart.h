#pragma once

// Starting the client with the desktop session: an XDG autostart entry
// (<config folder>/autostart/tervio.desktop) whose Exec line starts the host program.

#include <QString>

#include "platform/platform_global.h"

namespace kdsys {

class KDPLATFORM_EXPORT Autostart {
public:
    // |configRoot|: the folder that holds "autostart/"; empty uses the user's config folder
    // ($XDG_CONFIG_HOME when it is absolute, else ~/.config). Tests give a folder of their own.
    explicit Autostart(const QString& configRoot = QString());

    // <configRoot>/autostart/tervio.desktop
    QString entryPath() const;

    // Writes the entry (replacing an older one in one step) so that the session starts
    // |programPath|, an absolute path. False when the path is not absolute, holds a control
    // character, or the entry cannot be written.
    bool enable(const QString& programPath);
    // Removes the entry. True when no entry is left (also when there was none).
    bool disable();
    // An entry exists.
    bool isEnabled() const;

    // |argument| as one argument of a desktop entry's Exec key: double-quoted, with '"', '`', '$'
    // and '\' escaped by a backslash, then written as a string value ('\' doubled) with '%'
    // doubled.
    static QString execArgument(const QString& argument);

private:
    QString m_root;
};

}  // namespace kdsys
