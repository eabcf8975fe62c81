/*
 * Edits the general, account, network, sync and hot key settings in a tabbed window and puts them
 * into effect. loadValues() copies the caller's records into the widgets; edits stay in the
 * widgets and m_hotKey until applyChanges() checks them, writes them back to the records and
 * switches the proxy and speed limits of the running process. applyAndSave() then stores the user
 * record and signals success, and both OK and Apply go through it. Log-off and selective sync work
 * apart from that path: each asks the user first, acts at once and reports through its own signal.
 * Prompts, limiter, database and computer name come from Services.
 */
#include "kdsync/ui/CKdSettingDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "kddb/IDBAccessor.h"
#include "kdsync/core/MySaveBehaviorHandler.h"
#include "kdsync/core/settings/SettingEffects.h"
#include "kdsync/core/tray/TrayArtwork.h"
#include "kdsync/sync/spaces/FolderTreeLoader.h"
#include "kdsync/ui/CKdExcludeDlg.h"
#include "kdsync/ui/UiPrompter.h"
#include "kdsync/ui/internal/FormParts.h"
#include "kdtransfer/kdlimitspeed.h"
#include "kdtvsdk/TervioAPI.h"
#include "kdutils/SysFunctions.h"
#include "platform/log/kdLog.h"
#include "platform/sys/ProxySource.h"

namespace {

const QString kNoHotKey = QStringLiteral("无");

// Zero stands for "not set" and is shown as an empty field: 0 gives "", 8080 gives "8080".
QString numberText(int n) {
    return n == 0 ? QString() : QStringLiteral("%1").arg(n);
}

// Behaviour reports still on their way when their dialog goes: kept until the process ends,
// since the API client calls them back.
std::vector<boost::shared_ptr<MySaveBehaviorHandler>>& orphanedReports() {
    // The list only grows: an entry is never taken out, because nothing here learns when the API
    // client has finished with a report.
    static std::vector<boost::shared_ptr<MySaveBehaviorHandler>> reports;
    return reports;
}

}  // namespace

SpeedLimiter::~SpeedLimiter() = default;

// Limits are in bytes per second and act through the one shared kdlimitspeed instance.
// applyChanges() calls this on every successful apply with the limit on, so the hook calls are
// repeated while the hooks are already in place.
void ProcessSpeedLimiter::install(int sendBytesPerSecond, int recvBytesPerSecond) {
    kdlimitspeed* l = kdlimitspeed_wrapper::getInstance();
    l->wsaSendHook();
    l->wsaRecvHook();
    l->setMaxSendspeed(sendBytesPerSecond);
    l->setMaxRecvspeed(recvBytesPerSecond);
}

// Also runs on an apply with the limit off when install() was never called, so the recover calls
// must cope with hooks that are not set.
void ProcessSpeedLimiter::remove() {
    kdlimitspeed* l = kdlimitspeed_wrapper::getInstance();
    l->recoverwsaSend();
    l->recoverwsaRecv();
}

// settings and user are used without a null check and must outlive the dialog, which writes to
// them on apply; userInfo may be null. The steps depend on their order: the services get their
// defaults before loadValues() asks for the computer name, and buildForm() creates the widgets
// before they are connected.
CKdSettingDlg::CKdSettingDlg(QWidget* parent, GlobalSettingInfo* settings, UserSettingInfo* user,
                             LoginUserRecord* userInfo, const Services& services)
    : QDialog(parent), m_settings(settings), m_user(user), m_userInfo(userInfo), m_services(services) {
    // A prompter or limiter passed in is only borrowed and must outlive the dialog. When there is
    // none, the dialog makes its own, and the unique_ptr member frees it.
    m_prompter = m_services.prompter;
    if (!m_prompter) {
        m_ownPrompter = std::make_unique<QtUiPrompter>(this);
        m_prompter = m_ownPrompter.get();
    }
    m_limiter = m_services.limiter;
    if (!m_limiter) {
        m_ownLimiter = std::make_unique<ProcessSpeedLimiter>();
        m_limiter = m_ownLimiter.get();
    }
    if (!m_services.fixedDisk)
        m_services.fixedDisk = isFixedLocalDisk;
    if (!m_services.computerName)
        m_services.computerName = [] { return getComupterName(); };
    buildForm();

    connect(m_ok, &QPushButton::released, this, &CKdSettingDlg::onOK);
    connect(m_cancel, &QPushButton::released, this, &CKdSettingDlg::onCancel);
    connect(m_apply, &QPushButton::released, this, &CKdSettingDlg::onApply);
    connect(m_moveSyncPath, &QPushButton::clicked, this, &CKdSettingDlg::moveSyncPath);
    connect(m_selectSyncPaths, &QPushButton::clicked, this, &CKdSettingDlg::selectSyncPaths);
    // clicked comes only from the user, not from setChecked(), so loadValues() and
    // onRestoreSetting() have to set the enabled state of the dependent fields themselves.
    connect(m_isProxy, &QCheckBox::clicked, this, &CKdSettingDlg::setProxyEnable);
    connect(m_restrictSpeed, &QCheckBox::clicked, this, &CKdSettingDlg::setLimitSpeedEnable);
    // This signal also fires when code changes the index, which is why loadValues() blocks it:
    // ProxyEnableByType() could otherwise clear fields and enable Apply.
    connect(m_proxyType, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &CKdSettingDlg::ProxyEnableByType);
    // textEdited is raised by typing but not by setText(), so filling the fields from the records
    // does not count as a change.
    for (QLineEdit* e : {m_maxDownload, m_maxUpload, m_proxyIP, m_proxyUser, m_proxyPassword, m_proxyPort})
        connect(e, &QLineEdit::textEdited, this,
                QOverload<const QString&>::of(&CKdSettingDlg::setApplyEnable));
    for (QCheckBox* c : {m_autoLaunch, m_desktopNotify, m_https})
        connect(c, &QCheckBox::stateChanged, this, QOverload<int>::of(&CKdSettingDlg::setApplyEnable));
    connect(m_unlink, &QPushButton::clicked, this, &CKdSettingDlg::logOffSlot);
    // A window of its own (its parent is the hidden main window) with only the close button.
    setWindowFlags(Qt::Dialog | Qt::WindowCloseButtonHint);
    m_tabs->setCurrentIndex(0);

    m_proxyIP->setInputMask(QStringLiteral("000.000.000.000"));
    m_proxyIP->setAlignment(Qt::AlignCenter);
    // The validator keeps out everything but digits and knows no range: 70000 can be typed as a
    // port and is refused later, in applyChanges().
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]+$")), this);
    m_proxyPort->setValidator(digits);
    m_maxDownload->setValidator(digits);
    m_maxUpload->setValidator(digits);
    m_proxyPassword->setEchoMode(QLineEdit::Password);
    m_shortCut->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[A-Z | a-z | 0-9 | + | 无]+$")), this));
    // The filter sees each key press before the line edit does, so the field shows a whole
    // combination such as Ctrl+A instead of typed characters.
    m_shortCut->installEventFilter(this);
    loadValues();
    setWindowIcon(TrayArtwork::icon(QStringLiteral("logo.png")));
    // Comes after loadValues(), so a freshly opened dialog has nothing to apply.
    m_apply->setEnabled(false);
}

// The API client was given only a raw pointer to the report, so the last reference must not go
// with the dialog.
CKdSettingDlg::~CKdSettingDlg() {
    if (m_behaviorHandler)
        orphanedReports().push_back(m_behaviorHandler);
}

// Most widgets are created without a parent; adding them to a layout or tab hands them to the
// window, which then frees them. A widget left out of every layout would have no owner.
void CKdSettingDlg::buildForm() {
    setObjectName(QStringLiteral("CKdSettingDlg"));
    resize(430, 290);
    // Equal minimum and maximum sizes give the window a fixed size.
    setMinimumSize(430, 290);
    setMaximumSize(430, 290);
    setWindowTitle(QStringLiteral("设 置"));
    kdform::useFormFont(this);
    // Returns a plain QWidget*, hence the static_cast at the callers. The cast is unchecked, so
    // its type must match the object created in the same expression.
    auto named = [](QWidget* w, const char* name) {
        w->setObjectName(QLatin1String(name));
        return w;
    };
    auto label = [&](const QString& text, const char* name) {
        return static_cast<QLabel*>(named(new QLabel(text), name));
    };
    auto edit = [&](const char* name) { return static_cast<QLineEdit*>(named(new QLineEdit, name)); };

    m_tabs = static_cast<QTabWidget*>(named(new QTabWidget(this), "settingTab"));

    // General
    auto* general = named(new QWidget, "generalTab");
    m_autoLaunch = static_cast<QCheckBox*>(
        named(new QCheckBox(QStringLiteral("开机后自动运行Tervio")), "autoLaunchChk"));
    m_desktopNotify =
        static_cast<QCheckBox*>(named(new QCheckBox(QStringLiteral("同步完成时桌面提示")), "desktopNotify"));
    m_https =
        static_cast<QCheckBox*>(named(new QCheckBox(QStringLiteral("使用HTTPS通讯保护")), "httpsProtect"));
    auto* generalBox = new QVBoxLayout(general);
    generalBox->setContentsMargins(20, 16, 20, 16);
    generalBox->setSpacing(12);
    generalBox->addWidget(m_autoLaunch);
    generalBox->addWidget(m_desktopNotify);
    generalBox->addWidget(m_https);
    generalBox->addStretch(1);
    m_tabs->addTab(general, QStringLiteral("常规"));

    // Account
    auto* account = named(new QWidget, "widget");
    auto* group3 =
        static_cast<QGroupBox*>(named(new QGroupBox(QStringLiteral("当前电脑对应的账户信息")), "groupBox_3"));
    m_hostName = label(QString(), "hostName");
    m_account = label(QString(), "Account");
    m_accountName = label(QString(), "AccountName");
    for (QLabel* l : {m_hostName, m_account, m_accountName})
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* form = new QFormLayout(group3);
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(10);
    form->addRow(label(QStringLiteral("计算机名："), "label_11"), m_hostName);
    form->addRow(label(QStringLiteral("登录账号："), "label_12"), m_account);
    form->addRow(label(QStringLiteral("用户名："), "label_15"), m_accountName);
    m_unlink = static_cast<QPushButton*>(named(new QPushButton(QStringLiteral("登出账户")), "unlink"));
    auto* accountBox = new QVBoxLayout(account);
    accountBox->setContentsMargins(12, 10, 12, 10);
    accountBox->addWidget(group3);
    auto* unlinkRow = new QHBoxLayout;
    unlinkRow->addStretch(1);
    unlinkRow->addWidget(m_unlink);
    accountBox->addLayout(unlinkRow);
    accountBox->addStretch(1);
    m_tabs->addTab(account, QStringLiteral("账户"));

    // Network
    auto* network = named(new QWidget, "networkTab");
    auto* group1 = static_cast<QGroupBox*>(named(new QGroupBox(QStringLiteral("网络限速")), "groupBox"));
    m_restrictSpeed =
        static_cast<QCheckBox*>(named(new QCheckBox(QStringLiteral("启用限速")), "restrictSpeed"));
    m_uploadLabel = label(QStringLiteral("上传："), "label_7");
    m_downloadLabel = label(QStringLiteral("下载："), "label_6");
    m_maxUpload = edit("maxUploadSpeed");
    m_maxDownload = edit("maxDownloadSpeed");
    m_uploadUnit = label(QStringLiteral("KB/S"), "label_8");
    m_downloadUnit = label(QStringLiteral("KB/S"), "label_9");
    auto* speedRow = new QHBoxLayout(group1);
    speedRow->setContentsMargins(8, 4, 8, 4);
    speedRow->addWidget(m_restrictSpeed);
    speedRow->addSpacing(6);
    speedRow->addWidget(m_uploadLabel);
    speedRow->addWidget(m_maxUpload);
    speedRow->addWidget(m_uploadUnit);
    speedRow->addSpacing(6);
    speedRow->addWidget(m_downloadLabel);
    speedRow->addWidget(m_maxDownload);
    speedRow->addWidget(m_downloadUnit);
    auto* group2 = static_cast<QGroupBox*>(named(new QGroupBox(QStringLiteral("代理设置")), "groupBox_2"));
    m_isProxy = static_cast<QCheckBox*>(named(new QCheckBox(QStringLiteral("启用代理")), "isProxy"));
    m_typeLabel = label(QStringLiteral("代理选择："), "label");
    m_proxyType = static_cast<QComboBox*>(named(new QComboBox, "proxyType"));
    // The position of an entry is the value stored as proxyType: 0 browser settings, 1 HTTP, 2
    // SOCKS5. Reordering the entries would change the meaning of saved settings and of the tests
    // for 0, 1 and 2 below.
    m_proxyType->addItems(
        {QStringLiteral("使用浏览器设置"), QStringLiteral("HTTP代理"), QStringLiteral("SOCKS5代理")});
    m_hostLabel = label(QStringLiteral("服务器："), "label_2");
    m_proxyIP = edit("proxyIP");
    m_portLabel = label(QStringLiteral("端口："), "label_3");
    m_proxyPort = edit("proxyPort");
    m_userLabel = label(QStringLiteral("用户名（如需要）："), "label_4");
    m_proxyUser = edit("proxyUser");
    m_passwordLabel = label(QStringLiteral("密码："), "label_5");
    m_proxyPassword = edit("proxyPassword");
    auto* proxyGrid = new QGridLayout(group2);
    proxyGrid->setContentsMargins(8, 4, 8, 6);
    proxyGrid->setVerticalSpacing(5);
    proxyGrid->addWidget(m_isProxy, 0, 0);
    proxyGrid->addWidget(m_typeLabel, 0, 1, Qt::AlignRight);
    proxyGrid->addWidget(m_proxyType, 0, 2, 1, 3);
    proxyGrid->addWidget(m_hostLabel, 1, 0, Qt::AlignRight);
    proxyGrid->addWidget(m_proxyIP, 1, 1, 1, 2);
    proxyGrid->addWidget(m_portLabel, 1, 3, Qt::AlignRight);
    proxyGrid->addWidget(m_proxyPort, 1, 4);
    proxyGrid->addWidget(m_userLabel, 2, 0, Qt::AlignRight);
    proxyGrid->addWidget(m_proxyUser, 2, 1, 1, 2);
    proxyGrid->addWidget(m_passwordLabel, 2, 3, Qt::AlignRight);
    proxyGrid->addWidget(m_proxyPassword, 2, 4);
    proxyGrid->setColumnStretch(2, 1);
    proxyGrid->setColumnStretch(4, 1);
    auto* networkBox = new QVBoxLayout(network);
    networkBox->setContentsMargins(8, 6, 8, 6);
    networkBox->setSpacing(4);
    networkBox->addWidget(group1);
    networkBox->addWidget(group2);
    m_tabs->addTab(network, QStringLiteral("网络"));

    // Sync
    auto* sync = named(new QWidget, "syncTab");
    m_curSyncPath = edit("curSyncPath");
    // The path is for display only; loadValues() fills it from rootDir.
    m_curSyncPath->setReadOnly(true);
    m_curSyncPath->setEnabled(false);
    m_moveSyncPath =
        static_cast<QPushButton*>(named(new QPushButton(QStringLiteral("移动同步位置")), "moveSyncPathBtn"));
    m_selectSyncPaths =
        static_cast<QPushButton*>(named(new QPushButton(QStringLiteral("选择性同步...")), "selectSyncPaths"));
    auto* syncBox = new QVBoxLayout(sync);
    syncBox->setContentsMargins(20, 16, 20, 16);
    syncBox->setSpacing(10);
    syncBox->addWidget(label(QStringLiteral("当前账户的本地同步位置："), "label_10"));
    syncBox->addWidget(m_curSyncPath);
    auto* syncButtons = new QHBoxLayout;
    syncButtons->addWidget(m_moveSyncPath);
    syncButtons->addWidget(m_selectSyncPaths);
    syncButtons->addStretch(1);
    syncBox->addLayout(syncButtons);
    syncBox->addStretch(1);
    m_tabs->addTab(sync, QStringLiteral("同步"));

    // Advanced
    auto* advanced = named(new QWidget, "advanceTab");
    m_shortCut = edit("shortCutEdit");
    auto* advancedBox = new QHBoxLayout(advanced);
    advancedBox->setContentsMargins(20, 16, 20, 16);
    advancedBox->addWidget(label(QStringLiteral("云演示快捷键："), "label_14"), 0, Qt::AlignTop);
    advancedBox->addWidget(m_shortCut, 1, Qt::AlignTop);
    const int advancedIndex = m_tabs->addTab(advanced, QStringLiteral("高级"));
    m_tabs->setTabToolTip(advancedIndex, QStringLiteral("高级"));

    m_ok = static_cast<QPushButton*>(named(new QPushButton(QStringLiteral("确定")), "okButton"));
    m_cancel = static_cast<QPushButton*>(named(new QPushButton(QStringLiteral("取消")), "cancelButton"));
    m_apply = static_cast<QPushButton*>(named(new QPushButton(QStringLiteral("应用")), "apply"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_ok);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_apply);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(9, 9, 9, 9);
    box->setSpacing(6);
    box->addWidget(m_tabs);
    box->addLayout(buttons);
}

void CKdSettingDlg::loadValues() {
    // These widgets report changes made by code as well as by the user. Blocked until the function
    // returns, they can be filled without running the slots that enable Apply or clear the proxy
    // fields.
    const QSignalBlocker b1(m_autoLaunch), b2(m_desktopNotify), b3(m_https), b4(m_proxyType);
    m_autoLaunch->setChecked(m_settings->isAutoRun);
    m_desktopNotify->setChecked(m_settings->isDesktopNotify);
    m_https->setChecked(m_settings->isHttps);
    // The box is hidden but still takes part: it carries the stored value, which applyChanges()
    // compares and writes back. onRestoreSetting() unchecks it all the same.
    m_https->hide();
    m_account->setText(m_user->account);
    const QString host = m_services.computerName();
    if (host.isEmpty())
        m_prompter->info(QStringLiteral("提示"), QStringLiteral("获取计算机名出错！"));
    m_hostName->setText(host);
    m_accountName->setText(m_userInfo ? m_userInfo->features : QString());
    m_curSyncPath->setText(m_user->rootDir);
    // A stored value outside the list is drawn to the nearest entry: 7 selects 2 and -1 selects 0.
    // Without this, an unknown value would leave the box with no selection.
    m_proxyType->setCurrentIndex(std::clamp(m_user->proxyType, 0, 2));

    // With the browser's settings (type 0) the typed fields stay blank whatever the record holds,
    // and the next apply stores them blank.
    const bool typed = m_proxyType->currentIndex() != 0;
    m_proxyIP->setText(typed ? m_user->proxyHost : QString());
    m_proxyPort->setText(typed ? numberText(m_user->proxyPort) : QString());
    m_proxyUser->setText(typed ? m_user->proxyUser : QString());
    m_proxyPassword->setText(typed ? m_user->proxyPassword : QString());
    m_isProxy->setChecked(m_user->isProxy);
    m_proxyType->setEnabled(m_user->isProxy);
    // The fields open only when the proxy is on and its type needs typed values; the type box
    // itself needs only the first.
    enableProxy(m_user->isProxy && typed);

    m_restrictSpeed->setChecked(m_user->isLimitSpeed);
    enableLimitSpeed(m_user->isLimitSpeed);
    m_maxUpload->setText(numberText(m_user->maxUploadSpeed));
    m_maxDownload->setText(numberText(m_user->maxDownloadSpeed));

    m_hotKey = m_settings->VNCHotKey;
    // Spaces are dropped to match the form eventFilter() builds: "Ctrl + A" becomes "Ctrl+A". An
    // empty key is displayed as 无 while m_hotKey stays empty.
    m_hotKey.remove(QRegularExpression(QStringLiteral("[\\s]+")));
    m_shortCut->setText(m_hotKey.isEmpty() ? kNoHotKey : m_hotKey);
}

// With the mask set, an untouched field reads "...", which is not empty. Dots and blanks are
// removed for the test only; an address with any digit is returned as it was read.
QString CKdSettingDlg::proxyHostText() const {
    // The input mask's separators alone are an empty field.
    const QString text = m_proxyIP->text();
    QString digits = text;
    digits.remove(QLatin1Char('.'));
    return digits.trimmed().isEmpty() ? QString() : text;
}

// Returns 0 when everything was taken over and -1 after a warning, with the records untouched. The
// steps that follow the checks have no way to fail halfway, so new checks belong above the first
// assignment to a record.
int CKdSettingDlg::applyChanges() {
    // Everything is checked first; the records change only when every value is valid.
    const bool proxyOn = m_isProxy->isChecked();
    const int type = m_proxyType->currentIndex();
    const QString portText = m_proxyPort->text();
    bool portOk = false;
    // toInt() gives 0 and portOk false for an empty or overflowing text, so both fail the range
    // test.
    const int port = portText.toInt(&portOk);
    // A proxy that is switched on needs a port from 1 to 65535, except that the browser's settings
    // may leave it empty. 70000 is refused for every type; "" passes for type 0 and is refused for
    // 1 and 2.
    if (proxyOn && !((portOk && port >= 1 && port <= 65535) || (portText.isEmpty() && type == 0))) {
        m_prompter->warning(QStringLiteral("Tervio"),
                            QStringLiteral("请指定正确的端口号（介于1到65535之间）"));
        // The field goes back to the stored port. If that is 0 the field becomes empty, and the
        // focus moves there for a new entry.
        m_proxyPort->setText(numberText(m_user->proxyPort));
        if (m_user->proxyPort == 0)
            m_proxyPort->setFocus();
        return -1;
    }
    const bool limitOn = m_restrictSpeed->isChecked();
    // Larger entries are cut to kMaxSpeedKb without a message. Empty text and numbers too large
    // for an int both come out as 0.
    const int upload = std::min(m_maxUpload->text().toInt(), kMaxSpeedKb);
    const int download = std::min(m_maxDownload->text().toInt(), kMaxSpeedKb);
    if (limitOn) {
        // Each field is paired with its stored value, used to restore it. Upload is tested first
        // and the first bad field ends the apply: a download of 0 over a stored 300 brings the
        // warning, puts 300 back and returns -1.
        for (auto field : {std::make_pair(m_maxUpload, m_user->maxUploadSpeed),
                           std::make_pair(m_maxDownload, m_user->maxDownloadSpeed)}) {
            if (std::min(field.first->text().toInt(), kMaxSpeedKb) > 0)
                continue;
            m_prompter->warning(QStringLiteral("Tervio"), QStringLiteral("您设定的网络上限速度应该大于0"));
            field.first->setText(numberText(field.second));
            if (field.second == 0)
                field.first->setFocus();
            return -1;
        }
    }

    // General.
    m_settings->isAutoRun = m_autoLaunch->isChecked();
    // The API is told to switch its address only when the choice really differs, so the comparison
    // must come before the record is overwritten.
    if (m_https->isChecked() != m_settings->isHttps) {
        m_settings->isHttps = m_https->isChecked();
        TervioAPI::getInstance().setUrlBasedOnHttpsStatus(m_settings->isHttps);
    }
    m_settings->isDesktopNotify = m_desktopNotify->isChecked();
    m_settings->VNCHotKey = m_hotKey;

    // Network: a port outside 1..65535 is never stored, whether the proxy is on or off.
    m_user->isProxy = proxyOn;
    m_user->proxyType = type;
    m_user->proxyHost = proxyHostText();
    m_user->proxyUser = m_proxyUser->text();
    m_user->proxyPassword = m_proxyPassword->text();
    // 0 means no port: "70000" typed while the proxy is off is stored as 0 and shows as an empty
    // field next time.
    m_user->proxyPort = portOk && port >= 1 && port <= 65535 ? port : 0;
    // Must follow the assignments above, since proxyForUserSettings() reads them from *m_user. The
    // proxy becomes the default for Qt networking in the whole process, and with the box unchecked
    // connections are made directly.
    QNetworkProxy::setApplicationProxy(proxyOn
                                           ? kdsettings::proxyForUserSettings(*m_user, m_services.proxySource)
                                           : QNetworkProxy(QNetworkProxy::NoProxy));

    // Speed limits.
    bool changed = m_user->isLimitSpeed != limitOn;
    m_user->isLimitSpeed = limitOn;
    if (limitOn) {
        // Compared before the new numbers overwrite the old ones. With the limit off only the
        // switch itself counts, because different numbers have no effect then: 100 changed to 200
        // while off sends no signal.
        changed = changed || m_user->maxUploadSpeed != upload || m_user->maxDownloadSpeed != download;
        m_user->maxUploadSpeed = upload;
        m_user->maxDownloadSpeed = download;
        m_limiter->install(kdsettings::speedLimitBytes(upload), kdsettings::speedLimitBytes(download));
    } else {
        // The numbers are kept although the limit is off, so that setLimitSpeedEnable() can show
        // them when the box is ticked again.
        m_user->maxUploadSpeed = upload;
        m_user->maxDownloadSpeed = download;
        m_limiter->remove();
    }
    if (changed)
        emit speedLimitChanged();
    m_apply->setEnabled(false);
    return 0;
}

bool CKdSettingDlg::applyAndSave() {
    if (applyChanges() != 0)
        return false;
    // By now the records in memory, the proxy and the limits have already changed; this call only
    // makes the user's part permanent.
    const int r = kdsettings::CoreSettings(m_services.db).saveUserSettingInfo(*m_user);
    if (r != 0) {
        // Nothing reports success that was not stored; the values stay for another try.
        kdLog::logText("kdsync", kdLog::KD_ERROR, QStringLiteral("保存用户设置失败：%1").arg(r));
        m_prompter->warning(QStringLiteral("Tervio"), QStringLiteral("保存设置失败，错误码：%1").arg(r));
        // applyChanges() has just disabled the button, so it must be enabled again for the retry.
        m_apply->setEnabled(true);
        return false;
    }
    // Only *m_user is saved here; the change to *m_settings is announced by this signal.
    emit saveGlobalSetInfo();
    return true;
}

void CKdSettingDlg::onApply() {
    applyAndSave();
}

// The window closes only after a successful save; after a refused value or a failed save it stays
// open with the entries.
void CKdSettingDlg::onOK() {
    if (applyAndSave())
        accept();
}

// Emits the signal without calling reject(), so this function neither hides the window nor sets a
// result code. While m_waitingForSyncStop is set the button does nothing.
void CKdSettingDlg::onCancel() {
    if (m_waitingForSyncStop)
        return;
    emit rejected();
}

// The overloads exist to fit the argument of the connected signal, such as the int of stateChanged
// or the text of textEdited. The argument is ignored: any edit enables Apply, even one that
// restores the old value.
void CKdSettingDlg::setApplyEnable(bool) {
    m_apply->setEnabled(true);
}
void CKdSettingDlg::setApplyEnable(int) {
    m_apply->setEnabled(true);
}
void CKdSettingDlg::setApplyEnable(const QString&) {
    m_apply->setEnabled(true);
}

void CKdSettingDlg::setProxyEnable() {
    if (m_isProxy->isChecked()) {
        m_proxyType->setEnabled(true);
        enableProxy(m_proxyType->currentIndex() != 0);
    } else {
        m_proxyType->setEnabled(false);
        enableProxy(false);
    }
    // The port returns to the stored one on every toggle, so a typed but unapplied port is lost.
    m_proxyPort->setText(numberText(m_user->proxyPort));
    enableApply();
}

void CKdSettingDlg::ProxyEnableByType(int type) {
    if (type == 1 || type == 2) {
        enableProxy(true);
    } else {
        enableProxy(false);
        // Type 0 uses no typed values. Clearing them means an apply stores them empty, and
        // switching back to HTTP or SOCKS5 does not bring them back.
        for (QLineEdit* e : {m_proxyIP, m_proxyPort, m_proxyUser, m_proxyPassword})
            e->clear();
    }
    enableApply();
}

// Covers the typed fields and the labels only; the callers decide about m_proxyType. The list type
// is spelled out because line edits and labels have no common type the compiler would deduce.
void CKdSettingDlg::enableProxy(bool on) {
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_proxyIP, m_proxyPort, m_proxyUser, m_proxyPassword, m_typeLabel,
                                         m_hostLabel, m_portLabel, m_userLabel, m_passwordLabel})
        w->setEnabled(on);
}

void CKdSettingDlg::setLimitSpeedEnable() {
    enableLimitSpeed(m_restrictSpeed->isChecked());
    // Both fields return to the stored limits, dropping what was typed since the last apply.
    m_maxUpload->setText(numberText(m_user->maxUploadSpeed));
    m_maxDownload->setText(numberText(m_user->maxDownloadSpeed));
    enableApply();
}

void CKdSettingDlg::enableLimitSpeed(bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{m_maxUpload, m_maxDownload, m_uploadLabel,
                                                      m_downloadLabel, m_uploadUnit, m_downloadUnit})
        w->setEnabled(on);
}

// Resets the widgets only; the records keep their values until an apply. The hot key is not
// touched.
void CKdSettingDlg::onRestoreSetting() {
    for (QLineEdit* e : {m_proxyIP, m_proxyPort, m_proxyUser, m_proxyPassword, m_maxUpload, m_maxDownload})
        e->clear();
    m_autoLaunch->setChecked(true);
    for (QCheckBox* c : {m_desktopNotify, m_https, m_isProxy, m_restrictSpeed})
        c->setChecked(false);
    // Done by hand, because unchecking the boxes from code raises no clicked signal and so does
    // not run the slots that disable these fields.
    enableProxy(false);
    m_proxyType->setCurrentIndex(0);
    m_proxyType->setEnabled(false);
    enableLimitSpeed(false);
}

bool CKdSettingDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_shortCut || event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    QStringList parts;
    const Qt::KeyboardModifiers mods = key->modifiers();
    if (mods & Qt::ShiftModifier)
        parts << QStringLiteral("Shift");
    if (mods & Qt::ControlModifier)
        parts << QStringLiteral("Ctrl");
    if (mods & Qt::AltModifier)
        parts << QStringLiteral("Alt");
    const int k = key->key();
    // Tab keeps its normal work of moving the focus and is never part of a hot key.
    if (k == Qt::Key_Tab || k == Qt::Key_Backtab)
        return QDialog::eventFilter(watched, event);
    if (k == Qt::Key_Backspace || k == Qt::Key_Space) {
        m_hotKey.clear();
        m_shortCut->setText(kNoHotKey);
        return true;
    }
    // Remembers how many parts are modifiers, to see below whether a real key was added. Pressing
    // Ctrl alone leaves the counts equal and shows 无; the A that follows gives "Ctrl+A".
    const int modifierCount = parts.size();
    // Letters and function keys are counted from the first of their range: Key_C is 2 after Key_A
    // and gives "C", Key_F5 is 4 after Key_F1 and gives "F5".
    if (k >= Qt::Key_A && k <= Qt::Key_Z)
        parts << QString(QChar('A' + (k - Qt::Key_A)));
    else if (k >= Qt::Key_0 && k <= Qt::Key_9)
        parts << key->text();
    else if (k >= Qt::Key_F1 && k <= Qt::Key_F12)
        parts << QStringLiteral("F%1").arg(k - Qt::Key_F1 + 1);
    const QString text = parts.size() == modifierCount ? kNoHotKey : parts.join(QLatin1Char('+'));
    // Kept in the dialog until OK or Apply.
    m_hotKey = text;
    m_shortCut->setText(text);
    enableApply();
    // The press is consumed, so the line edit does not insert the character as well.
    return true;
}

// The prompter's answer 0 is taken as consent; any other value leaves everything as it was.
void CKdSettingDlg::logOffSlot() {
    if (m_prompter->question(QStringLiteral("您确定希望登出账号？"),
                             QStringLiteral("登出账号会停止本机文件与云端的同步，本地已有的\n文件不会被删除"),
                             QStringLiteral("确定"), QStringLiteral("取消")) != 0)
        return;
    // An earlier report may still be called back by the API client, so it is kept alive before the
    // member is replaced.
    if (m_behaviorHandler)
        orphanedReports().push_back(m_behaviorHandler);
    m_behaviorHandler = boost::shared_ptr<MySaveBehaviorHandler>(
        new MySaveBehaviorHandler(m_user->userID, UserBehaviorLogOff));
    // Only the raw pointer is passed on; m_behaviorHandler, and later orphanedReports(), keep the
    // object alive for the callback.
    TervioAPI::getInstance().saveBehavior(m_behaviorHandler.get());
    emit logoffSignal();
}

void CKdSettingDlg::selectSyncPaths() {
    IDBAccessor* db = kdsettings::CoreSettings(m_services.db).db();
    std::vector<std::wstring> excluded;
    // Without a database the dialog still opens, with nothing excluded, but the save at the end
    // then fails with -1.
    if (db)
        db->getExcludedPaths(excluded, 0, 0);
    QString root = m_user->rootDir;
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    FolderTreeLoader loader;
    FolderInfoVector folders;
    // The server's tree is preferred; the local one is the fallback. The result of the fallback is
    // not tested, so the dialog may open with no folders.
    if (!loader.getServerDirTree(m_user->userID, root.toStdWString(), folders)) {
        // A failed server attempt may have filled the list in part.
        folders.clear();
        loader.getLocalDirTree(m_user->userID, root.toStdWString(), folders);
    }
    // The dialog writes its choice straight into excluded when applied. Both lists are declared
    // before it and so outlive it.
    CKdExcludeDlg dlg(nullptr, root.toStdWString(), &folders, &excluded);
    if (dlg.exec() != QDialog::Accepted)
        return;
    // A second consent, since unchecked folders are removed from the local sync folder. Declining
    // drops the new choice before anything is saved.
    if (m_prompter->question(
            QStringLiteral("更新选择性同步设置？"),
            QStringLiteral("请注意：如果您取消目录同步，其会从本地同步目录中\n被删除，云端文件并不会删除"),
            QStringLiteral("确定"), QStringLiteral("取消")) != 0)
        return;
    QStringList list;
    for (const std::wstring& p : excluded)
        list << QString::fromStdWString(p);
    const int r = db ? db->saveExcludedPaths(list) : -1;
    if (r != 0) {
        kdLog::logText("kdsync", kdLog::KD_ERROR, QStringLiteral("保存选择性同步设置失败：%1").arg(r));
        m_prompter->warning(QStringLiteral("Tervio"), QStringLiteral("保存设置失败，错误码：%1").arg(r));
        return;
    }
    // Sent only once the list is stored, so receivers can read the new exclusions from the
    // database.
    emit selectSyncPathsChanged();
}
