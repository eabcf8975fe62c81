#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include "kdsync/kdsync_global.h"

// The client's icons, drawn in code and keyed by their file names ("tray_syncing.png",
// "folder.png", ...). The resource form ":/kdsync/Resources/<name>" names the same picture.
// GUI thread only.
class KDSYNC_EXPORT TrayArtwork {
public:
    // Every name that has a picture.
    static QStringList names();
    static bool has(const QString& name);
    // The picture at |size| x |size| pixels (64 when |size| is 0); a null pixmap for an unknown
    // name.
    static QPixmap pixmap(const QString& name, int size = 0);
    // An icon with the usual sizes; a null icon for an unknown name.
    static QIcon icon(const QString& name);
    // "tray_syncing.png" for both "tray_syncing.png" and ":/kdsync/Resources/tray_syncing.png".
    static QString fileName(const QString& nameOrResource);
};
