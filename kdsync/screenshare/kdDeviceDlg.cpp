/*
 * Asks for a screen number and carries a show from there to its end. An accepted number starts the
 * capture worker; once its stream runs, the show is created through TervioAPI, and then the screen
 * is asked to listen to it. Each reply arrives in a slot that starts the next step or stops the
 * stream with a prompt. The request members hold their handlers until the reply and also keep a
 * second request of the same kind from starting. Success hides the dialog and leaves m_strip on
 * screen, whose close button ends the show.
 */
#include "kdDeviceDlg.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QRandomGenerator>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QToolButton>

#include <climits>
#include <cstdlib>

#include "MediaLog.h"
#include "ScreenShareResources.h"
#include "internal/ImageBlur.h"
#include "kdMediaShowThread.h"
#include "kdtvsdk/TervioAPI.h"
#include "platform/log/kdLog.h"

namespace {

const char* const kCategory = "kdMediaShow";
const char* const kInputPicture = ":/kdsync/Resources/deviceid_input.png";
const char* const kHidePicture = ":/kdsync/Resources/deviceDlgHideBt_N.png";
constexpr int kMaxScreenNumber = 32;

void log(const QString& text) {
    kdLog::logText(kCategory, kdLog::KD_INFO, text);
}

// 128 random bits in hex: a stream id that nobody can guess from the user and the time.
QString randomStreamId() {
    // Four words of eight hex digits give 32 characters. The zero padding keeps the length fixed:
    // 0x1f is written as 0000001f.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QString id;
    for (quint32 w : words)
        id += QStringLiteral("%1").arg(w, 8, 16, QLatin1Char('0'));
    return id;
}

}  // namespace

kdDeviceDlg::kdDeviceDlg(const ScreenShareServices& services) : QDialog(nullptr), m_services(services) {
    screenshare::initResources();
    // Defaults for services the caller left out, so later code can use displayModes without a null
    // check.
    if (!m_services.prompter)
        m_services.prompter = std::make_shared<MessageBoxPrompter>();
    if (!m_services.displayModes)
        m_services.displayModes = std::make_shared<FixedDisplayModes>();
    m_userIdText = QString::number(m_services.userId);
    m_demo.demoOwner = m_services.userId;

    setObjectName(QStringLiteral("kdDeviceDlg"));
    setWindowTitle(QStringLiteral("kdDeviceDlg"));
    setWindowModality(Qt::ApplicationModal);
    resize(500, 709);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    m_lineEditLabel = new QLabel(this);
    m_lineEditLabel->setObjectName(QStringLiteral("lineEdit_label"));
    m_lineEditLabel->setGeometry(160, 180, 121, 16);
    m_lineEditLabel->setText(QStringLiteral("输入框背景标签"));
    m_lineEdit = new QLineEdit(this);
    m_lineEdit->setObjectName(QStringLiteral("lineEdit"));
    m_lineEdit->setGeometry(40, 20, 391, 91);
    // Tab does not focus the field by itself under this policy; keyPressEvent() does that.
    m_lineEdit->setFocusPolicy(Qt::ClickFocus);
    m_lineEdit->setInputMethodHints(Qt::ImhDigitsOnly);
    m_labelPrompt = new QLabel(this);
    m_labelPrompt->setObjectName(QStringLiteral("label_prompt"));
    m_labelPrompt->setGeometry(100, 80, 71, 20);
    m_hideButton = new QToolButton(this);
    m_hideButton->setObjectName(QStringLiteral("hideMainWinBt"));
    m_hideButton->setGeometry(300, 250, 71, 41);

    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Popup);
    QPalette red = m_labelPrompt->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    m_labelPrompt->setPalette(red);
    setPrompt(QString());
    // Screen numbers are digits; the bound keeps the stream address and the request small.
    m_lineEdit->setMaxLength(kMaxScreenNumber);
    // The length limit cuts pasted text, while the validator refuses anything but digits.
    m_lineEdit->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(kMaxScreenNumber)), m_lineEdit));
    m_lineEdit->setPlaceholderText(QStringLiteral("请输入屏幕号"));
    m_lineEdit->setStyleSheet(
        QStringLiteral("QLineEdit{background:transparent;font-weight: bold;font-size: 36px;border-width:0;"
                       "border-style:outset;color:rgb(0,0,0)}"));
    m_hideButton->setStyleSheet(QStringLiteral(
        "QToolButton{border-image:url(:/kdsync/Resources/deviceDlgHideBt_N.png);border-style:flat;background-"
        "attachment:fixed;}QToolButton:hover:!pressed{border-image:url(:/kdsync/Resources/"
        "deviceDlgHideBt_A.png);"
        "background-attachment:fixed;}"));

    m_thread = new QThread(this);
    // The worker is used from this thread only through its setters and queued signals. The
    // destructor ends its thread through endThread().
    m_worker = kdMediaShowThread::startInThread(*m_thread, m_services.screens);
    connect(&m_strip, &kdDeviceContrStrip::closeDemoSignal, this, &kdDeviceDlg::onReqClosDemoSlot);
    connect(m_hideButton, &QToolButton::clicked, this, &QDialog::hide);
    // Queued, so start() runs in the worker's thread and emitting the signal returns at once.
    connect(this, &kdDeviceDlg::startMediaShowSignal, m_worker, &kdMediaShowThread::start,
            Qt::QueuedConnection);
    // Plain queued: the worker never waits for the GUI thread, so closing the dialog cannot deadlock.
    connect(m_worker, &kdMediaShowThread::mediaShowReturnSignal, this, &kdDeviceDlg::onMediaShowReturnSlot,
            Qt::QueuedConnection);
    connect(m_worker, &kdMediaShowThread::mediaTransferStartedSignal, this,
            &kdDeviceDlg::onMediaTransferStartedSlot, Qt::QueuedConnection);
    // textEdited is emitted for typing but not for clear() or setText(), so a prompt disappears
    // when the user edits and not when code changes the field.
    connect(m_lineEdit, &QLineEdit::textEdited, this, &kdDeviceDlg::onClearPromptInfoSlot,
            Qt::DirectConnection);
}

kdDeviceDlg::~kdDeviceDlg() {
    m_worker->setRunning(false);  // before the show is closed on the service
    // A show still open on the service is closed there; the request outlives the dialog.
    if (m_demoOpen && !m_demo.demoId.isEmpty()) {
        // Has no parent and is not held by a member; it deletes itself when the response arrives,
        // because the dialog will be gone by then.
        auto* close = new DemoCloseHandler(m_services.userId, m_demo.demoId, m_demo.demoCreated);
        connect(close, &DemoCloseHandler::closeResponseSingnal, close, &QObject::deleteLater);
        TervioAPI::getInstance().closeDemo(close);
    }
    // Comes after the worker was told to stop. It does nothing when the mode was never switched or
    // has been restored already.
    restoreDisplayMode();
    if (!kdMediaShowThread::endThread(*m_thread, m_worker))
        log(QStringLiteral("capture thread did not end in time"));
}

bool kdDeviceDlg::isStreaming() const {
    return m_worker->isRunning();
}

// An empty text also hides the label, so clearing and hiding the prompt are one operation.
void kdDeviceDlg::setPrompt(const QString& text) {
    m_labelPrompt->setText(text);
    m_labelPrompt->setVisible(!text.isEmpty());
}

// Places everything relative to the input picture, which is centred on the primary screen. It must
// run again after the screen size changes, which is why both display mode functions call it.
void kdDeviceDlg::layoutDialog() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QSize size = screen ? screen->size() : QSize(1280, 720);
    setGeometry(0, 0, size.width(), size.height());
    const QPixmap input(kInputPicture);
    m_lineEditLabel->setStyleSheet(QStringLiteral("background:transparent"));
    m_lineEditLabel->setPixmap(input);
    // On a 1280 x 720 screen a 500 x 100 picture lands at (390, 310), and the field at (410, 330).
    m_lineEditLabel->setGeometry((size.width() - input.width()) / 2, (size.height() - input.height()) / 2,
                                 input.width(), input.height());
    const QRect picture = m_lineEditLabel->geometry();
    m_lineEdit->setGeometry(picture.left() + 20, picture.top() + 20, 459, 60);
    // The prompt fills the bottom 14 pixels of the field's 60, since 46 + 14 = 60.
    m_labelPrompt->setGeometry(m_lineEdit->x(), m_lineEdit->y() + 46, 459, 14);
    const QPixmap hide(kHidePicture);
    // Centres the button on the picture's top right corner. QRect::right() is the last column
    // inside the rectangle, hence the + 1.
    m_hideButton->setGeometry(picture.right() + 1 - hide.width() / 2, picture.top() - hide.height() / 2,
                              hide.width(), hide.height());
}

// Returns a null pixmap when there is no screen or the grab yields nothing; showDialog() then
// paints a plain colour.
QPixmap kdDeviceDlg::blurredDesktop() const {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QPixmap();
    const QPixmap desktop = screen->grabWindow(0);
    if (desktop.isNull())
        return QPixmap();
    return QPixmap::fromImage(imageblur::gaussian(desktop.toImage(), 6));
}

void kdDeviceDlg::showDialog() {
    layoutDialog();
    // While a stream runs there is nothing to enter, so only the strip is brought back.
    if (isStreaming()) {
        m_strip.showStrip();
        hide();
        return;
    }
    m_strip.hide();
    show();
    // Each opening starts with an empty field and no message from an earlier attempt.
    m_lineEdit->clear();
    setPrompt(QString());
    const QPixmap background = blurredDesktop();
    QPalette palette = this->palette();
    if (!background.isNull())
        palette.setBrush(QPalette::Window, QBrush(background));
    else
        palette.setColor(QPalette::Window, QColor(0x30, 0x38, 0x44));
    setPalette(palette);
    // Without this Qt need not paint the palette's window brush that was just set.
    setAutoFillBackground(true);
    setFocus();
}

void kdDeviceDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Tab:
            if (!m_lineEdit->hasFocus())
                m_lineEdit->setFocus();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (!m_lineEdit->text().isEmpty()) {
                // Takes the focus off the field before the connection starts. Enter on an empty
                // field puts the cursor there instead.
                setFocus();
                onScreenNumberEntered(m_lineEdit->text());
            } else {
                m_lineEdit->setFocus();
            }
            return;
        case Qt::Key_Escape:
            // Only hides the window; a connection under way carries on, and its reply slots still
            // act.
            hide();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

void kdDeviceDlg::mousePressEvent(QMouseEvent* event) {
    QDialog::mousePressEvent(event);
    // A click beside the field removes its focus, since the dialog takes it.
    setFocus();
}

// Three conditions keep a second start out: a request in flight, an empty number and a running
// stream. The number is stored because the listen request is sent much later, after the stream and
// the show exist.
void kdDeviceDlg::onScreenNumberEntered(const QString& screenNumber) {
    if (requestInFlight()) {
        log(QStringLiteral("已有API协商正在进行"));
        return;
    }
    if (screenNumber.isEmpty())
        return;
    if (isStreaming()) {
        log(QStringLiteral("已经在演示中"));
        return;
    }
    m_screenNumber = screenNumber;
    // New for each attempt. It ends the push address and is also passed to the create request,
    // which ties the show to this stream.
    m_streamId = randomStreamId();
    // Asked for at every start, so a changed base is picked up. The id is appended without a
    // separator, so the base has to bring its own.
    const QString base = m_services.liveStreamPushBase ? m_services.liveStreamPushBase() : QString();
    // Set before prepareMediaShow() queues the start, so the worker finds the new address when it
    // begins.
    m_worker->setUrl(base + m_streamId);
    log(QStringLiteral("新生成云演示地址：%1")
            .arg(QString::fromStdString(medialog::maskCredentials((base + m_streamId).toStdString()))));
    prepareMediaShow();
}

void kdDeviceDlg::prepareMediaShow() {
    log(QStringLiteral("prepareMediaShow"));
    setPrompt(QStringLiteral("正在连接..."));
    if (m_createRequest)
        return;
    // The mode changes before the capture is started, so that the stream begins at the new size.
    switchDisplayMode();
    // Raised before the queued start, so that isStreaming() holds at once and a second Enter is
    // refused.
    m_worker->setRunning(true);
    emit startMediaShowSignal();
}

// Runs once the worker reports that the stream is being sent; only then is a show created for it.
// The signal is queued and may arrive after a stop, which the first check catches.
void kdDeviceDlg::onMediaTransferStartedSlot() {
    if (!isStreaming())
        return;  // stopped meanwhile
    log(QStringLiteral("call create demo api "));
    // Emptied first, so an id found in onDemoCreatedSlot() cannot stem from an earlier show.
    m_demo = DemoInfo();
    m_demo.demoOwner = m_services.userId;
    m_createRequest = std::make_shared<DemoSpeakHandler>(m_services.userId, m_streamId, m_demo);
    connect(m_createRequest.get(), &DemoSpeakHandler::speakResponseSingnal, this,
            &kdDeviceDlg::onDemoCreatedSlot, Qt::QueuedConnection);
    TervioAPI::getInstance().startDemo(m_createRequest.get());
}

void kdDeviceDlg::onDemoCreatedSlot(int result) {
    log(QStringLiteral("Demo create API Return, Result Code Is:%1").arg(result));
    m_createRequest.reset();
    // Both are needed for a usable show: without an id, neither the listen nor the close request
    // could name it.
    if (m_demo.demoId.isEmpty() || result != 0) {
        // Nothing on screen could end a stream that no show carries: stop it.
        onMediaShowReturnSlot(-1, QStringLiteral("服务器繁忙，请重试"));
        return;
    }
    // From here on a failure or the destructor has a show to close on the service.
    m_demoOpen = true;
    startListen(m_screenNumber, false);
}

// Asks the service to let the given screen show this demo. A call while an earlier request waits
// for its reply does nothing, so the reply slot has to clear m_listenRequest before it may ask
// again.
void kdDeviceDlg::startListen(const QString& screenNumber, bool takeOver) {
    if (m_listenRequest)
        return;
    log(QStringLiteral("Start Demo Listen, device id:%1").arg(screenNumber));
    m_listenRequest = std::make_shared<DemoListenHandler>(m_demo.demoId, m_demo.demoCreated, m_demo.demoOwner,
                                                          screenNumber, takeOver);
    connect(m_listenRequest.get(), &DemoListenHandler::requestReceived, this,
            &kdDeviceDlg::onDemoListenCommandReceivedSlot);
    TervioAPI::getInstance().startDemoListen(m_listenRequest.get());
}

void kdDeviceDlg::onDemoListenCommandReceivedSlot(int result) {
    if (!m_listenRequest)
        return;
    // A request that failed before its reply was read has no result code of the service.
    const int code = result == 0 ? m_listenRequest->getResultCode() : INT_MIN;
    log(QStringLiteral("Demo Listen API Return, Result Code Is:%1").arg(code));
    // Has to precede the switch, because startListen() returns at once while this pointer is set.
    m_listenRequest.reset();
    QString prompt;
    switch (code) {
        case 60:
            onMediaShowReturnSlot(0, QString());
            return;
        case 40008:
            // The screen shows another show and may be taken over: ask again with take-over, stream on.
            startListen(m_screenNumber, true);
            return;
        case 40003:
            prompt = QStringLiteral("屏幕号不存在");
            break;
        case 40007:
            prompt = QStringLiteral("屏幕号已连接当前演示");
            break;
        case 40009:
            prompt = QStringLiteral("屏幕号已失效");
            break;
        case 40010:
            prompt = QStringLiteral("屏幕已被占用");
            break;
        default:
            prompt = QStringLiteral("云演示系统错误");
            break;
    }
    // The stream is stopped and the message shown first, without waiting for the service; the
    // show's id stays in m_demo for the close request that follows.
    onMediaShowReturnSlot(-1, prompt);
    closeOnService();
}

// Final step of a start attempt, reached from the worker's signal and directly from the reply
// slots. Any code but 0 stops the stream, restores the display mode and shows the prompt. With 0
// the prompt is ignored, and the strip replaces the dialog.
void kdDeviceDlg::onMediaShowReturnSlot(int code, const QString& prompt) {
    if (code != 0) {
        m_strip.hide();
        m_worker->setRunning(false);
        restoreDisplayMode();
        setPrompt(prompt);
        log(QStringLiteral("prompInfo:%1").arg(prompt));
        return;
    }
    setPrompt(QString());
    m_strip.showStrip();
    hide();
}

// Closes a show whose screen could not be connected. It skips the request when no show is open or
// a close is already waiting for its reply.
void kdDeviceDlg::closeOnService() {
    if (m_closeRequest || !m_demoOpen)
        return;
    sendClose(true);
}

// The strip's close button only sends the request; the stream itself goes on until
// onDemoClosedSlot() gets the reply. Further clicks in between are ignored.
void kdDeviceDlg::onReqClosDemoSlot() {
    if (m_closeRequest)
        return;
    log(QStringLiteral("start close demo"));
    sendClose(false);
}

void kdDeviceDlg::sendClose(bool cleanup) {
    // Stored for the reply slot, which receives only a result code and could not tell the two
    // kinds of close apart.
    m_closeIsCleanup = cleanup;
    m_closeRequest = std::make_shared<DemoCloseHandler>(m_services.userId, m_demo.demoId, m_demo.demoCreated);
    connect(m_closeRequest.get(), &DemoCloseHandler::closeResponseSingnal, this,
            &kdDeviceDlg::onDemoClosedSlot, Qt::QueuedConnection);
    TervioAPI::getInstance().closeDemo(m_closeRequest.get());
}

// The result is only logged; what happens next depends on the kind of close.
void kdDeviceDlg::onDemoClosedSlot(int result) {
    log(QStringLiteral("Demo close API Return, Result Code Is:%1").arg(result));
    m_demoOpen = false;
    // Copied before the member is reset for the next close.
    const bool cleanup = m_closeIsCleanup;
    m_closeIsCleanup = false;
    m_closeRequest.reset();
    // After a cleanup the stream has been stopped already, and the dialog must stay visible with
    // the prompt that explains the failure.
    if (cleanup)
        return;
    m_worker->setRunning(false);
    restoreDisplayMode();
    hide();
    m_strip.hide();
}

void kdDeviceDlg::onClearPromptInfoSlot(const QString&) {
    setPrompt(QString());
}

// Brings the screen to a size near 1280 x 720 for the show. The two preferred modes are tried in
// turn, and the list is searched only when both are unsupported. Any other failure leaves the mode
// alone and the show continues at the current size.
void kdDeviceDlg::switchDisplayMode() {
    DisplayModeSwitcher& modes = *m_services.displayModes;
    // The size is saved for restoreDisplayMode(), which uses it only if m_modeSwitched is set
    // below.
    const QSize current = modes.currentSize();
    m_savedWidth = current.width();
    m_savedHeight = current.height();
    if (current == QSize(1280, 720) || current == QSize(1366, 768))
        return;
    DisplayModeSwitcher::Result r = modes.setMode(1280, 720, 32);
    if (r == DisplayModeSwitcher::Result::Unsupported)
        r = modes.setMode(1366, 768, 32);
    if (r == DisplayModeSwitcher::Result::Unsupported) {
        int bestW = 1280;
        int bestH = 720;
        int heightDistance = 9999;
        int widthDistance = 9999;
        for (const DisplayMode& m : modes.modes()) {
            if (m.bitsPerPixel != 32)
                continue;
            const int dh = std::abs(m.height - 720);
            const int dw = std::abs(m.width - 1280);
            // Height counts first and width breaks ties. Of 1920x1080, 1024x768 and 1360x768, the
            // last two are both 48 lines away, and 1360 wins with a width distance of 80 against
            // 256. Equal candidates keep the earlier one.
            if (dh < heightDistance || (dh == heightDistance && dw < widthDistance)) {
                heightDistance = dh;
                widthDistance = dw;
                bestW = m.width;
                bestH = m.height;
            }
        }
        // If the list holds no 32-bit mode, this asks for 1280 x 720 once more.
        r = modes.setMode(bestW, bestH, 32);
    }
    if (r == DisplayModeSwitcher::Result::Ok)
        m_modeSwitched = true;
    layoutDialog();
}

// Called on failure, on close and from the destructor. The flag is cleared first, so only the
// first call after a switch sets the saved size again.
void kdDeviceDlg::restoreDisplayMode() {
    if (!m_modeSwitched)
        return;
    m_modeSwitched = false;
    m_services.displayModes->setMode(m_savedWidth, m_savedHeight, 32);
    layoutDialog();
}
