#include "VNCControler.h"

#include <QRegularExpression>
#include <QVariant>

#include "kdDeviceDlg.h"
#include "kdWebShow.h"
#include "kddb/IDBAccessor.h"
#include "platform/log/kdLog.h"

namespace {

const char* const kCategory = "kdMediaShow";

std::shared_ptr<ScreenSharePrompter> prompterOf(const ScreenShareServices& services) {
    return services.prompter ? services.prompter : std::make_shared<MessageBoxPrompter>();
}

}  // namespace

VNCControler::VNCControler(const ScreenShareServices& services, QObject* parent)
    : VNCControler(services, nullptr, nullptr, parent) {}

VNCControler::VNCControler(const ScreenShareServices& services, std::unique_ptr<DemoDialogControl> dialog,
                           std::unique_ptr<WebShowControl> webShow, QObject* parent)
    : QObject(parent), m_services(services), m_dialog(std::move(dialog)), m_webShow(std::move(webShow)) {
    m_services.prompter = prompterOf(m_services);
    if (!m_dialog)
        m_dialog = std::make_unique<kdDeviceDlg>(m_services);
    if (!m_webShow)
        m_webShow = std::make_unique<kdWebShow>(m_services);
    if (m_services.hotKeys) {
        connect(m_services.hotKeys.get(), &HotKeyRegistrar::hotKeyPressed, this, [this](int id) {
            if (id == kHotKeyId)
                onHotKeyPressed();
        });
    }
}

VNCControler::~VNCControler() {
    unregisterHotKey();
}

QString VNCControler::hotKeyText(IDBAccessor* database) {
    if (!database)
        return QString();
    QVariant value;
    const int r = database->getValue(QStringLiteral("VNCHotKey"), value);
    if (r == KD_RECORD_NOT_FOUND) {
        database->setValue(QStringLiteral("VNCHotKey"), QStringLiteral("Ctrl+F6"));
        return QStringLiteral("Ctrl+F6");
    }
    QString text = value.toString();
    text.remove(QRegularExpression(QStringLiteral("[\\s]+")));
    return text == QStringLiteral("无") ? QString() : text;
}

void VNCControler::parseHotKey(const QString& text, unsigned& modifiers, unsigned& virtualKey) {
    modifiers = 0;
    if (text.contains(QStringLiteral("Ctrl")))
        modifiers |= 2;
    if (text.contains(QStringLiteral("Alt")))
        modifiers |= 1;
    if (text.contains(QStringLiteral("Shift")))
        modifiers |= 4;
    if (text.contains(QStringLiteral("Win")))
        modifiers |= 8;
    const int plus = text.lastIndexOf('+');
    const QString key = (text.indexOf('+') > 0 ? text.mid(plus + 1) : text).trimmed();
    virtualKey = 0;
    if (key.size() >= 2 && key.size() <= 3 && key.startsWith('F')) {
        bool ok = false;
        const int n = key.mid(1).toInt(&ok);
        if (ok && n >= 1 && n <= 12 && !key.mid(1).startsWith('0') && !key.mid(1).startsWith('+'))
            virtualKey = 0x70 + (n - 1);
    } else if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') {
        virtualKey = 0x30 + (key[0].unicode() - '0');
    } else if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') {
        virtualKey = 0x41 + (key[0].unicode() - 'A');
    } else {
        static const struct {
            const char* name;
            unsigned vk;
        } names[] = {{"Home", 0x24},  {"End", 0x23}, {"PgUp", 0x21}, {"PgDown", 0x22}, {"Left", 0x25},
                     {"Right", 0x27}, {"Up", 0x26},  {"Down", 0x28}, {"Insert", 0x2D}, {"Space", 0x20}};
        for (const auto& n : names) {
            if (key == QLatin1String(n.name))
                virtualKey = n.vk;
        }
    }
}

bool VNCControler::registerHotKey() {
    if (!m_services.hotKeys)
        return false;
    const QString text = hotKeyText(m_services.database);
    unsigned modifiers = 0;
    unsigned key = 0;
    parseHotKey(text, modifiers, key);
    m_services.hotKeys->unregisterHotKey(kHotKeyId);
    if (!key) {
        // No hot key ("无" or empty), or a key name outside the table: nothing to grab.
        if (!text.isEmpty())
            kdLog::logText(
                kCategory, kdLog::KD_WARN,
                QStringLiteral("hot key \"%1\" names no known key").arg(kdLog::escapeControls(text)));
        return false;
    }
    QString error;
    if (!m_services.hotKeys->registerHotKey(kHotKeyId, modifiers, key, &error)) {
        kdLog::logText(
            kCategory, kdLog::KD_WARN,
            QStringLiteral("hot key \"%1\" not registered: %2").arg(kdLog::escapeControls(text), error));
        return false;
    }
    return true;
}

void VNCControler::unregisterHotKey() {
    if (m_services.hotKeys)
        m_services.hotKeys->unregisterHotKey(kHotKeyId);
}

void VNCControler::onHotKeyPressed() {
    startDemo(0, QString());
}

bool VNCControler::webShowActive() const {
    return m_webShow->isActive();
}

void VNCControler::startDemo(int mode, const QString& parameter) {
    if (m_dialog->isStreaming()) {
        m_dialog->showDialog();
        return;
    }
    // While a question is open, the requests that arrive meanwhile are dropped.
    if (m_asking) {
        kdLog::logText(kCategory, kdLog::KD_INFO,
                       QStringLiteral("a screen-sharing question is open; request dropped"));
        return;
    }
    if (m_webShow->isActive()) {
        // The question does not wait here: its answer goes on from the event loop.
        m_asking = true;
        m_services.prompter->confirmReplace(this, [this, mode, parameter](bool replace) {
            m_asking = false;
            if (!replace)
                return;
            m_webShow->stop();
            startNewDemo(mode, parameter);
        });
        return;
    }
    startNewDemo(mode, parameter);
}

void VNCControler::startNewDemo(int mode, const QString& parameter) {
    if (mode == 1) {
        const QString cleaned = kdWebShow::cleanUrlPara(parameter);
        if (cleaned.isEmpty())
            return;
        m_asking = true;
        m_services.prompter->confirmWebShow(
            kdWebShow::describeUrlPara(cleaned), kdWebShow::primaryScreenText(), this,
            [this, cleaned](bool allowed) {
                m_asking = false;
                if (!allowed) {
                    kdLog::logText(kCategory, kdLog::KD_INFO,
                                   QStringLiteral("web-started show refused by the user"));
                    return;
                }
                m_webShow->setUrlPara(cleaned);
                m_webShow->start();
                emit webShowStarted();
            });
    } else if (mode == 0) {
        m_dialog->showDialog();
    }
}
