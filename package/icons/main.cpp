// tervio-icons <folder> <size>...: draws the client's icon into <folder>/<size>x<size>/apps/tervio.png
// for every size, as the icon theme lays them out.

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>

#include <cstdio>

#include "kdsync/core/tray/TrayArtwork.h"

// Handles the sizes in the order given and ends with exit code 1 at the first bad size or failed
// write, so icons already written for earlier sizes stay on disk.
int main(int argc, char** argv) {
    // A QPixmap can only be made while a QGuiApplication exists.
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: tervio-icons <folder> <size>...\n");
        return 1;
    }
    for (const QString& text : args.mid(1)) {
        bool ok = false;
        const int size = text.toInt(&ok);
        if (!ok || size <= 0 || size > 1024) {
            std::fprintf(stderr, "tervio-icons: bad size %s\n", qPrintable(text));
            return 1;
        }
        // One arg() call fills both %2 places: size 48 gives <folder>/48x48/apps.
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(args[0]).arg(size);
        const QPixmap picture = TrayArtwork::pixmap(QStringLiteral("logo.png"), size);
        // The folder must be made before save(), which creates none; mkpath() also succeeds when
        // it already exists.
        if (picture.isNull() || !QDir().mkpath(folder) ||
            !picture.save(folder + QStringLiteral("/tervio.png"), "PNG")) {
            std::fprintf(stderr, "tervio-icons: cannot write %s/tervio.png\n", qPrintable(folder));
            return 1;
        }
    }
    return 0;
}
