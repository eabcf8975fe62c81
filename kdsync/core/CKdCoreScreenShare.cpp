// CKdCore: the screen-sharing controller of a login, the tray's "云演示" entry and its hot key.

#include <memory>

#include "kdsync/core/CKdCore.h"
#include "kdsync/core/addresses/ServiceAddressTable.h"
#include "kdsync/screenshare/ScreenShareServices.h"
#include "kdsync/screenshare/VNCControler.h"
#include "kdsync/screenshare/X11HotKeyRegistrar.h"
#include "kdsync/ui/UiPrompter.h"
#include "platform/log/kdLog.h"

namespace {

const char* const kCategory = "kdsync";

// The questions of screen sharing put through the core's prompter (a prompter given to the core
// answers them too; without one, screen sharing uses its own message boxes).
class CorePrompter : public ScreenSharePrompter {
public:
    explicit CorePrompter(UiPrompter& prompter) : m_prompter(prompter) {}

    void confirmReplace(QObject* context, Answer answered) override {
        m_prompter.ask(QStringLiteral("提示"),
                       QStringLiteral("当前已有屏幕共享演示，点击OK将关闭当前共享，开始新的共享演示！"),
                       QStringLiteral("OK"), QStringLiteral("Cancel"), context,
                       [answered](int answer) { answered(answer == 0); });
    }
    void confirmWebShow(const QString& request, const QString& screen, QObject* context,
                        Answer answered) override {
        m_prompter.ask(QStringLiteral("提示"),
                       QStringLiteral("网页请求共享你的屏幕：%1\n\n请求信息：\n%2\n\n是否开始屏幕共享演示？")
                           .arg(screen, request),
                       QStringLiteral("是"), QStringLiteral("否"), context,
                       [answered](int answer) { answered(answer == 0); });
    }
    void warnStreamFailed() override {
        m_prompter.notice(QStringLiteral("提示"), QStringLiteral("无法成功连接云演示服务，请重试！"));
    }

private:
    UiPrompter& m_prompter;
};

}  // namespace

void CKdCore::createScreenShare() {
    closeScreenShare();
    ScreenShareServices services;
    services.userId = m_global.curUserID;
    services.database = db();
    // Read at each stream: it carries the stream credentials and is never logged.
    services.liveStreamPushBase = []() { return kdaddr::serviceAddresses().liveStreamPushBase(); };
    // The registrar delivers the presses of its own grab to the controller.
    services.hotKeys = x11HotKeyRegistrar();
    if (m_options.prompter) {
        services.prompter = std::make_shared<CorePrompter>(*m_options.prompter);
    }
    m_screenShare = m_options.makeScreenShare ? m_options.makeScreenShare(services)
                                              : std::make_unique<VNCControler>(services);
    if (m_screenShare) {
        // The balloon follows the user's yes to a show the web asked for.
        connect(m_screenShare.get(), &VNCControler::webShowStarted, this,
                [this]() { showBalloon(QString(), QStringLiteral("屏幕共享已发起，等待用户连接"), 5000); });
    }
    if (m_screenShare && !m_screenShare->registerHotKey()) {
        kdLog::logText(kCategory, kdLog::KD_INFO, QStringLiteral("屏幕共享热键未注册"));
    }
}

void CKdCore::closeScreenShare() {
    if (!m_screenShare) {
        return;
    }
    // A question of the controller may be open (its nested event loop is where the log-off or
    // the quit came from): the controller goes once control is back in the event loop, or when
    // the core goes. It ends its show and its threads as it goes; the hot key is given up now.
    m_screenShare->unregisterHotKey();
    m_screenShare.release()->deleteLater();
}

void CKdCore::onMediaShowOperateSlot() {
    if (!m_screenShare) {
        notAvailable("onMediaShowOperateSlot");
        return;
    }
    m_screenShare->startDemo(0, QString());
}

QString CKdCore::hotKeyText() const {
    return VNCControler::hotKeyText(db());
}
