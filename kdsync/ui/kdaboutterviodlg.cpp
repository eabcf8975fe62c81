#include "kdsync/ui/kdaboutterviodlg.h"

#include <QFont>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>

#include "kdsync/core/tray/TrayArtwork.h"
#include "kdsync/ui/internal/FormParts.h"
#include "platform/sys/BrowserLauncher.h"

namespace {

const char kVersion[] = "1.3.3";

QString anchor(const QUrl& url, const QString& shown) {
    if (!url.isValid() || url.isEmpty())
        return shown.toHtmlEscaped();
    // The two-argument arg() substitutes in one pass; chained calls would take the "%2" of an
    // encoded "%2F" in the address for a marker.
    return QStringLiteral("<a href=\"%1\">%2</a>")
        .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), shown.toHtmlEscaped());
}

// Widens the labels of one row to their text and places each right after the one before.
void fitRow(std::initializer_list<QLabel*> row) {
    // -1 means no label has been placed yet, so the first one keeps its left edge.
    int right = -1;
    for (QLabel* l : row) {
        QRect g = l->geometry();
        const QSize hint = l->sizeHint();
        // Labels only ever move right: one at 102 that is 91 wide ends at 192, so a neighbour
        // designed for 179 moves to 196.
        if (right >= 0)
            g.moveLeft(qMax(g.left(), right + 4));
        g.setWidth(qMax(g.width(), hint.width()));
        // Missing height is split around the centre: 16 against a hint of 21 adds 2 above and 3
        // below.
        if (g.height() < hint.height())
            g.adjust(0, -(hint.height() - g.height()) / 2, 0, (hint.height() - g.height() + 1) / 2);
        l->setGeometry(g);
        right = g.right();
    }
}

void openInBrowser(const QString& link) {
    if (kdsys::isOpenableWebUrl(link))
        kdsys::browserLauncher().openUrl(link);
}

}  // namespace

kdaboutterviodlg::kdaboutterviodlg(const QUrl& homePage, const QUrl& termsPage, QWidget* /*parent*/)
    : QDialog(nullptr) {
    setObjectName(QStringLiteral("kdaboutterviodlg"));
    setFixedSize(504, 287);
    setAutoFillBackground(false);
    setWindowTitle(QStringLiteral("关于Tervio"));
    kdform::useFormFont(this);

    kdform::label(this, "label_2", QStringLiteral("版本: Tervio"), QRect(102, 182, 91, 16));
    kdform::label(this, "label_copyright", QString(), QRect(102, 229, 381, 16))
        ->setText(QStringLiteral("Copyright © Tervio 保留所有权利。"));
    m_okButton = new QPushButton(QStringLiteral("关闭"), this);
    m_okButton->setObjectName(QStringLiteral("okButton"));
    m_okButton->setGeometry(420, 260, 71, 21);
    m_okButton->setStyleSheet(QStringLiteral(
        "QPushButton { border: 1px solid #8fb4d9; border-radius: 3px; color: #1f3b57;"
        " background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #dbe8f5); }"
        "QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff,"
        " stop:1 #c7dcf0); }"
        "QPushButton:pressed { background: #c7dcf0; }"));
    kdform::label(this, "label_link1", QStringLiteral("主页:"), QRect(102, 206, 51, 16));
    kdform::label(this, "label_Appversion", QString(), QRect(179, 182, 261, 16));
    // The address as the user would type it: host, and the port when it is not the scheme's own.
    QString shownHome = homePage.host().isEmpty() ? homePage.toString() : homePage.host();
    // port() is -1 when the URL names none. A URL with host, port 8080 and a path shows as
    // host:8080, without the path.
    if (!homePage.host().isEmpty() && homePage.port() != -1) {
        shownHome += QStringLiteral(":%1").arg(homePage.port());
    }
    m_link = kdform::label(this, "label_link", anchor(homePage, shownHome), QRect(138, 204, 151, 16));
    m_termsLink = kdform::label(this, "service_terms_link", anchor(termsPage, QStringLiteral("服务协议")),
                                QRect(290, 202, 54, 21));
    for (QLabel* l : {m_link, m_termsLink}) {
        l->setTextFormat(Qt::RichText);
        l->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
        // QLabel must not open links itself, otherwise linkActivated is not emitted and the check
        // in openInBrowser() is bypassed.
        l->setOpenExternalLinks(false);
        connect(l, &QLabel::linkActivated, this, &openInBrowser);
    }

    connect(m_okButton, &QPushButton::clicked, this, &kdaboutterviodlg::onOk);
    QLabel* version = findChild<QLabel*>(QStringLiteral("label_Appversion"));
    // The text has to be set before fitRow(), which measures it through sizeHint().
    version->setText(QLatin1String(kVersion));
    // Each row's labels get the room their text needs and follow one another.
    fitRow({findChild<QLabel*>(QStringLiteral("label_2")), version});
    fitRow({findChild<QLabel*>(QStringLiteral("label_link1")), m_link, m_termsLink});
    fitRow({findChild<QLabel*>(QStringLiteral("label_copyright"))});
    // This replaces the whole flag set and would hide a visible window, so it is done before the
    // first show.
    setWindowFlags(Qt::WindowCloseButtonHint);
    setWindowIcon(TrayArtwork::icon(QStringLiteral("logo.png")));
}

kdaboutterviodlg::~kdaboutterviodlg() = default;

void kdaboutterviodlg::onOk() {
    // Hides the dialog without deleting it, so the same object can be shown again.
    accept();
}

void kdaboutterviodlg::showAndRaise() {
    // Modality takes effect on showing, hence the order. If the dialog is already visible, show()
    // changes nothing and the next two calls bring it forward.
    setWindowModality(Qt::WindowModal);
    show();
    raise();
    activateWindow();
}

void kdaboutterviodlg::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient band(0, 0, 0, 165);
    band.setColorAt(0, QColor(0x1E, 0x88, 0xE5));
    band.setColorAt(1, QColor(0x15, 0x65, 0xC0));
    p.fillRect(QRect(0, 0, width(), 165), band);
    // The lower area is 122 pixels high at a height of 287; the text rows begin inside it, at 182.
    p.fillRect(QRect(0, 165, width(), height() - 165), QColor(0xF7, 0xFA, 0xFD));
    p.drawPixmap(102, 40, TrayArtwork::pixmap(QStringLiteral("logo.png"), 88));
    QFont title = font();
    title.setPixelSize(40);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRect(206, 40, 280, 56), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Tervio"));
    QDialog::paintEvent(event);
}
