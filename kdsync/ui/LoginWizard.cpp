/*
 * Leads a user through login, the choice of a sync folder and selective sync, then through picture
 * pages to the end. The pages keep their results in the LoginWizard: the user and tokens, the sync
 * folder, and an exclusion list handed in from outside. A user with saved settings may keep them
 * and skip the folder pages. Login must come first, because saved settings, folder checks and the
 * server's folder tree are looked up by user id. accept settles the folder and the exclusion list,
 * so their values are final only after it.
 */
#include "kdsync/ui/LoginWizard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

#include "kdsync/core/CKdCore.h"
#include "kdsync/core/tray/TrayArtwork.h"
#include "kdsync/sync/spaces/FolderTreeLoader.h"
#include "kdsync/sync/spaces/SyncRootIdentity.h"
#include "kdsync/ui/CKdExcludeDlg.h"
#include "kdsync/ui/UiPrompter.h"
#include "kdsync/ui/WizardArtwork.h"
#include "kdsync/ui/internal/FormParts.h"
#include "kdtvsdk/TervioAPI.h"
#include "platform/log/kdLog.h"

namespace {

const char* const kTextStyle = "color: rgb(80,80,80)";
const char* const kEditStyle = "QLineEdit{background: white;}";
const QString kFolderName = QStringLiteral("Vantrel");
const QString kLoginFailed = QStringLiteral("登录失败");
const QString kHint = QStringLiteral("提示");

// An empty path stays empty instead of turning into "/", the root of the file system. Paths that
// may hold backslashes go through forwardSlashes first, or a closing '\' would get a '/' behind
// it.
QString withSlash(QString path) {
    if (!path.isEmpty() && !path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    return path;
}

QString forwardSlashes(QString path) {
    return path.replace(QLatin1Char('\\'), QLatin1Char('/'));
}

// The chooser opens where the user chose last: the folder that holds the current sync folder,
// or the home folder while that folder does not exist.
QString chooserStart(const QString& syncDir) {
    // cleanPath drops the closing '/'; with it left on, path() of "/home/u/F/" would be the sync
    // folder itself and not "/home/u".
    const QString holder = QFileInfo(QDir::cleanPath(syncDir)).path();
    return !syncDir.isEmpty() && QFileInfo(holder).isDir() ? holder : QDir::homePath();
}

QLabel* formLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setStyleSheet(QLatin1String(kTextStyle));
    return l;
}

QRadioButton* formRadio(const QString& text, QWidget* parent) {
    auto* r = new QRadioButton(text, parent);
    r->setStyleSheet(QLatin1String(kTextStyle));
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Login page

AllLoginPage::AllLoginPage(LoginWizard* wizard) : m_wizard(wizard) {
    m_accountLabel = formLabel(QStringLiteral("账号："), this);
    m_passwordLabel = formLabel(QStringLiteral("密码："), this);
    m_codeLabel = formLabel(QStringLiteral("验证码："), this);
    m_refreshLabel = new QLabel(QStringLiteral("看不清?"), this);
    m_refreshLabel->setStyleSheet(QStringLiteral("color: rgb(150,80,80)"));
    m_refreshLabel->setCursor(Qt::PointingHandCursor);
    m_pictureLabel = new QLabel(this);
    m_pictureLabel->setObjectName(QStringLiteral("pictureLabel"));

    m_accountEdit = new QLineEdit(this);
    m_accountEdit->setObjectName(QStringLiteral("accountEdit"));
    m_accountEdit->setPlaceholderText(QStringLiteral("Mirant账号/内部账号"));
    m_passwordEdit = new QLineEdit(this);
    m_passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_codeEdit = new QLineEdit(this);
    m_codeEdit->setObjectName(QStringLiteral("codeEdit"));
    for (QLineEdit* e : {m_accountEdit, m_passwordEdit, m_codeEdit})
        e->setStyleSheet(QLatin1String(kEditStyle));
    m_accountLabel->setBuddy(m_accountEdit);
    m_passwordLabel->setBuddy(m_passwordEdit);
    m_codeLabel->setBuddy(m_codeEdit);

    auto* grid = new QGridLayout();
    grid->setVerticalSpacing(10);
    grid->addWidget(m_accountLabel, 0, 0);
    grid->addWidget(m_accountEdit, 0, 1);
    grid->addWidget(m_passwordLabel, 1, 0);
    grid->addWidget(m_passwordEdit, 1, 1);
    grid->addWidget(m_codeLabel, 2, 0);
    grid->addWidget(m_codeEdit, 2, 1);
    grid->addWidget(m_refreshLabel, 3, 0);
    grid->addWidget(m_pictureLabel, 3, 1);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(60, 210, 60, 0);
    box->addSpacing(0);
    box->addLayout(grid);
    box->addStretch(1);
    setCodeVisible(false);

    // The '*' makes a field mandatory for QWizardPage::isComplete, but this class overrides that
    // with its own test, so the hidden code field does not hold the button back.
    registerField(QStringLiteral("loginName*"), m_accountEdit);
    registerField(QStringLiteral("loginPassword*"), m_passwordEdit);
    registerField(QStringLiteral("variCode*"), m_codeEdit);
    setCommitPage(true);
    connect(m_codeEdit, &QLineEdit::textChanged, this, &QWizardPage::completeChanged);
}

void AllLoginPage::setCodeVisible(bool visible) {
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_codeLabel, m_codeEdit, m_refreshLabel, m_pictureLabel})
        w->setVisible(visible);
}

bool AllLoginPage::codeShown() const {
    // isHidden reads the edit's own flag; isVisible would also be false while the page or the
    // wizard is not on screen.
    return !m_codeEdit->isHidden();
}

void AllLoginPage::initializePage() {
    m_loginState = Idle;
    m_accountLabel->setFocusPolicy(Qt::TabFocus);
    setTabOrder(m_accountLabel, m_accountEdit);
    setTabOrder(m_accountEdit, m_passwordEdit);
}

// Decides whether the commit button is enabled. It is off while a login runs, so a second one
// cannot start. A change of m_loginState on the open page has to be followed by completeChanged,
// or the button keeps its old state.
bool AllLoginPage::isComplete() const {
    if (m_loginState == Running)
        return false;
    if (m_accountEdit->text().isEmpty() || m_passwordEdit->text().isEmpty())
        return false;
    if (codeShown() && m_codeEdit->text().isEmpty())
        return false;
    return true;
}

int AllLoginPage::nextId() const {
    return m_wizard->hasSavedSetting() ? LoginWizard::Page_Setting : LoginWizard::Page_Dir;
}

// If no picture can be had, a message appears and the row stays as it was. A new picture clears
// the typed code, which belonged to the old one, and so the button is disabled until a code is
// entered.
void AllLoginPage::refreshVerificode() {
    QPixmap picture;
    if (!CKdCore::getVerificode(picture)) {
        m_wizard->prompter().info(kLoginFailed, QStringLiteral("验证码服务暂时不可用"));
        return;
    }
    m_pictureLabel->setPixmap(picture);
    m_codeEdit->clear();
    setCodeVisible(true);
}

bool AllLoginPage::checkVerificode() {
    return CKdCore::confirmVerificode(m_codeEdit->text());
}

void AllLoginPage::mousePressEvent(QMouseEvent* event) {
    // A QLabel has no clicked signal, so the page takes the press and tests whether the cursor is
    // over the label.
    if (event->button() == Qt::LeftButton && codeShown() &&
        m_refreshLabel->rect().contains(m_refreshLabel->mapFromGlobal(event->globalPos()))) {
        refreshVerificode();
    }
    QWizardPage::mousePressEvent(event);
}

// Called for each press of the commit button, real or imitated, and works as a state machine. Idle
// starts a login and returns false, which keeps the wizard on the page; Running refuses. When the
// outcome is in, dealLoginStaff sets Failed or Succeeded and presses the button again. That second
// call puts the state back to Idle and returns true only for success. It also takes off the
// imitateClicked connection, so that one outcome presses the button once.
bool AllLoginPage::validatePage() {
    QAbstractButton* commit = wizard()->button(QWizard::CommitButton);
    switch (m_loginState) {
        case Idle: {
            if (codeShown() && !checkVerificode()) {
                // No login is sent with a wrong code, yet it counts as a failure.
                ++m_failCount;
                m_wizard->prompter().info(kLoginFailed, QStringLiteral("验证码不正确"));
                refreshVerificode();
                emit completeChanged();
                return false;
            }
            m_loginState = Running;
            commit->setText(QStringLiteral("登录中..."));
            emit completeChanged();
            QString account = m_accountEdit->text();
            const int slash = account.lastIndexOf(QLatin1Char('\\'));
            // Only the part behind the last backslash is sent: "dept\li" becomes "li".
            if (slash >= 0)
                account = account.mid(slash + 1);
            // The page is the context, so the callback with its bare |this| is dropped if the page
            // is gone when the login ends.
            startLogin(this, account, m_passwordEdit->text(),
                       [this](const LoginOutcome& outcome) { dealLoginStaff(outcome); });
            return false;
        }
        case Running:
            return false;
        case Failed:
            disconnect(this, &AllLoginPage::imitateClicked, nullptr, nullptr);
            m_loginState = Idle;
            // From the third failure on every attempt needs a code.
            if (m_failCount >= 3)
                refreshVerificode();
            commit->setText(QStringLiteral("登录"));
            emit completeChanged();
            return false;
        default:
            disconnect(this, &AllLoginPage::imitateClicked, nullptr, nullptr);
            m_loginState = Idle;
            commit->setText(QStringLiteral("登录"));
            emit completeChanged();
            return true;
    }
}

// Takes the outcome in the GUI thread. On success the user data must be in the wizard before the
// button is pressed, as nextId chooses the next page from it. Result -45 restarts the process and
// neither counts as a failure nor shows a message.
void AllLoginPage::dealLoginStaff(const LoginOutcome& outcome) {
    if (outcome.result == 0) {
        m_loginState = Succeeded;
        m_wizard->setLoginResult(outcome.userName, outcome.features, outcome.userId, outcome.accessToken,
                                 outcome.refreshToken);
    } else if (outcome.result == -45) {
        m_loginState = Failed;
        CKdCore::rebootProcess();
    } else {
        ++m_failCount;
        m_loginState = Failed;
        m_wizard->prompter().info(kLoginFailed, outcome.errorText);
    }
    QAbstractButton* commit = wizard()->button(QWizard::CommitButton);
    commit->setText(QStringLiteral("登录"));
    // The state has left Running, so this enables the button again. It must come before the
    // imitated press, because click() does nothing on a disabled button.
    emit completeChanged();
    // The commit button finishes the step through validatePage with the new state.
    connect(this, &AllLoginPage::imitateClicked, commit, &QAbstractButton::click, Qt::UniqueConnection);
    emit imitateClicked();
}

// ---------------------------------------------------------------------------------------------
// Settings page

SettingPage::SettingPage(LoginWizard* wizard) : m_wizard(wizard) {
    m_text = new QTextEdit(this);
    m_text->setReadOnly(true);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setTextInteractionFlags(Qt::NoTextInteraction);
    m_text->setAttribute(Qt::WA_TranslucentBackground);
    m_text->viewport()->setAutoFillBackground(false);
    m_text->viewport()->setCursor(Qt::ArrowCursor);
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_text->setStyleSheet(QStringLiteral("QTextEdit{background: transparent; color: rgb(80,80,80)}"));
    m_text->setPlainText(
        QStringLiteral("您曾经在本机使用过Tervio，是否保持上一次使用时的设置？\n\n"
                       "设置内容包括本地同步路径和选择性同步设置"));
    m_keepButton = formRadio(QStringLiteral("使用以往设置（建议选择）"), this);
    m_restartButton = formRadio(QStringLiteral("重新开始完整设置"), this);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(50, 235, 50, 45);
    box->addWidget(m_text);
    box->addStretch(130);
    box->addWidget(m_keepButton);
    box->addStretch(35);
    box->addWidget(m_restartButton);
}

void SettingPage::initializePage() {
    m_keepButton->setChecked(true);
    // The text is laid out at the viewport's width, or at 400 while there is none, and the edit
    // gets the resulting height plus 4. There is no scroll bar, so a smaller height would hide the
    // last lines.
    m_text->document()->setTextWidth(m_text->viewport()->width() > 0 ? m_text->viewport()->width() : 400);
    m_text->setFixedHeight(static_cast<int>(m_text->document()->size().height()) + 4);
}

// Also records the choice: whenever QWizard asks for the next page, the wizard gets the current
// state of the radio button. Keeping the old settings passes over both folder pages, and accept
// then does not clear the exclusion list.
int SettingPage::nextId() const {
    const bool keep = m_keepButton->isChecked();
    m_wizard->setFullSetup(!keep);
    return keep ? LoginWizard::Page_Location : LoginWizard::Page_Dir;
}

// ---------------------------------------------------------------------------------------------
// Folder page

DirPage::DirPage(LoginWizard* wizard) : m_wizard(wizard) {
    m_label = formLabel(QStringLiteral("同步目录："), this);
    m_dirEdit = new QLineEdit(this);
    m_dirEdit->setObjectName(QStringLiteral("dirEdit"));
    m_dirEdit->setReadOnly(true);
    m_dirEdit->setStyleSheet(QLatin1String(kEditStyle));
    m_label->setBuddy(m_dirEdit);
    m_chooseButton = new QPushButton(QStringLiteral("更改目录"), this);
    m_chooseButton->setObjectName(QStringLiteral("chooseDirButton"));
    auto* grid = new QGridLayout(this);
    grid->setRowMinimumHeight(0, 30);
    grid->addWidget(m_label, 0, 1);
    grid->addWidget(m_dirEdit, 0, 2);
    grid->addWidget(m_chooseButton, 0, 3);
    grid->setRowStretch(1, 1);
    grid->setContentsMargins(50, 270, 50, 50);
    // Users cannot type into this edit. The field "syncDir", read by the selective-sync page and
    // by accept, holds what initializePage or the chooser wrote, and is empty if this page was
    // never opened.
    registerField(QStringLiteral("syncDir*"), m_dirEdit);
    connect(m_chooseButton, &QPushButton::clicked, this, &DirPage::chooseDirButtonClicked);
}

void DirPage::initializePage() {
    m_dirEdit->setText(withSlash(m_wizard->getSyncDir()));
    m_dirEdit->setCursorPosition(0);
}

// An empty result means that no problem was found. The check against other accounts needs the user
// id from the login and runs only when the first check finds nothing.
QString DirPage::folderProblem(const QString& path) const {
    QString problem = kdrootid::nestedSyncFolderProblem(path);
    if (problem.isEmpty()) {
        problem = kdrootid::otherAccountsFolderProblem(path, m_wizard->getLoginUserId());
    }
    if (!problem.isEmpty()) {
        kdLog::logText("kdsync", kdLog::KD_WARN, problem);
    }
    return problem;
}

// Only the answer to choose again keeps the loop going. A cancelled chooser and each refusal end
// it with the former folder, the edit and m_mergeConfirmed untouched; nothing is stored until the
// path has passed the tests for length, disk and folder problems.
void DirPage::chooseDirButtonClicked() {
    for (;;) {
        const QString chosen = m_wizard->prompter().chooseFolder(QStringLiteral("选择同步文件夹"),
                                                                 chooserStart(m_wizard->getSyncDir()));
        if (chosen.isEmpty())
            return;
        // The sync folder is a subfolder with a fixed name, here F, in the chosen one: "/home/u"
        // gives "/home/u/F" from appendPathPart and "/home/u/F/" after withSlash. The length limit
        // below counts this whole path with its closing '/'.
        const QString path = withSlash(forwardSlashes(LoginWizard::appendPathPart(chosen, kFolderName)));
        if (path.size() > LoginWizard::kMaxRootLength) {
            m_wizard->prompter().info(kHint,
                                      QStringLiteral("同步文件夹目录路径过长，请选择长度不超过%1的目录")
                                          .arg(LoginWizard::kMaxRootLength));
            return;
        }
        // The folder may not exist yet; isFixedLocalDisk then judges its nearest existing parent.
        if (!m_wizard->isFixedDisk(path)) {
            m_wizard->prompter().info(kHint, QStringLiteral("请选择本地磁盘上的目录！"));
            return;
        }
        const QString problem = folderProblem(path);
        if (!problem.isEmpty()) {
            m_wizard->prompter().info(kHint, problem);
            return;
        }
        if (QFileInfo::exists(path)) {
            const int answer = m_wizard->prompter().question(
                QStringLiteral("Tervio"),
                QStringLiteral(
                    "当前已存在一个叫Vantrel的同步目录，需要将此目录下的\n所有文件合并到您的Tervio吗？"),
                QStringLiteral("合并"), QStringLiteral("更改"));
            if (answer != 0)
                continue;  // choose again
            // Remembered so that validatePage does not ask the same question again. For a new
            // folder the flag is cleared: should the folder appear on disk before Next is pressed,
            // validatePage asks.
            m_mergeConfirmed = true;
        } else {
            m_mergeConfirmed = false;
        }
        // The path goes to two places that must agree: the edit feeds the field "syncDir", and the
        // wizard's copy is what validatePage tests.
        m_dirEdit->setText(path);
        m_dirEdit->setCursorPosition(0);
        m_wizard->setSyncDir(path);
        return;
    }
}

// The folder is tested again here, since the default one never went through the chooser and the
// disk may have changed in the meantime. After the answer to change it, the result is false even
// if a new folder was picked, so the next press of Next tests that one.
bool DirPage::validatePage() {
    const QString dir = m_wizard->getSyncDir();
    const QString problem = folderProblem(dir);
    if (!problem.isEmpty()) {
        m_wizard->prompter().info(kHint, problem);
        return false;
    }
    if (!QFileInfo::exists(dir) || m_mergeConfirmed)
        return true;
    const int answer =
        m_wizard->prompter().question(QStringLiteral("合并已存在的Tervio目录？"),
                                      QStringLiteral("当前已存在一个叫Vantrel的同步目录，需要将此目录下的\n所"
                                                     "有文件合并到您的Tervio还是重新选择其他目录？"),
                                      QStringLiteral("合并"), QStringLiteral("更改"));
    if (answer != 0) {
        chooseDirButtonClicked();
        return false;
    }
    m_mergeConfirmed = true;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Selective-sync page

SelectiveSyncPage::SelectiveSyncPage(LoginWizard* wizard) : m_wizard(wizard) {
    m_allButton = formRadio(QStringLiteral("我想同步我的Tervio上“所有”目录到本机"), this);
    m_partButton = formRadio(QStringLiteral("我想同步我的Tervio上“部分”目录到本机"), this);
    m_chooseButton = new QPushButton(QStringLiteral("选择性同步"), this);
    m_chooseButton->setObjectName(QStringLiteral("selectiveSyncButton"));
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(50, 260, 50, 50);
    box->addWidget(m_allButton);
    box->addStretch(20);
    box->addWidget(m_partButton);
    box->addStretch(15);
    auto* row = new QHBoxLayout();
    row->addWidget(m_chooseButton);
    row->addStretch(1);
    box->addLayout(row);
    connect(m_partButton, &QRadioButton::toggled, this, &SelectiveSyncPage::OnSelSyncToggledSlot);
    connect(m_chooseButton, &QPushButton::clicked, this, &SelectiveSyncPage::OnChooseSelSyncClicked);
}

void SelectiveSyncPage::initializePage() {
    if (m_selective)
        m_partButton->setChecked(true);
    else
        m_allButton->setChecked(true);
    // setChecked emits toggled only when the state changes, so the button is also set here
    // directly.
    m_chooseButton->setEnabled(m_selective);
}

void SelectiveSyncPage::OnSelSyncToggledSlot(bool checked) {
    m_selective = checked;
    m_chooseButton->setEnabled(checked);
}

void SelectiveSyncPage::OnChooseSelSyncClicked(bool) {
    QString folder = forwardSlashes(m_wizard->field(QStringLiteral("syncDir")).toString());
    // The folder is kept in memory until the wizard is accepted.
    folder = folder.isEmpty() ? m_wizard->savedRootDir() : withSlash(folder);
    // The tree is loaded in the GUI thread, and events wait until that returns. Hence repaint(),
    // which draws the new caption at once where update() would wait for the event loop. Cursor and
    // caption are restored before the result is tested, so both success and failure get them back.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_chooseButton->setText(QStringLiteral("请稍候..."));
    m_chooseButton->repaint();
    FolderTreeLoader loader;
    FolderInfoVector folders;
    const bool ok = loader.getServerDirTree(m_wizard->getLoginUserId(), folder.toStdWString(), folders);
    m_chooseButton->setText(QStringLiteral("选择性同步"));
    QApplication::restoreOverrideCursor();
    if (!ok) {
        const QString text = QString::fromStdWString(loader.m_errorText);
        kdLog::logText("kdsync", kdLog::KD_ERROR, kdLog::escapeControls(text));
        m_wizard->prompter().info(kHint, text);
        return;
    }
    // Over the wizard: without a parent the window manager may place it behind the wizard, which
    // keeps the input while it waits.
    CKdExcludeDlg dlg(m_wizard, folder.toStdWString(), &folders, m_wizard->getExclusionList());
    // The excluded paths are absolute and begin with |folder|. Noting it lets accept move them if
    // the user goes back and picks another folder.
    if (dlg.exec() == QDialog::Accepted)
        m_wizard->setExclusionRoot(folder);
}

// ---------------------------------------------------------------------------------------------
// The wizard

LoginWizard::LoginWizard(const std::vector<UserSettingInfo>* savedSettings, const QString& defaultSyncDir,
                         std::vector<std::wstring>* excludedPaths, UiPrompter* prompter,
                         FixedDiskPredicate fixedDisk)
    : QWizard(nullptr),
      m_savedSettings(savedSettings),
      m_syncDir(defaultSyncDir),
      m_excludedPaths(excludedPaths),
      m_prompter(prompter),
      m_fixedDisk(fixedDisk ? std::move(fixedDisk) : FixedDiskPredicate(isFixedLocalDisk)) {
    // Without a prompter from outside, the wizard makes and owns one. A given one, like the saved
    // settings and the exclusion list, is only pointed to and must outlive the wizard. An empty
    // disk test falls back on isFixedLocalDisk.
    if (!m_prompter) {
        m_ownPrompter = std::make_unique<QtUiPrompter>(this);
        m_prompter = m_ownPrompter.get();
    }
    setObjectName(QStringLiteral("LoginWizard"));
    kdform::useFormFont(this);
    setWizardStyle(QWizard::ModernStyle);
    setOption(QWizard::NoBackButtonOnStartPage, true);
    setOption(QWizard::NoCancelButton, true);
    setWindowFlags(Qt::WindowCloseButtonHint);
    // The page ids are also indexes into the picture table of pageCustomized, so a new page needs
    // an entry there at its place.
    setPage(Page_Login, new AllLoginPage(this));
    setPage(Page_Setting, new SettingPage(this));
    setPage(Page_Dir, new DirPage(this));
    setPage(Page_SelectiveSync, new SelectiveSyncPage(this));
    setPage(Page_Location, new LocationPage);
    setPage(Page_Net, new NetPage);
    setPage(Page_Status, new StatusPage);
    setPage(Page_Welcome, new WelcomePage);
    setStartId(Page_Login);
    setMinimumSize(505, 450);
    setMaximumSize(505, 450);
    setWindowTitle(QStringLiteral("登录"));
    setWindowIcon(TrayArtwork::icon(QStringLiteral("logo.png")));
    connect(this, &QWizard::currentIdChanged, this, &LoginWizard::pageCustomized);
    connect(this, &QWizard::customButtonClicked, this, &LoginWizard::skipClicked);
    pageCustomized(Page_Login);
}

LoginWizard::~LoginWizard() = default;

// The result ends in a separator only if |path| did: "/home/u/" and "F" give "/home/u/F/", while
// "/home/u" gives "/home/u/F". A path without a '/' is taken as one with backslashes.
QString LoginWizard::appendPathPart(const QString& path, const QString& name) {
    const QChar sep = path.contains(QLatin1Char('/')) ? QLatin1Char('/') : QLatin1Char('\\');
    return path.endsWith(sep) ? path + name + sep : path + sep + name;
}

// Keeps the outcome for nextId, the folder checks and the getters, and signs in the shared API
// client, which startLogin leaves alone.
void LoginWizard::setLoginResult(const QString& userName, const QString& features, qint64 userId,
                                 const QString& accessToken, const QString& refreshToken) {
    m_userName = userName;
    m_features = features;
    m_loginUserId = userId;
    m_accessToken = accessToken;
    m_refreshToken = refreshToken;
    // The folder tree of the selective-sync page is read as this user.
    TervioAPI::getInstance().backgroundLogin(userId, accessToken, refreshToken);
}

// Both the id and the account name must match, while savedRootDir compares the id alone. User id 0
// matches nothing, not even a saved entry with id 0.
bool LoginWizard::hasSavedSetting() const {
    if (!m_savedSettings || m_loginUserId == 0)
        return false;
    for (const UserSettingInfo& s : *m_savedSettings) {
        if (s.userID == m_loginUserId && s.account == m_userName)
            return true;
    }
    return false;
}

QString LoginWizard::savedRootDir() const {
    if (m_savedSettings) {
        for (const UserSettingInfo& s : *m_savedSettings) {
            if (s.userID == m_loginUserId)
                return s.rootDir;
        }
    }
    return QString();
}

void LoginWizard::getLoginAccount(qint64& userId, QString& accessToken, QString& refreshToken) const {
    userId = m_loginUserId;
    accessToken = m_accessToken;
    refreshToken = m_refreshToken;
}

void LoginWizard::getUserSettingInfo(UserSettingInfo& out) const {
    out.account = m_userName;
    out.userID = m_loginUserId;
    out.rootDir = m_syncDir;
}

void LoginWizard::getUserInfo(LoginUserRecord& out) const {
    out.userId = m_loginUserId;
    out.features = m_features;
    out.loginTime = QDateTime::currentMSecsSinceEpoch();
}

// Settles the results before QDialog::accept ends the dialog. The folder comes first, because the
// move of the exclusions compares with it. An empty field means that the folder page set none, and
// the saved folder is taken.
void LoginWizard::accept() {
    const QString dir = forwardSlashes(field(QStringLiteral("syncDir")).toString());
    m_syncDir = dir.isEmpty() ? savedRootDir() : withSlash(dir);
    // "All folders" undoes a list edited under "some folders" before.
    auto* selective = qobject_cast<SelectiveSyncPage*>(page(Page_SelectiveSync));
    if (m_fullSetup && m_excludedPaths && selective && selective->allButton()->isChecked())
        m_excludedPaths->clear();
    // Chosen under another folder (the folder page was changed afterwards): the same folders
    // under the final one.
    if (m_excludedPaths && !m_exclusionRoot.isEmpty() && m_exclusionRoot != m_syncDir) {
        // With "/a/F/" as the old root and "/b/F/" as the new one, "/a/F/x/" becomes "/b/F/x/";
        // paths with another start stay as they are. The root is updated afterwards, so a second
        // accept does not move them again.
        const std::wstring from = m_exclusionRoot.toStdWString();
        const std::wstring to = m_syncDir.toStdWString();
        for (std::wstring& path : *m_excludedPaths) {
            if (path.compare(0, from.size(), from) == 0)
                path = to + path.substr(from.size());
        }
        m_exclusionRoot = m_syncDir;
    }
    QDialog::accept();
}

// Gives each newly opened page its picture, buttons and captions. An id outside the table is
// ignored, such as the -1 that QWizard uses for no page.
void LoginWizard::pageCustomized(int id) {
    static const char* const pictures[] = {"background.png", "background.png", "background.png",
                                           "background.png", "tut1.png",       "tut2.png",
                                           "tut3.png",       "welcome.png"};
    if (id < 0 || id > Page_Welcome)
        return;
    kdLog::logText("kdsync", kdLog::KD_INFO, QStringLiteral("登录向导：第%1页").arg(id));
    m_picture = QLatin1String(pictures[id]);
    QList<QWizard::WizardButton> layout{QWizard::Stretch};
    switch (id) {
        case Page_Login:
            // Both are listed, but on a commit page QWizard shows Commit and hides Next.
            layout << QWizard::NextButton << QWizard::CommitButton;
            break;
        case Page_Setting:
            layout << QWizard::NextButton;
            break;
        case Page_Dir:
        case Page_SelectiveSync:
            layout << QWizard::BackButton << QWizard::NextButton;
            break;
        case Page_Welcome:
            layout << QWizard::BackButton << QWizard::FinishButton;
            break;
        default:
            layout << QWizard::BackButton << QWizard::CustomButton1 << QWizard::NextButton;
            break;
    }
    setButtonLayout(layout);
    setButtonText(QWizard::NextButton, QStringLiteral("下一步"));
    setButtonText(QWizard::CommitButton, QStringLiteral("登录"));
    setButtonText(QWizard::BackButton, QStringLiteral("上一步"));
    setButtonText(QWizard::CustomButton1, QStringLiteral("跳过"));
    setButtonText(QWizard::FinishButton, QStringLiteral("完成"));
    // The page's picture lies under every part of the window that paints a background.
    const QBrush picture(WizardArtwork::picture(m_picture, QSize(505, 450)));
    QPalette pal = palette();
    pal.setBrush(QPalette::Window, picture);
    pal.setBrush(QPalette::Base, picture);
    setPalette(pal);
    update();
    // The picture pages have nothing to type into: the focus goes to the button that leads on, so
    // that Enter goes forward (left on "上一步", it would lead back), once the switch is complete.
    if (id >= Page_Location) {
        const QWizard::WizardButton forward =
            id == Page_Welcome ? QWizard::FinishButton : QWizard::NextButton;
        QMetaObject::invokeMethod(
            this,
            [this, id, forward]() {
                // The call was queued, so the wizard may be on another page by now: skipClicked
                // can run through several in one go, and only the page it ends on may take the
                // focus.
                if (currentId() == id) {
                    if (QAbstractButton* b = button(forward))
                        b->setFocus(Qt::OtherFocusReason);
                }
            },
            Qt::QueuedConnection);
    }
}

// Goes page by page, as next() asks each page's validatePage. If the id does not change, a page
// has refused, and the loop stops instead of running forever.
void LoginWizard::skipClicked(int) {
    while (currentId() != Page_Welcome && currentId() >= 0) {
        const int before = currentId();
        next();
        if (currentId() == before)
            break;
    }
}
