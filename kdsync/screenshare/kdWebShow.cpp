/*
 * Drives a web-requested show as a chain of queued answers on the owner's thread: start() sends an
 * invitation, its success starts the poll timer, and the polled state starts or ends the stream on
 * the capture worker. m_active says that the show is wanted, while the worker's running flag says
 * that a stream is wanted. Answers can arrive after stop(), so the slots check these before
 * starting anything. The static helpers reduce the web request's query to acceptable fields and
 * turn it into text for the user.
 */
#include "kdWebShow.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QUrl>

#include "MediaLog.h"
#include "kdMediaShowThread.h"
#include "kdtvsdk/CmdDemo.h"
#include "kdtvsdk/TervioAPI.h"
#include "platform/log/kdLog.h"

namespace {

const char* const kWebCategory = "kdWebShow";
const char* const kMediaCategory = "kdMediaShow";
constexpr int kMaxFields = 16;
constexpr int kMaxValue = 1024;

}  // namespace

kdWebShow::kdWebShow(const ScreenShareServices& services, QObject* parent)
    : QObject(parent), m_services(services), m_pollTimer(this) {
    if (!m_services.prompter)
        m_services.prompter = std::make_shared<MessageBoxPrompter>();
    // The worker must exist before the connections below. Its start() is reached through a queued
    // signal so that it runs on m_thread and not on the caller's.
    m_worker = kdMediaShowThread::startInThread(m_thread, m_services.screens);
    connect(this, &kdWebShow::startMediaShowSignal, m_worker, &kdMediaShowThread::start,
            Qt::QueuedConnection);
    // Plain queued: the worker never waits for this thread, so stopping can never deadlock.
    connect(m_worker, &kdMediaShowThread::mediaShowReturnSignal, this, &kdWebShow::onMediaShowReturnSlot,
            Qt::QueuedConnection);
    connect(m_worker, &kdMediaShowThread::mediaTransferStartedSignal, this,
            &kdWebShow::onMediaTransferStartedSlot, Qt::QueuedConnection);
    connect(&m_strip, &kdDeviceContrStrip::closeDemoSignal, this, &kdWebShow::onCloseDemoSlot);
    m_pollTimer.setInterval(m_services.webPollIntervalMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &kdWebShow::onTimerGetDemoDetialSlot, Qt::QueuedConnection);
}

// The thread has to end before the members are destroyed, because Qt aborts the program when a
// running QThread is destroyed.
kdWebShow::~kdWebShow() {
    if (!kdMediaShowThread::endThread(m_thread, m_worker))
        kdLog::logText(kMediaCategory, kdLog::KD_WARN, QStringLiteral("capture thread did not end in time"));
}

void kdWebShow::setUrlPara(const QString& parameter) {
    m_urlPara = parameter;
}

bool kdWebShow::isActive() const {
    return m_active || m_worker->isRunning();
}

// Calling this again during a show sends no second invitation; it only brings the strip back if a
// stream is running.
void kdWebShow::start() {
    if (!m_active) {
        m_active = true;
        invite();
    } else if (m_worker->isRunning()) {
        m_strip.showStrip();
    }
}

void kdWebShow::invite() {
    // The members own the handlers, and the API gets just a raw pointer, so a pending handler must
    // not be replaced. Each answer slot releases its own.
    if (m_inviteRequest || m_pollRequest) {
        kdLog::logText(kWebCategory, kdLog::KD_INFO, QStringLiteral("已有API协商正在进行"));
        return;
    }
    kdLog::logText(kWebCategory, kdLog::KD_INFO, QStringLiteral("call invite demo api "));
    // User id followed by the time in milliseconds: user 42 at 1700000000000 gives
    // "421700000000000". The same id names the show in the polls and ends the push address.
    m_streamId = QString::number(m_services.userId) + QString::number(QDateTime::currentMSecsSinceEpoch());
    kdLog::logText(kWebCategory, kdLog::KD_INFO, m_streamId);
    m_inviteRequest = std::make_shared<CInviteDemoAsyncHandler>(m_streamId, m_urlPara);
    connect(m_inviteRequest.get(), &CInviteDemoAsyncHandler::inviteDemoComeBackSingnal, this,
            &kdWebShow::onInviteDemoComBackSlot, Qt::QueuedConnection);
    TervioAPI::getInstance().inviteDemo(m_inviteRequest.get());
}

void kdWebShow::onInviteDemoComBackSlot(int result) {
    kdLog::logText(kMediaCategory, kdLog::KD_INFO,
                   QStringLiteral("invite demo API Return, Result Code Is:%1").arg(result));
    // A stop() during the invitation has cleared m_active, and then even a successful answer must
    // not start the polling.
    if (result == 0 && m_active) {
        m_pollTimer.setInterval(m_services.webPollIntervalMs);
        m_pollTimer.start();
    } else {
        // Nothing runs after a refused invitation: the show is not active any more.
        m_active = false;
    }
    m_inviteRequest.reset();
}

void kdWebShow::onTimerGetDemoDetialSlot() {
    // When an answer takes longer than the interval, ticks are skipped, so at most one poll is
    // open.
    if (m_pollRequest)
        return;
    kdLog::logText(kWebCategory, kdLog::KD_INFO, QStringLiteral("req getDemoDetial api "));
    m_pollRequest = std::make_shared<CGetDemoDetailAsyncHandler>(m_streamId);
    connect(m_pollRequest.get(), &CGetDemoDetailAsyncHandler::getDemoDetailComeBackSingnal, this,
            &kdWebShow::onGetDemoDetailComBackSlot, Qt::QueuedConnection);
    TervioAPI::getInstance().getDemoDetail(m_pollRequest.get());
}

void kdWebShow::onGetDemoDetailComBackSlot(int result) {
    kdLog::logText(kMediaCategory, kdLog::KD_INFO,
                   QStringLiteral("getDemoDetial API Return, Result Code Is:%1").arg(result));
    // A failed poll does not end the show; the next tick asks again.
    if (result == 0 && m_pollRequest) {
        const qint64 state = m_pollRequest->getDemoStatu();
        if (state == 1 && m_active) {
            // Polling goes on during the stream in order to notice state 2, so state 1 is seen
            // again and again and must not start a second stream.
            if (!m_worker->isRunning()) {
                const QString base =
                    m_services.liveStreamPushBase ? m_services.liveStreamPushBase() : QString();
                m_worker->setUrl(base + m_streamId);
                kdLog::logText(
                    kMediaCategory, kdLog::KD_INFO,
                    QString::fromStdString(medialog::maskCredentials((base + m_streamId).toStdString())));
                // Address and flag are set before the signal: start() copies the address once, and
                // a flag still cleared would cut the opening short.
                m_worker->setRunning(true);
                emit startMediaShowSignal();
            }
        } else if (state == 2) {
            stop();
        }
    }
    // Released last, because the state is read from the handler above; until then the timer slot
    // sends nothing.
    m_pollRequest.reset();
}

void kdWebShow::onMediaTransferStartedSlot() {
    kdLog::logText(kMediaCategory, kdLog::KD_INFO, QStringLiteral("onMediaTransferStartedSlot "));
    // The signal is queued, so the show may have been stopped meanwhile; the strip must then stay
    // hidden.
    if (m_worker->isRunning())
        m_strip.showStrip();
}

void kdWebShow::onMediaShowReturnSlot(int code, const QString&) {
    if (code != kdMediaShowThread::kOpenFailed && code != kdMediaShowThread::kGrabFailed)
        return;
    // Stopping comes before the warning, so no poll can restart the stream while the user is being
    // told.
    stop();
    m_services.prompter->warnStreamFailed();
}

void kdWebShow::onCloseDemoSlot() {
    stop();
}

// Does not wait for the worker, which closes the stream on its own thread. Repeated calls are
// harmless, so the close button, a failure and state 2 can all end here.
void kdWebShow::stop() {
    m_active = false;
    m_worker->setRunning(false);
    m_pollTimer.stop();
    m_strip.hide();
}

// Keeps the first field of each name and drops the bad ones without failing:
// "a=1+2&accessToken=x&a=3&b" gives "a=1%202&b=". Names are not decoded, so a percent-encoded one
// fails the pattern.
QString kdWebShow::cleanUrlPara(const QString& parameter) {
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z][A-Za-z0-9_]{0,63}$"));
    QStringList out;
    QSet<QString> seen;
    for (const QString& field : parameter.split('&', Qt::SkipEmptyParts)) {
        const int eq = field.indexOf('=');
        const QString name = eq < 0 ? field : field.left(eq);
        // The plus is replaced before decoding, so an encoded "%2B" remains a real plus. A field
        // without "=" gets an empty value.
        const QString value =
            QUrl::fromPercentEncoding(field.mid(eq < 0 ? field.size() : eq + 1).replace('+', ' ').toUtf8());
        if (!plainName.match(name).hasMatch() ||
            name.compare(QLatin1String("accessToken"), Qt::CaseInsensitive) == 0 ||
            name.compare(QLatin1String("streamId"), Qt::CaseInsensitive) == 0 || seen.contains(name) ||
            value.size() > kMaxValue)
            continue;
        bool control = false;
        for (const QChar c : value)
            control = control || c.category() == QChar::Other_Control;
        // A decoded line break could otherwise fake an extra line in the text of
        // describeUrlPara().
        if (control)
            continue;
        seen.insert(name);
        // Encoding again keeps a decoded "&" or "=" inside its value, where it cannot form another
        // field.
        out.append(name + '=' + QString::fromLatin1(QUrl::toPercentEncoding(value)));
        // Only accepted fields count towards the limit.
        if (out.size() == kMaxFields)
            break;
    }
    return out.join('&');
}

// Expects the output of cleanUrlPara(), where each field has a "=". Long values are shortened for
// display only: 81 characters show as 80 and an ellipsis.
QString kdWebShow::describeUrlPara(const QString& cleaned) {
    QStringList lines;
    for (const QString& field : cleaned.split('&', Qt::SkipEmptyParts)) {
        const int eq = field.indexOf('=');
        QString value = QUrl::fromPercentEncoding(field.mid(eq + 1).toUtf8());
        if (value.size() > 80)
            value = value.left(80) + QStringLiteral("…");
        lines.append(field.left(eq) + QStringLiteral(": ") + value);
    }
    return lines.isEmpty() ? QStringLiteral("（无请求信息）") : lines.join('\n');
}

QString kdWebShow::primaryScreenText() {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Qt gives the size in device-independent pixels: 3840×2160 at a scale of 2 reads 1920×1080.
    const QSize size = screen ? screen->size() : QSize();
    return QStringLiteral("主屏幕 (%1×%2)").arg(size.width()).arg(size.height());
}
