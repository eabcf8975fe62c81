#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>

#include "kdsync/kdsync_global.h"

// The login wizard's full-page pictures, drawn in code: "background.png" (the login and set-up
// pages), "tut1.png" to "tut3.png" (the tutorial) and "welcome.png". GUI thread only.
class KDSYNC_EXPORT WizardArtwork {
public:
    // The picture at |size|; a null pixmap for an unknown name.
    static QPixmap picture(const QString& name, const QSize& size);
};
