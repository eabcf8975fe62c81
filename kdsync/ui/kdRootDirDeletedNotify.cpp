/*
 * Builds the window shown when the sync folder is gone, and supplies the same wording as plain
 * text for a message box. The text helpers below feed both the constructor's labels and
 * questionText(), so the two forms cannot drift apart. Child widgets sit at fixed coordinates,
 * while paintEvent() draws the background and the error picture behind them.
 */
#include "kdsync/ui/kdRootDirDeletedNotify.h"

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QTextEdit>

#include "kdsync/core/tray/TrayArtwork.h"
#include "kdsync/ui/internal/FormParts.h"

namespace {

QString headlineText() {
    return QStringLiteral("由于同步目录被移走或删除，您的Tervio暂时无法工作");
}
QString foundLead() {
    return QStringLiteral("如果您可以找回您的目录：");
}
QString lostLead() {
    return QStringLiteral("如果您已无法找回您的同步目录：");
}
QString reloginText() {
    return QStringLiteral("您也可以点击下方“重新登录”按钮，重新从云端恢复您云盘的内容。");
}

}  // namespace

kdRootDirDeletedNotify::kdRootDirDeletedNotify(const QString& rootPath, QWidget* /*parent*/)
    : QDialog(nullptr) {
    setObjectName(QStringLiteral("kdRootDirDeletedNotify"));
    // The size is not locked: after a resize the gradient and picture follow, but the widgets keep
    // their coordinates.
    resize(541, 443);
    setEnabled(true);
    setWindowTitle(QStringLiteral("Tervio"));
    kdform::useFormFont(this);

    m_exitButton = new QPushButton(QStringLiteral("退出"), this);
    m_exitButton->setObjectName(QStringLiteral("exitButton"));
    m_exitButton->setGeometry(340, 400, 75, 23);
    m_reloginButton = new QPushButton(QStringLiteral("重新登录"), this);
    m_reloginButton->setObjectName(QStringLiteral("reloginButton"));
    m_reloginButton->setGeometry(440, 400, 75, 23);

    QLabel* headline = kdform::label(this, "label", headlineText(), QRect(35, 200, 461, 31));
    QFont bold = headline->font();
    bold.setPixelSize(14);
    bold.setWeight(QFont::Bold);
    headline->setFont(bold);

    m_textNofity = new QTextEdit(this);
    m_textNofity->setObjectName(QStringLiteral("textNofity"));
    // Taller and wider than a two-line box: the path can be long and must stay readable.
    m_textNofity->setGeometry(33, 270, 463, 56);
    m_textNofity->document()->setDocumentMargin(2);
    m_textNofity->setReadOnly(true);
    m_textNofity->setFrameShape(QFrame::NoFrame);
    m_textNofity->setAcceptDrops(false);

    // From top to bottom the window reads label_2 at 250, the path box from 270 to 326, label_4 at
    // 330 and label_3 at 350; the creation order differs.
    kdform::label(this, "label_2", foundLead(), QRect(35, 250, 461, 21));
    kdform::label(this, "label_3", reloginText(), QRect(35, 350, 461, 21));
    kdform::label(this, "label_4", lostLead(), QRect(35, 330, 461, 21));

    connect(m_exitButton, &QPushButton::clicked, this, &QDialog::accept);
    // accept() yields 1 and closing yields 0, so this code, 2, stays distinguishable after exec().
    connect(m_reloginButton, &QPushButton::clicked, this, [this]() { done(kReloginChosen); });

    setWindowIcon(TrayArtwork::icon(QStringLiteral("logo.png")));
    QPalette palette = m_textNofity->palette();
    // Alpha 0 hides the red entirely and lets the dialog's own painting show through the box.
    palette.setColor(QPalette::Base, QColor(255, 0, 0, 0));
    m_textNofity->setPalette(palette);
    // Plain text: a folder name may hold '<' or '&'.
    m_textNofity->setPlainText(noticeText(rootPath));
}

kdRootDirDeletedNotify::~kdRootDirDeletedNotify() = default;

// Joined with + rather than arg(), so a folder named "%1" appears unchanged.
QString kdRootDirDeletedNotify::noticeText(const QString& rootPath) {
    return QStringLiteral("请将它移回原来的位置：") + rootPath +
           QStringLiteral(" 。Tervio会等待目录回来，然后自动继续同步，无需退出或重启。");
}

// The path goes in unescaped, so the result has to be displayed as plain text.
QString kdRootDirDeletedNotify::questionText(const QString& rootPath) {
    return headlineText() + QStringLiteral("。\n\n") + foundLead() + noticeText(rootPath) +
           QStringLiteral("\n\n") + lostLead() + reloginText();
}

void kdRootDirDeletedNotify::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, QColor(0xE3, 0xF2, 0xFD));
    // At a height of 443 the fade ends near y = 199, just above the headline at 200.
    g.setColorAt(0.45, Qt::white);
    g.setColorAt(1, Qt::white);
    p.fillRect(rect(), g);
    const int size = 150;
    p.drawPixmap((width() - size) / 2, 30, TrayArtwork::pixmap(QStringLiteral("tray_error.png"), size));
    QDialog::paintEvent(event);
}
