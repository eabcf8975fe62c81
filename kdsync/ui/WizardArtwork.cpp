/*
 * Paints the wizard's pictures from gradients, simple shapes, captions and the pixmaps of
 * TrayArtwork. WizardArtwork::picture picks one drawing function by name and gives it a painter on
 * a pixmap of the wanted size. Each drawing begins with drawBand, which fills the band and the
 * paper below it and would cover whatever was painted earlier. The helpers leave their pen, brush
 * and font set on the painter, so each one sets what it needs before it draws.
 */
#include "kdsync/ui/WizardArtwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "kdsync/core/tray/TrayArtwork.h"

namespace {

const QColor kSky(0x1E, 0x88, 0xE5);
const QColor kSkyDeep(0x15, 0x65, 0xC0);
const QColor kPaper(0xF7, 0xFA, 0xFD);
const QColor kInk(80, 80, 80);

// The blue band with the product name that heads every picture; |height| pixels tall.
void drawBand(QPainter& p, const QSize& size, int height, bool logo) {
    // The gradient runs from the band's top left corner to its bottom right one, so the colour
    // changes along a diagonal.
    QLinearGradient g(0, 0, size.width(), height);
    g.setColorAt(0, kSkyDeep);
    g.setColorAt(1, kSky);
    p.fillRect(QRect(0, 0, size.width(), height), g);
    // Soft hills of light at the band's foot.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 28));
    p.drawEllipse(QRectF(-80, height - 60, size.width() * 0.7, 140));
    p.setBrush(QColor(255, 255, 255, 18));
    p.drawEllipse(QRectF(size.width() * 0.45, height - 80, size.width() * 0.8, 160));
    // This comes after the ellipses because they reach 80 pixels below the band. In a band of 190
    // the first one spans 130 to 270, and this fill cuts it off at 190.
    p.fillRect(QRect(0, height, size.width(), size.height() - height), kPaper);
    if (!logo)
        return;
    const int icon = 72;
    const QPixmap mark = TrayArtwork::pixmap(QStringLiteral("logo.png"), icon);
    QFont f = p.font();
    f.setPixelSize(34);
    f.setBold(true);
    p.setFont(f);
    const QString name = QStringLiteral("Tervio");
    const int textWidth = p.fontMetrics().horizontalAdvance(name);
    // The icon, a gap of 14 and the name are centred as one group. At a width of 500 with a name
    // 114 wide, left is (500 - 72 - 14 - 114) / 2 = 150 and the name starts at 236.
    const int left = (size.width() - icon - 14 - textWidth) / 2;
    // The group sits 6 pixels above the middle of the band: a height of 190 gives 59 - 6 = 53.
    const int top = (height - icon) / 2 - 6;
    p.drawPixmap(left, top, mark);
    p.setPen(Qt::white);
    p.drawText(QRect(left + icon + 14, top, textWidth + 4, icon), Qt::AlignVCenter | Qt::AlignLeft, name);
}

// One caption line, centred in |box|, dark on the light part of a picture.
void caption(QPainter& p, const QRect& box, const QString& text, int pixelSize, const QColor& color) {
    QFont f = p.font();
    f.setPixelSize(pixelSize);
    // The painter keeps its font between calls, and drawBand leaves it bold after drawing the
    // name; without this the caption in welcome would be bold as well.
    f.setBold(false);
    p.setFont(f);
    p.setPen(color);
    p.drawText(box, Qt::AlignCenter | Qt::TextWordWrap, text);
}

void arrow(QPainter& p, const QPointF& from, const QPointF& to, const QColor& color) {
    p.setPen(QPen(color, 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(from, to);
    // d is the direction as a unit vector and n is perpendicular to it. The lower limit of 1
    // avoids a division by zero when both ends are the same point.
    const QPointF d = (to - from) / std::max(1.0, std::hypot((to - from).x(), (to - from).y()));
    const QPointF n(-d.y(), d.x());
    QPainterPath head;
    // The tip lies 4 pixels beyond the end of the line, which hides the round cap. For an arrow
    // pointing right to (240, 160) the tip is (244, 160) and the other corners are (230, 168) and
    // (230, 152).
    head.moveTo(to + d * 4);
    head.lineTo(to - d * 10 + n * 8);
    head.lineTo(to - d * 10 - n * 8);
    head.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(head);
}

// A desktop computer whose screen shows the sync folder; |box| is the whole drawing.
void computer(QPainter& p, const QRectF& box) {
    const QRectF screen(box.left(), box.top(), box.width(), box.height() * 0.72);
    p.setPen(QPen(QColor(0x45, 0x5A, 0x64), 3));
    p.setBrush(QColor(0xE3, 0xF2, 0xFD));
    p.drawRoundedRect(screen, 6, 6);
    // The icon takes 70% of the screen's height, in whole pixels: a box 80 high has a screen of
    // 57.6 and an icon of 40.
    const int icon = static_cast<int>(screen.height() * 0.7);
    p.drawPixmap(QPointF(screen.center().x() - icon / 2.0, screen.center().y() - icon / 2.0),
                 TrayArtwork::pixmap(QStringLiteral("folder.png"), icon));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x45, 0x5A, 0x64));
    const qreal cx = box.center().x();
    p.drawRect(QRectF(cx - 5, screen.bottom(), 10, box.height() * 0.16));
    p.drawRoundedRect(QRectF(cx - box.width() * 0.22, box.bottom() - box.height() * 0.1, box.width() * 0.44,
                             box.height() * 0.1),
                      3, 3);
}

void background(QPainter& p, const QSize& s) {
    drawBand(p, s, 190, true);
}

// The sync folder on this computer.
void tutorialFolder(QPainter& p, const QSize& s) {
    drawBand(p, s, 60, false);
    caption(p, QRect(0, 12, s.width(), 36), QStringLiteral("同步目录"), 20, Qt::white);
    // The offsets from the middle leave room for the arrow: the folder covers -150 to -30, the
    // arrow runs from -20 to 40 with its tip at 44, and the logo starts at 50.
    p.drawPixmap(s.width() / 2 - 150, 100, TrayArtwork::pixmap(QStringLiteral("folder.png"), 120));
    arrow(p, QPointF(s.width() / 2 - 20, 160), QPointF(s.width() / 2 + 40, 160), kSky);
    p.drawPixmap(s.width() / 2 + 50, 96, TrayArtwork::pixmap(QStringLiteral("logo.png"), 120));
    caption(p, QRect(40, 250, s.width() - 80, 60), QStringLiteral("放入同步目录的文件会自动保存到云端"), 16,
            kInk);
}

// Every computer of the user shares the same files.
void tutorialNet(QPainter& p, const QSize& s) {
    drawBand(p, s, 60, false);
    caption(p, QRect(0, 12, s.width(), 36), QStringLiteral("多台电脑"), 20, Qt::white);
    const QPoint cloud(s.width() / 2 - 50, 80);
    p.drawPixmap(cloud, TrayArtwork::pixmap(QStringLiteral("logo.png"), 100));
    computer(p, QRectF(60, 190, 100, 80));
    computer(p, QRectF(s.width() - 160, 190, 100, 80));
    // The two arrows mirror each other and end 5 pixels inside the left and right edges of the
    // 100-pixel logo.
    arrow(p, QPointF(150, 200), QPointF(cloud.x() + 5, 160), kSky);
    arrow(p, QPointF(s.width() - 150, 200), QPointF(cloud.x() + 95, 160), kSky);
    caption(p, QRect(40, 290, s.width() - 80, 60), QStringLiteral("在每台电脑上登录，文件自动保持一致"), 16,
            kInk);
}

// The tray icon shows the state of the sync.
void tutorialStatus(QPainter& p, const QSize& s) {
    drawBand(p, s, 60, false);
    caption(p, QRect(0, 12, s.width(), 36), QStringLiteral("同步状态"), 20, Qt::white);
    const QStringList icons = {QStringLiteral("tray_syncing.png"), QStringLiteral("tray_syncdone.png"),
                               QStringLiteral("tray_pause.png"), QStringLiteral("tray_warning.png")};
    const QStringList texts = {QStringLiteral("正在同步"), QStringLiteral("同步完成"),
                               QStringLiteral("已暂停"), QStringLiteral("需要处理")};
    // Icons and texts are paired by index, so both lists need the same length. At a width of 500 a
    // cell is 440 / 4 = 110 wide, the cells start at 30, 140, 250 and 360, and each icon is set in
    // by 23.
    const int cell = (s.width() - 60) / icons.size();
    for (int i = 0; i < icons.size(); ++i) {
        const int x = 30 + i * cell;
        p.drawPixmap(x + (cell - 64) / 2, 110, TrayArtwork::pixmap(icons[i], 64));
        caption(p, QRect(x, 185, cell, 24), texts[i], 14, kInk);
    }
    caption(p, QRect(40, 260, s.width() - 80, 60), QStringLiteral("任务栏的图标随时显示同步的状态"), 16,
            kInk);
}

void welcome(QPainter& p, const QSize& s) {
    drawBand(p, s, 190, true);
    caption(p, QRect(20, 220, s.width() - 40, 40), QStringLiteral("设置完成，欢迎使用 Tervio"), 22, kSkyDeep);
    p.drawPixmap(s.width() / 2 - 32, 280, TrayArtwork::pixmap(QStringLiteral("tray_syncdone.png"), 64));
}

}  // namespace

QPixmap WizardArtwork::picture(const QString& name, const QSize& size) {
    // Stays null when no name matches, which the test below turns into a null pixmap.
    void (*draw)(QPainter&, const QSize&) = nullptr;
    if (name == QLatin1String("background.png"))
        draw = background;
    else if (name == QLatin1String("tut1.png"))
        draw = tutorialFolder;
    else if (name == QLatin1String("tut2.png"))
        draw = tutorialNet;
    else if (name == QLatin1String("tut3.png"))
        draw = tutorialStatus;
    else if (name == QLatin1String("welcome.png"))
        draw = welcome;
    // A size with a width or height of zero or less also ends here, since a painter cannot begin
    // on a null pixmap.
    if (!draw || size.isEmpty())
        return QPixmap();
    QPixmap pm(size);
    // A pixmap made from a size alone starts with undefined pixels.
    pm.fill(kPaper);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    draw(p, size);
    // The painter would otherwise still be active on the pixmap while it is being returned.
    p.end();
    return pm;
}
