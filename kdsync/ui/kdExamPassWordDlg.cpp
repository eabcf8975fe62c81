/*
 * Asks for the password again and accepts only when the login succeeds for the user who is current
 * in the settings. onOkSlot first checks the picture code if its row is shown, then starts the
 * login, whose outcome comes back to dealLoginStaff. That stores the new tokens and accepts, or
 * counts a failure, and from the third failure on it asks for the picture code as well.
 * m_loginRunning spans the time from onOkSlot to dealLoginStaff and keeps a second login from
 * starting in between.
 */
#include "kdsync/ui/kdExamPassWordDlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "kdsync/core/CKdCore.h"
#include "kdsync/core/tray/TrayArtwork.h"
#include "kdsync/ui/UiPrompter.h"
#include "kdsync/ui/internal/FormParts.h"

kdExamPassWordDlg::kdExamPassWordDlg(GlobalSettingInfo* settings, const UserSettingInfo* user,
                                     UiPrompter* prompter, QWidget* parent)
    : QDialog(parent), m_settings(settings), m_user(user), m_prompter(prompter) {
    // A prompter passed in is not owned here and has to outlive the dialog. Otherwise the dialog
    // makes its own, with itself as the parent of the boxes, and m_ownPrompter keeps that one
    // alive.
    if (!m_prompter) {
        m_ownPrompter = std::make_unique<QtUiPrompter>(this);
        m_prompter = m_ownPrompter.get();
    }
    setObjectName(QStringLiteral("kdExamPassWordDlg"));
    setWindowModality(Qt::ApplicationModal);
    resize(370, 158);
    setWindowTitle(QStringLiteral("密码安全验证"));
    setWindowIcon(TrayArtwork::icon(QStringLiteral("logo.png")));
    kdform::useFormFont(this);

    m_headline = kdform::label(this, "label_3", QStringLiteral("为了您的账号安全，请重新输入密码进行验证"),
                               QRect(59, 10, 261, 16));
    m_accountLabel = kdform::label(this, "label_account", QStringLiteral("账号："), QRect(43, 23, 36, 16));
    m_accountEdit = new QLineEdit(this);
    m_accountEdit->setObjectName(QStringLiteral("accountEdit"));
    m_accountEdit->setReadOnly(true);
    m_passwordLabel = kdform::label(this, "label_password", QStringLiteral("密码："), QRect(43, 51, 36, 16));
    m_passwordEdit = new QLineEdit(this);
    m_passwordEdit->setObjectName(QStringLiteral("passwordEdit"));
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_variCodeLabel =
        kdform::label(this, "label_variCode", QStringLiteral("验证码："), QRect(36, 78, 48, 16));
    m_variCodeEdit = new QLineEdit(this);
    m_variCodeEdit->setObjectName(QStringLiteral("variCodeEdit"));
    m_refreshLabel =
        kdform::label(this, "label_showNewVaricode", QStringLiteral("看不清？"), QRect(36, 100, 48, 16));
    m_refreshLabel->setStyleSheet(QStringLiteral("color: rgb(150,80,80)"));
    m_refreshLabel->setCursor(Qt::PointingHandCursor);
    m_imageLabel =
        kdform::label(this, "label_varicodeImage", QStringLiteral("验证码图片"), QRect(90, 100, 60, 16));
    m_changeUserButton = new QPushButton(QStringLiteral("更改用户"), this);
    m_changeUserButton->setObjectName(QStringLiteral("changeUser"));
    // Push buttons in a dialog are auto-default, so Enter in a field could otherwise press this
    // button, the first one made, and reject the dialog.
    m_changeUserButton->setAutoDefault(false);
    m_okButton = new QPushButton(QStringLiteral("确定"), this);
    m_okButton->setObjectName(QStringLiteral("okButton"));
    m_cancelButton = new QPushButton(QStringLiteral("退出"), this);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    for (QPushButton* b : {m_changeUserButton, m_okButton, m_cancelButton})
        b->setFixedHeight(23);

    auto* fields = m_fields = new QGridLayout();
    fields->setVerticalSpacing(16);
    fields->addWidget(m_accountLabel, 0, 0);
    fields->addWidget(m_accountEdit, 0, 1);
    fields->addWidget(m_passwordLabel, 1, 0);
    fields->addWidget(m_passwordEdit, 1, 1);
    fields->addWidget(m_variCodeLabel, 2, 0);
    fields->addWidget(m_variCodeEdit, 2, 1);
    fields->addWidget(m_refreshLabel, 3, 0);
    fields->addWidget(m_imageLabel, 3, 1);
    for (QLineEdit* e : {m_accountEdit, m_passwordEdit, m_variCodeEdit})
        e->setFixedHeight(20);
    auto* buttons = new QGridLayout();
    buttons->addWidget(m_changeUserButton, 0, 0);
    buttons->addWidget(m_okButton, 0, 1);
    buttons->addWidget(m_cancelButton, 0, 2);
    auto* box = m_box = new QVBoxLayout(this);
    box->setContentsMargins(30, 50, 30, 10);
    box->setSpacing(0);
    // The window keeps its sizes (370 x 158, 370 x 200 with the code); the rows are sized to fit.
    box->setSizeConstraint(QLayout::SetNoConstraint);
    box->addLayout(fields);
    box->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Minimum));
    box->addLayout(buttons);
    // The headline stays at its place above the fields, over the width of the window.
    m_headline->setGeometry(30, 14, 310, 20);
    m_headline->setAlignment(Qt::AlignCenter);

    for (QWidget* w :
         std::initializer_list<QWidget*>{m_variCodeLabel, m_variCodeEdit, m_refreshLabel, m_imageLabel})
        w->hide();
    connect(m_cancelButton, &QPushButton::clicked, this, &kdExamPassWordDlg::onExitSlot);
    connect(m_okButton, &QPushButton::clicked, this, &kdExamPassWordDlg::onOkSlot);
    connect(m_changeUserButton, &QPushButton::clicked, this, &kdExamPassWordDlg::changeUserToLoginSlot);
    connect(m_passwordEdit, &QLineEdit::textChanged, this, &kdExamPassWordDlg::passwordEditSlot);
    setWindowFlags(Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    // |user| may be null: the field is then empty, and onOkSlot logs in with an empty account.
    m_accountEdit->setText(m_user ? m_user->account : QString());
    m_okButton->setEnabled(false);
    // The account is only shown: the password is what the user types.
    m_passwordEdit->setFocus();
}

kdExamPassWordDlg::~kdExamPassWordDlg() = default;

bool kdExamPassWordDlg::codeShown() const {
    // isHidden looks at the field's own state. isVisible would also be false while the dialog
    // itself is not on screen, even with the row switched on.
    return !m_variCodeEdit->isHidden();
}

void kdExamPassWordDlg::updateOk() {
    // One login at a time: a second click would only race the first.
    m_okButton->setEnabled(!m_passwordEdit->text().isEmpty() && !m_loginRunning);
}

void kdExamPassWordDlg::passwordEditSlot(const QString&) {
    updateOk();
}

// With true this is also the refresh: each call fetches another picture and clears the code typed
// so far.
void kdExamPassWordDlg::showVerificode(bool show) {
    if (!show) {
        m_fields->setVerticalSpacing(16);
        m_box->setContentsMargins(30, 50, 30, 10);
        resize(370, 165);
        for (QWidget* w :
             std::initializer_list<QWidget*>{m_variCodeLabel, m_variCodeEdit, m_refreshLabel, m_imageLabel})
            w->hide();
        return;
    }
    QPixmap picture;
    // The picture is fetched before anything is moved or shown. On failure the dialog stays as it
    // was, so a row that was hidden stays hidden and onOkSlot asks for no code.
    if (!CKdCore::getVerificode(picture)) {
        m_prompter->info(QStringLiteral("登录失败"), QStringLiteral("验证码服务暂时不可用"));
        return;
    }
    // Four rows in 200 pixels: closer rows and a slightly higher start.
    m_fields->setVerticalSpacing(8);
    m_box->setContentsMargins(30, 44, 30, 10);
    resize(370, 200);
    m_imageLabel->setPixmap(picture);
    m_variCodeEdit->clear();
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_variCodeLabel, m_variCodeEdit, m_refreshLabel, m_imageLabel})
        w->show();
}

void kdExamPassWordDlg::mousePressEvent(QMouseEvent* event) {
    // A QLabel has no clicked signal, so the dialog looks at the press itself. The global position
    // is mapped into the label's own coordinates, because rect() starts at (0, 0). Without
    // codeShown, a press on the place of the hidden label would fetch a picture too.
    if (event->button() == Qt::LeftButton && codeShown() &&
        m_refreshLabel->rect().contains(m_refreshLabel->mapFromGlobal(event->globalPos()))) {
        showVerificode(true);
    }
    QDialog::mousePressEvent(event);
}

void kdExamPassWordDlg::onOkSlot() {
    // updateOk disables the button during a login; this also stops a call of the slot that does
    // not come from the button.
    if (m_loginRunning)
        return;
    // A wrong code ends the attempt before any login is started. It counts as a failure, and a new
    // picture replaces the old one.
    if (codeShown() && !CKdCore::confirmVerificode(m_variCodeEdit->text())) {
        ++m_failCount;
        m_prompter->info(QStringLiteral("登录失败"), QStringLiteral("验证码不正确"));
        showVerificode(true);
        return;
    }
    // Set before startLogin, so that the order holds even if the outcome arrives within that call.
    // Set afterwards, the flag would then stay true and the OK button would stay disabled.
    m_loginRunning = true;
    updateOk();
    startLogin(this, m_user ? m_user->account : QString(), m_passwordEdit->text(),
               [this](const LoginOutcome& outcome) { dealLoginStaff(outcome); });
}

void kdExamPassWordDlg::dealLoginStaff(const LoginOutcome& outcome) {
    m_loginRunning = false;
    updateOk();
    // The tokens are replaced only when the login belongs to curUserID, so another user's login
    // cannot overwrite those of the current one. Without settings there is nothing to match, and
    // no login is accepted.
    if (outcome.result == 0 && m_settings && outcome.userId == m_settings->curUserID) {
        m_settings->accessToken = outcome.accessToken;
        m_settings->refreshToken = outcome.refreshToken;
        accept();
        return;
    }
    // The password was right, but for a different user id, or there are no settings: this counts
    // as a failure like a refused login.
    if (outcome.result == 0) {
        ++m_failCount;
        m_prompter->warning(QStringLiteral("验证失败"), QStringLiteral("账号信息错误"));
    } else if (outcome.result == -45) {
        // This result shows no message and leaves m_failCount alone.
        CKdCore::rebootProcess();
    } else {
        ++m_failCount;
        m_prompter->warning(QStringLiteral("验证失败"), outcome.errorText);
    }
    // Nothing here sets the count back, so after the third failure each further one brings a new
    // picture. With two failures counted, the next wrong password makes three and the code row
    // appears.
    if (m_failCount >= 3)
        showVerificode(true);
}

void kdExamPassWordDlg::changeUserToLoginSlot() {
    // onExitSlot ends in the same rejection, and only this flag tells the two apart, so it is set
    // before reject ends the dialog.
    m_changeUser = true;
    reject();
}

void kdExamPassWordDlg::onExitSlot() {
    reject();
}
