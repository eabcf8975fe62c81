// Screen sharing: what capture + encode cost per frame at 1280x720 and 1920x1080, against
// `ffmpeg -f x11grab` with the same encoder settings on the same Xvfb screen as the anchor.
// Both stream for the same time at 10 frames a second to devcloud's live-stream sink; the frames
// are counted in the received files (ffprobe), the CPU time is the process's (ours: this process,
// which does nothing else meanwhile; the anchor: the ffmpeg child). Prints ms of CPU per frame and
// the share of one core, and the ratio to the anchor (goal: at most 1.0).

#include <sys/resource.h>
#include <sys/time.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSize>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <cstdio>
#include <memory>

#include "kdsync/screenshare/X11ScreenSource.h"
#include "kdsync/screenshare/kdMediaShowThread.h"

// Xlib's macros come after Qt's headers.
#include <X11/Xlib.h>

namespace {

// Length of our measured window in seconds; the anchor gets one second more through its -t option.
constexpr int kSeconds = 8;
// Given to devcloud at its start and put into the stream URL of both senders, so the two uses have
// to stay equal.
const char* const kPassword = "Bench123";

// User plus system time in seconds. RUSAGE_SELF covers all threads of this process;
// RUSAGE_CHILDREN covers only children that have ended and been waited for.
double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Waits about |ms| while the main thread's events keep being handled. The short sleep matters: a
// spinning loop would be charged to this process and so to our side of the comparison.
void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// A process that prints one line when it is ready; the line, or empty on a failure.
QString startAndReadLine(QProcess& p, const QString& program, const QStringList& args) {
    p.start(program, args);
    if (!p.waitForStarted(30000))
        return QString();
    QByteArray out;
    // The line may arrive in several pieces. The 30 s limit applies to each wait for more output,
    // not to the whole loop.
    while (!out.contains('\n')) {
        if (!p.waitForReadyRead(30000))
            return QString();
        out += p.readAllStandardOutput();
    }
    return QString::fromUtf8(out).trimmed();
}

void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    // Asks politely first and kills only after 10 s; the second wait then collects the process.
    if (!p.waitForFinished(10000))
        p.kill();
    p.waitForFinished(10000);
}

// A busy desktop: coloured blocks and lines everywhere, drawn once.
void paintDesktop(const QString& display, int w, int h) {
    Display* d = XOpenDisplay(display.toLatin1().constData());
    if (!d)
        return;
    const Window root = DefaultRootWindow(d);
    GC gc = XCreateGC(d, root, 0, nullptr);
    // A fixed seed, so every run at a given size draws the same picture and the encoders get
    // comparable content.
    unsigned seed = 12345;
    for (int i = 0; i < 4000; ++i) {
        seed = seed * 1103515245 + 12345;
        XSetForeground(d, gc, seed & 0xffffff);
        // Blocks are 8 to 127 pixels wide and 6 to 45 high. They start inside the screen; what
        // reaches over the edge is clipped by the X server.
        XFillRectangle(d, root, gc, (seed >> 8) % w, (seed >> 3) % h, 8 + (seed >> 20) % 120,
                       6 + (seed >> 14) % 40);
    }
    XFreeGC(d, gc);
    // Waits until the server has handled all drawing requests, so the picture is complete before a
    // capture starts.
    XSync(d, False);
    XCloseDisplay(d);
}

// One side's figures, both times in seconds. Zero frames means that nothing could be counted, and
// the users of this type test for it before dividing.
struct Result {
    double cpu = 0;
    double wall = 0;
    int frames = 0;
};

// Has ffprobe decode the raw H.264 file and print just the number of frames. A missing file or a
// failed probe leaves text that is no number, which toInt turns into 0.
int framesIn(const QString& file) {
    QProcess probe;
    probe.start("ffprobe", {"-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file});
    probe.waitForFinished(120000);
    return probe.readAllStandardOutput().trimmed().toInt();
}

// Asks devcloud's control address for its sessions and picks the one with |streamId|, the last if
// several match. Without a match the object is empty, its file name too, and the frame count
// becomes 0.
QJsonObject sessionOf(const QString& controlBase, const QString& streamId) {
    QProcess curl;
    curl.start("curl", {"-s", controlBase + "/_control/live"});
    curl.waitForFinished(30000);
    QJsonObject found;
    for (const QJsonValue& v :
         QJsonDocument::fromJson(curl.readAllStandardOutput()).object().value("sessions").toArray()) {
        if (v.toObject().value("streamId").toString() == streamId)
            found = v.toObject();
    }
    return found;
}

// Streams through the worker in this process. The clocks start only once the worker has signalled
// its start and stop before it is ended, so neither setup nor teardown counts as CPU time.
Result runOurs(const QString& display, const QString& base, const QString& controlBase, const QString& id) {
    Result r;
    QThread thread;
    kdMediaShowThread* worker =
        kdMediaShowThread::startInThread(thread, x11ScreenSourceFactory(display.toStdString()));
    // Atomic because the direct connection runs the lambda in the thread that emits the signal,
    // while the main thread polls the flag.
    std::atomic<bool> started{false};
    QObject::connect(
        worker, &kdMediaShowThread::mediaTransferStartedSignal, worker, [&] { started = true; },
        Qt::DirectConnection);
    // URL and running flag are set before start is posted, so they are in place when it runs in
    // the thread the worker lives in.
    worker->setUrl(base + id);
    worker->setRunning(true);
    QMetaObject::invokeMethod(worker, "start", Qt::QueuedConnection);
    while (!started)
        pump(10);
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    QElapsedTimer wall;
    wall.start();
    pump(kSeconds * 1000);
    r.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    r.wall = wall.elapsed() / 1000.0;
    // The worker's thread has to be ended before |thread| goes out of scope: destroying a QThread
    // that still runs aborts the program.
    kdMediaShowThread::endThread(thread, worker);
    // Leaves devcloud a moment to take in the end of the stream before the file is counted.
    pump(300);
    r.frames = framesIn(sessionOf(controlBase, id).value("file").toString());
    return r;
}

Result runAnchor(const QString& display, int w, int h, const QString& base, const QString& controlBase,
                 const QString& id) {
    Result r;
    QProcess ffmpeg;
    // The difference holds ffmpeg alone: Xvfb and devcloud are still running and so not yet
    // included, and the curl and ffprobe children are started outside this interval.
    const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    QElapsedTimer wall;
    wall.start();
    // The bit rate follows from the size: 1280x720 gives 3,686,400 bit/s and 1920x1080 gives
    // 8,294,400, while -maxrate stays the same for both. With -t at 9 s and 10 frames a second,
    // about 90 frames are expected.
    ffmpeg.start("ffmpeg", {"-v",
                            "error",
                            "-f",
                            "x11grab",
                            "-framerate",
                            "10",
                            "-video_size",
                            QString("%1x%2").arg(w).arg(h),
                            "-draw_mouse",
                            "1",
                            "-i",
                            display,
                            "-t",
                            QString::number(kSeconds + 1),
                            "-c:v",
                            "libx264",
                            "-preset",
                            "ultrafast",
                            "-tune",
                            "zerolatency",
                            "-g",
                            "10",
                            "-b:v",
                            QString::number(qint64(w) * h * 4),
                            "-maxrate",
                            "750k",
                            "-bufsize",
                            "3000k",
                            "-pix_fmt",
                            "yuv420p",
                            "-f",
                            "rtsp",
                            "-rtsp_transport",
                            "tcp",
                            base + id});
    // Also collects the child, without which its CPU time would not show up under RUSAGE_CHILDREN.
    ffmpeg.waitForFinished(120000);
    // Unlike our side, this includes ffmpeg's start and connection setup. It affects the share of
    // one core, not the CPU time per frame.
    r.wall = wall.elapsed() / 1000.0;
    r.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    pump(300);
    r.frames = framesIn(sessionOf(controlBase, id).value("file").toString());
    return r;
}

// For example, 0.8 s of CPU for 80 frames in 8 s of wall time prints as 10.00 ms per frame and
// 10.0% of one core.
void print(const char* who, const Result& r) {
    const double perFrame = r.frames ? r.cpu * 1000 / r.frames : 0;
    std::printf("  %-22s %4d frames  %7.2f ms CPU/frame  %5.1f%% of one core\n", who, r.frames, perFrame,
                r.wall > 0 ? 100.0 * r.cpu / r.wall : 0);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Declared before devcloud, so the folder is removed only after the process object writing
    // into it is gone.
    QTemporaryDir liveDir;
    QProcess devcloud;
    const QString binDir = QCoreApplication::applicationDirPath();
    const QString ready =
        startAndReadLine(devcloud, binDir + "/devcloud",
                         {"--https-port", "-1", "--live-password", kPassword, "--live-dir", liveDir.path()});
    const int httpAt = ready.indexOf("http=");
    const int liveAt = ready.indexOf("live=");
    if (httpAt < 0 || liveAt < 0) {
        std::printf("devcloud did not start (%s)\n", qPrintable(binDir + "/devcloud"));
        return 1;
    }
    // The port is the text between "http=" and the next space. The live port below takes the rest
    // of the line, so "live=" has to be its last entry.
    const QString controlBase = "http://127.0.0.1:" + ready.mid(httpAt + 5).section(' ', 0, 0);
    const QString base = QString("rtsp://tervio:%1@127.0.0.1:%2/live/").arg(kPassword, ready.mid(liveAt + 5));

    std::printf("screen sharing: capture + encode at 10 fps for %d s (x264 ultrafast, zerolatency, GOP 10)\n",
                kSeconds);
    for (const QSize size : {QSize(1280, 720), QSize(1920, 1080)}) {
        QProcess xvfb;
        // With -displayfd 1 Xvfb picks a free display number itself and prints it once it is
        // ready: "99" becomes display ":99". -noreset keeps the painted root window when the
        // painting client, at that point the last one, disconnects.
        const QString number = startAndReadLine(
            xvfb, "Xvfb",
            {"-displayfd", "1", "-screen", "0", QString("%1x%2x24").arg(size.width()).arg(size.height()),
             "-nolisten", "tcp", "-noreset"});
        if (number.isEmpty()) {
            std::printf("Xvfb did not start\n");
            return 1;
        }
        const QString display = ":" + number;
        paintDesktop(display, size.width(), size.height());
        const QString tag = QString("%1x%2").arg(size.width()).arg(size.height());
        // The two sides run one after the other, so they do not compete for the processor, and
        // under different stream names, by which their sessions are found again.
        const Result ours = runOurs(display, base, controlBase, "ours" + tag);
        const Result anchor =
            runAnchor(display, size.width(), size.height(), base, controlBase, "anchor" + tag);
        std::printf("%s:\n", qPrintable(tag));
        print("kdMediaShowThread", ours);
        print("ffmpeg -f x11grab", anchor);
        // For example, 0.8 s for 80 frames against 1.125 s for 90 is 10 ms over 12.5 ms, so 0.80.
        // A printed 0.00 means that one side had nothing to compare.
        const double ratio = (ours.frames && anchor.frames && anchor.cpu > 0)
                                 ? (ours.cpu / ours.frames) / (anchor.cpu / anchor.frames)
                                 : 0;
        std::printf("  ratio (CPU per frame, ours / anchor): %.2f%s\n", ratio,
                    ratio > 1.0 ? "  (above the goal)" : "");
        stop(xvfb);
    }
    stop(devcloud);
    // The exit code tells only whether the servers came up; a ratio above the goal is printed but
    // does not fail the run.
    return 0;
}
