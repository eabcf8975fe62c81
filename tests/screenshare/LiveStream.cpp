#include "LiveStream.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

namespace sstest {

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QTest::qWait(20);
    }
    return true;
}

Probe probeH264(const QString& file) {
    Probe p;
    QProcess ffprobe;
    ffprobe.start(QStringLiteral("ffprobe"),
                  {"-v", "error", "-f", "h264", "-show_entries",
                   "stream=codec_name,width,height:frame=key_frame", "-of", "compact=p=0:nk=0", file});
    if (!ffprobe.waitForFinished(300000) || ffprobe.exitCode() != 0) {
        ADD_FAILURE() << "ffprobe failed: " << ffprobe.readAllStandardError().toStdString();
        return p;
    }
    for (const QByteArray& line : ffprobe.readAllStandardOutput().split('\n')) {
        for (const QByteArray& field : line.split('|')) {
            const int eq = field.indexOf('=');
            const QByteArray key = field.left(eq);
            const QByteArray value = field.mid(eq + 1).trimmed();
            if (key == "key_frame")
                p.keyFrames.append(value == "1");
            else if (key == "codec_name")
                p.codec = QString::fromUtf8(value);
            else if (key == "width")
                p.width = value.toInt();
            else if (key == "height")
                p.height = value.toInt();
        }
    }
    p.ok = true;
    return p;
}

}  // namespace sstest
