/*
 * Draws the tray and menu pictures with QPainter at run time, so no image files are loaded. A
 * request by name is stripped of its resource prefix and looked up in a table that maps file names
 * to drawing functions; render then runs the function on a transparent pixmap scaled from the
 * common canvas. Single pixmaps are drawn afresh for each request, while icons are built in
 * several sizes and kept in a cache. That cache has no lock, so icons must be requested from one
 * thread. Unknown names yield a null pixmap or icon.
 */
#include "kdsync/core/tray/TrayArtwork.h"

#include <QFont>
#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <functional>

// Pictures are drawn on a 100 x 100 canvas and scaled to the asked size.
namespace {

const QString kResourcePrefix = QStringLiteral(":/kdsync/Resources/");

const QColor kBlue(0x1E, 0x88, 0xE5);
const QColor kBlueDark(0x15, 0x65, 0xC0);
const QColor kBlueLight(0x90, 0xCA, 0xF9);
const QColor kGreen(0x2E, 0x9D, 0x4B);
const QColor kOrange(0xF5, 0x9E, 0x0B);
const QColor kRed(0xE0, 0x3E, 0x36);
const QColor kGrey(0x90, 0x96, 0x9E);
const QColor kGreyDark(0x5F, 0x66, 0x6D);
const QColor kInk(0x37, 0x47, 0x4F);
const QColor kFolder(0xF6, 0xC3, 0x44);
const QColor kFolderDark(0xD9, 0x9A, 0x1E);

using Painter = std::function<void(QPainter&)>;

// Round caps matter beyond looks: they turn a single drawPoint into a round dot as wide as the
// pen, which trayWarning uses for its exclamation mark.
QPen pen(const QColor& color, qreal width) {
    QPen p(color, width);
    p.setCapStyle(Qt::RoundCap);
    p.setJoinStyle(Qt::RoundJoin);
    return p;
}

QPainterPath cloudPath(const QRectF& box) {
    // A cloud in a 100 x 64 box, placed into |box|.
    QPainterPath path;
    // Winding fill makes the overlapping circles and bar count as one solid area, and simplified()
    // below then drops the edges inside it. Without that, the outline pen would trace each circle
    // through the middle of the cloud.
    path.setFillRule(Qt::WindingFill);
    path.addEllipse(QPointF(27, 42), 20, 20);
    path.addEllipse(QPointF(52, 30), 27, 27);
    path.addEllipse(QPointF(77, 43), 19, 19);
    path.addRoundedRect(QRectF(7, 40, 89, 22), 11, 11);
    path = path.simplified();
    QTransform t;
    // Qt applies the transform added last first, so points are scaled and then moved. With the
    // tray box (2, 14, 88, 56), the point (52, 30) becomes (2 + 45.76, 14 + 26.25) = (47.76,
    // 40.25). Mapping the path instead of scaling the painter keeps the outline equally thick
    // whatever the box's proportions.
    t.translate(box.left(), box.top());
    t.scale(box.width() / 100.0, box.height() / 64.0);
    return t.map(path);
}

void drawCloud(QPainter& p, const QRectF& box, const QColor& top, const QColor& bottom, const QColor& edge) {
    QLinearGradient g(box.topLeft(), box.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.setPen(pen(edge, 3));
    p.setBrush(g);
    p.drawPath(cloudPath(box));
}

// Two arrows chasing each other around |c|; |turn| rotates them (degrees).
void drawSyncArrows(QPainter& p, const QPointF& c, qreal r, const QColor& color, qreal width, qreal turn) {
    // The origin moves to the centre so that both rotations turn about it; the outer save and
    // restore keep this from shifting what the caller draws next.
    p.save();
    p.translate(c);
    p.rotate(turn);
    p.setPen(pen(color, width));
    p.setBrush(Qt::NoBrush);
    const QRectF arc(-r, -r, 2 * r, 2 * r);
    for (int half = 0; half < 2; ++half) {
        p.save();
        // The second pass is the same arrow turned by half a circle. Each arc spans 120 degrees,
        // which leaves two gaps of 60 degrees for the heads.
        p.rotate(180 * half);
        p.drawArc(arc, 200 * 16, 120 * 16);  // lower-left to upper part, counter-clockwise in Qt
        // Arrow head at the end of the arc (angle 320 degrees in Qt's counter-clockwise measure).
        const qreal a = qDegreesToRadians(320.0);
        // Canvas y grows downwards, hence the minus sign on the sine. For r = 14 the arc ends at
        // about (10.7, 9.0) from the centre.
        const QPointF tip(r * qCos(a), -r * qSin(a));
        const QPointF tangent(-qSin(a), -qCos(a));  // direction of travel
        const QPointF normal(tangent.y(), -tangent.x());
        const qreal h = width * 1.5;
        QPolygonF head;
        // The point lies h ahead of the arc's end and the base 0.4 h behind it, h to either side.
        // With width 6, h is 9: the head reaches 9 units forward and 3.6 back, and is 18 wide.
        head << tip + tangent * h << tip - tangent * h * 0.4 + normal * h
             << tip - tangent * h * 0.4 - normal * h;
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPolygon(head);
        p.setPen(pen(color, width));
        p.setBrush(Qt::NoBrush);
        p.restore();
    }
    p.restore();
}

// The three corners are fractions of r around c, so the tick scales with its badge. In
// traySyncDone, with r = 17 at (71, 71), it runs from (62.5, 71.3) down to (69.0, 78.1) and up to
// (80.4, 64.2).
void drawCheck(QPainter& p, const QPointF& c, qreal r, const QColor& color, qreal width) {
    p.setPen(pen(color, width));
    p.setBrush(Qt::NoBrush);
    QPolygonF tick;
    tick << c + QPointF(-0.5 * r, 0.02 * r) << c + QPointF(-0.12 * r, 0.42 * r)
         << c + QPointF(0.55 * r, -0.4 * r);
    p.drawPolyline(tick);
}

void drawCross(QPainter& p, const QPointF& c, qreal r, const QColor& color, qreal width) {
    p.setPen(pen(color, width));
    p.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
    p.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
}

void drawPauseBars(QPainter& p, const QPointF& c, qreal h, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    // The bars lie symmetrically about c with a gap of 0.7 w between them. For h = 26, w is 7.8,
    // the pair spans 10.5 units to each side and the gap is about 5.5.
    const qreal w = h * 0.3;
    p.drawRoundedRect(QRectF(c.x() - w * 1.35, c.y() - h / 2, w, h), w * 0.25, w * 0.25);
    p.drawRoundedRect(QRectF(c.x() + w * 0.35, c.y() - h / 2, w, h), w * 0.25, w * 0.25);
}

void drawPlay(QPainter& p, const QPointF& c, qreal h, const QColor& color) {
    // The outline has the fill's colour: its round joins blunt the corners and add 0.06 h on each
    // side.
    p.setPen(pen(color, h * 0.12));
    p.setBrush(color);
    QPolygonF tri;
    tri << c + QPointF(-0.35 * h, -0.5 * h) << c + QPointF(0.5 * h, 0) << c + QPointF(-0.35 * h, 0.5 * h);
    p.drawPolygon(tri);
}

// A round badge in the lower right corner of a tray picture.
void drawBadge(QPainter& p, const QColor& fill) {
    // The white ring separates the badge from the cloud behind it, so the cloud has to be drawn
    // first. Callers place their white mark at the same centre, (71, 71); moving the badge means
    // moving those marks too.
    p.setPen(pen(Qt::white, 5));
    p.setBrush(fill);
    p.drawEllipse(QPointF(71, 71), 27, 27);
}

void trayCloud(QPainter& p, bool loggedIn) {
    if (loggedIn)
        drawCloud(p, QRectF(2, 14, 88, 56), kBlueLight.lighter(115), kBlue, kBlueDark);
    else
        drawCloud(p, QRectF(2, 14, 88, 56), QColor(0xE0, 0xE3, 0xE6), kGrey, kGreyDark);
}

// The arrows look the same after half a turn, so the two animation pictures use 0 and 90 degrees;
// with 180 the icon would not appear to move.
void traySyncing(QPainter& p, qreal turn) {
    trayCloud(p, true);
    drawBadge(p, kBlueDark);
    drawSyncArrows(p, QPointF(71, 71), 14, Qt::white, 6, turn);
}

void trayWarning(QPainter& p) {
    trayCloud(p, true);
    QPainterPath tri;
    // The triangle spans 44 to 98 across, the same width as the round badge, so the states keep
    // one layout.
    tri.moveTo(71, 40);
    tri.lineTo(98, 94);
    tri.lineTo(44, 94);
    tri.closeSubpath();
    p.setPen(pen(Qt::white, 5));
    p.setBrush(kOrange);
    p.drawPath(tri);
    p.setPen(pen(Qt::white, 7));
    p.drawLine(QPointF(71, 59), QPointF(71, 74));
    p.drawPoint(QPointF(71, 85));
}

void trayError(QPainter& p) {
    trayCloud(p, true);
    drawBadge(p, kRed);
    drawCross(p, QPointF(71, 71), 10, Qt::white, 7);
}

void trayPause(QPainter& p) {
    trayCloud(p, true);
    drawBadge(p, kOrange);
    drawPauseBars(p, QPointF(71, 71), 26, Qt::white);
}

void traySyncDone(QPainter& p) {
    trayCloud(p, true);
    drawBadge(p, kGreen);
    drawCheck(p, QPointF(71, 71), 17, Qt::white, 7);
}

void trayLogout(QPainter& p) {
    trayCloud(p, false);
    drawBadge(p, kGreyDark);
    // A small padlock: the user is not logged in.
    p.setPen(pen(Qt::white, 5));
    p.setBrush(Qt::NoBrush);
    // The shackle is the upper half of an ellipse that ends at y = 64. The two short lines carry
    // it down to 67, and the body, which starts at 66 and is drawn last, hides their ends.
    p.drawArc(QRectF(63, 55, 16, 18), 0, 180 * 16);
    p.drawLine(QPointF(63, 64), QPointF(63, 67));
    p.drawLine(QPointF(79, 64), QPointF(79, 67));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(58, 66, 26, 19), 3, 3);
}

void folder(QPainter& p) {
    p.setPen(pen(kFolderDark, 4));
    p.setBrush(kFolderDark.lighter(120));
    QPainterPath back;
    back.moveTo(8, 22);
    back.lineTo(38, 22);
    back.lineTo(46, 31);
    back.lineTo(92, 31);
    back.lineTo(92, 84);
    back.lineTo(8, 84);
    back.closeSubpath();
    // The back with its tab goes first; the front panel then covers it from y = 38 down, using the
    // same outline pen.
    p.drawPath(back);
    QLinearGradient g(0, 38, 0, 84);
    g.setColorAt(0, kFolder.lighter(115));
    g.setColorAt(1, kFolder);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(8, 38, 84, 46), 4, 4);
}

void website(QPainter& p) {
    p.setPen(pen(kBlueDark, 5));
    p.setBrush(kBlueLight.lighter(125));
    p.drawEllipse(QPointF(50, 50), 40, 40);
    p.setBrush(Qt::NoBrush);
    p.setPen(pen(kBlueDark, 4));
    p.drawEllipse(QPointF(50, 50), 17, 40);
    p.drawLine(QPointF(50, 10), QPointF(50, 90));
    p.drawLine(QPointF(10, 50), QPointF(90, 50));
    // These two arcs are the parallels. Each is cut from a flat ellipse at 20 degrees from the
    // horizontal, where it meets the globe's outline: the upper one starts near (18, 25), which is
    // almost on the circle of radius 40.
    p.drawArc(QRectF(16, 5, 68, 30), 200 * 16, 140 * 16);
    p.drawArc(QRectF(16, 65, 68, 30), 20 * 16, 140 * 16);
}

void server(QPainter& p, const QColor& body) {
    for (int i = 0; i < 2; ++i) {
        // Boxes are 28 high and 34 apart, so they cover 14 to 42 and 48 to 76; the stand below
        // starts at 76 and must follow if these numbers change.
        const QRectF box(14, 14 + i * 34, 72, 28);
        p.setPen(pen(kGreyDark, 4));
        QLinearGradient g(box.topLeft(), box.bottomLeft());
        g.setColorAt(0, body.lighter(130));
        g.setColorAt(1, body);
        p.setBrush(g);
        p.drawRoundedRect(box, 5, 5);
        p.setPen(Qt::NoPen);
        p.setBrush(kGreen);
        p.drawEllipse(QPointF(27, box.center().y()), 4.5, 4.5);
        p.setPen(pen(kGreyDark, 4));
        p.drawLine(QPointF(46, box.center().y()), QPointF(74, box.center().y()));
    }
    p.setPen(pen(kGreyDark, 5));
    p.drawLine(QPointF(50, 76), QPointF(50, 88));
    p.drawLine(QPointF(26, 88), QPointF(74, 88));
}

void smb(QPainter& p) {
    server(p, QColor(0xB0, 0xBE, 0xC5));
}

// The figure hangs on |at|, which lies between head and shoulders: it reaches 31 units above and
// 30 below, times |scale|. In smbPersonal, at y = 52 with scale 1.3, that is 11.7 to 91. The pen
// is scaled as well, so small figures keep the same look.
void person(QPainter& p, const QPointF& at, qreal scale, const QColor& color) {
    p.setPen(pen(color.darker(130), 3.5 * scale));
    p.setBrush(color);
    p.drawEllipse(at + QPointF(0, -18 * scale), 13 * scale, 13 * scale);
    QPainterPath body;
    body.moveTo(at + QPointF(-27 * scale, 30 * scale));
    body.cubicTo(at + QPointF(-27 * scale, 2 * scale), at + QPointF(27 * scale, 2 * scale),
                 at + QPointF(27 * scale, 30 * scale));
    body.closeSubpath();
    p.drawPath(body);
}

void plusBadge(QPainter& p, const QColor& fill) {
    p.setPen(pen(Qt::white, 4));
    p.setBrush(fill);
    p.drawEllipse(QPointF(75, 75), 22, 22);
    p.setPen(pen(Qt::white, 7));
    p.drawLine(QPointF(75, 64), QPointF(75, 86));
    p.drawLine(QPointF(64, 75), QPointF(86, 75));
}

void openSmb(QPainter& p) {
    server(p, QColor(0xB0, 0xBE, 0xC5));
    plusBadge(p, kGreen);
}

void addPersonal(QPainter& p) {
    person(p, QPointF(40, 50), 1.15, kBlue);
    plusBadge(p, kGreen);
}

void smbPersonal(QPainter& p) {
    person(p, QPointF(50, 52), 1.3, kBlue);
}

void smbGroup(QPainter& p) {
    // The paler figure is drawn first so that the darker one stands in front of it.
    person(p, QPointF(66, 48), 1.0, kBlueLight);
    person(p, QPointF(38, 56), 1.15, kBlue);
}

void wifi(QPainter& p) {
    p.setBrush(Qt::NoBrush);
    p.setPen(pen(kBlue, 8));
    for (int i = 0; i < 3; ++i) {
        // Radii are 18, 35 and 52 around (50, 82), each arc a quarter circle centred on straight
        // up, so the largest peaks at y = 30.
        const qreal r = 18 + i * 17;
        p.drawArc(QRectF(50 - r, 82 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawEllipse(QPointF(50, 80), 7, 7);
}

void recentlySyncFiles(QPainter& p) {
    // A page with a clock in front of it.
    p.setPen(pen(kGreyDark, 4));
    p.setBrush(Qt::white);
    QPainterPath page;
    page.moveTo(14, 8);
    page.lineTo(52, 8);
    page.lineTo(66, 22);
    page.lineTo(66, 80);
    page.lineTo(14, 80);
    page.closeSubpath();
    p.drawPath(page);
    p.drawLine(QPointF(24, 30), QPointF(50, 30));
    p.drawLine(QPointF(24, 42), QPointF(44, 42));
    p.setPen(pen(Qt::white, 4));
    p.setBrush(kBlue);
    p.drawEllipse(QPointF(66, 66), 27, 27);
    p.setPen(pen(Qt::white, 6));
    // Both hands start at the disc's centre, (66, 66), which must match the ellipse above.
    p.drawLine(QPointF(66, 66), QPointF(66, 50));
    p.drawLine(QPointF(66, 66), QPointF(78, 72));
}

void quotaInfo(QPainter& p) {
    const QRectF box(10, 10, 80, 80);
    p.setPen(pen(Qt::white, 3));
    p.setBrush(kBlueLight);
    p.drawEllipse(box);
    p.setBrush(kBlue);
    // Starts at twelve o'clock and runs counter-clockwise over 250 of 360 degrees, about 69
    // percent. The share is fixed artwork and does not follow the user's real quota.
    p.drawPie(box, 90 * 16, 250 * 16);
    p.setPen(pen(kBlueDark, 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(box);
}

void login(QPainter& p) {
    // An arrow entering a door.
    p.setPen(pen(kGreyDark, 6));
    p.setBrush(Qt::NoBrush);
    QPolygonF door;
    door << QPointF(52, 12) << QPointF(86, 12) << QPointF(86, 88) << QPointF(52, 88);
    // A polyline, not a polygon: the door stays open on the left, where the arrow comes in.
    p.drawPolyline(door);
    p.setPen(pen(kBlue, 9));
    p.drawLine(QPointF(12, 50), QPointF(56, 50));
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    QPolygonF head;
    head << QPointF(70, 50) << QPointF(48, 30) << QPointF(48, 70);
    p.drawPolygon(head);
}

void sync(QPainter& p) {
    drawSyncArrows(p, QPointF(50, 50), 32, kBlue, 9, 0);
}

void pause(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(kOrange);
    p.drawEllipse(QPointF(50, 50), 42, 42);
    drawPauseBars(p, QPointF(50, 50), 40, Qt::white);
}

void resume(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(kGreen);
    p.drawEllipse(QPointF(50, 50), 42, 42);
    // The triangle's centre of mass lies 0.067 h left of the point passed in, about 2.5 units
    // here, so x = 53 makes it look centred on 50.
    drawPlay(p, QPointF(53, 50), 38, Qt::white);
}

void setting(QPainter& p) {
    QPainterPath gear;
    gear.setFillRule(Qt::WindingFill);
    gear.addEllipse(QPointF(50, 50), 30, 30);
    for (int i = 0; i < 8; ++i) {
        QPainterPath tooth;
        // The tooth is modelled pointing up from the origin, then turned and moved to the centre.
        // It starts at radius 22, inside the body's 30, so that simplified() can merge them
        // without a seam. For i = 2 the turn is 90 degrees and the tip lands at (94, 50).
        tooth.addRoundedRect(QRectF(-9, -44, 18, 22), 3, 3);
        QTransform t;
        t.translate(50, 50);
        t.rotate(45 * i);
        gear.addPath(t.map(tooth));
    }
    gear = gear.simplified();
    QPainterPath hole;
    hole.addEllipse(QPointF(50, 50), 13, 13);
    p.setPen(pen(kGreyDark.darker(110), 3));
    p.setBrush(kGrey);
    // Cutting the hole out of the path leaves it transparent, so the menu's background shows
    // through; a painted disc would not match every theme.
    p.drawPath(gear.subtracted(hole));
}

void circleGlyph(QPainter& p, const QColor& fill, const QString& glyph) {
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QPointF(50, 50), 42, 42);
    QFont f;
    f.setFamily(QStringLiteral("DejaVu Sans"));
    f.setBold(true);
    // A pixel size is measured in canvas units and scales with the picture; a point size would
    // also depend on the screen's resolution.
    f.setPixelSize(62);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(0, 0, 100, 100), Qt::AlignCenter, glyph);
}

void helpCenter(QPainter& p) {
    circleGlyph(p, kBlue, QStringLiteral("?"));
}

// The letter is built from a dot and a bar, so unlike circleGlyph it does not depend on an
// installed font.
void about(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(kBlue);
    p.drawEllipse(QPointF(50, 50), 42, 42);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(50, 28), 7, 7);
    p.drawRoundedRect(QRectF(43, 42, 14, 38), 4, 4);
}

void exitIcon(QPainter& p) {
    // The power symbol.
    p.setBrush(Qt::NoBrush);
    p.setPen(pen(kRed, 10));
    // The arc runs from 120 degrees through 300 to 420, that is 60, leaving a 60-degree gap at the
    // top for the bar.
    p.drawArc(QRectF(14, 16, 72, 72), 120 * 16, 300 * 16);
    p.drawLine(QPointF(50, 8), QPointF(50, 46));
}

void logo(QPainter& p) {
    p.setPen(Qt::NoPen);
    QLinearGradient g(0, 0, 0, 100);
    g.setColorAt(0, kBlue.lighter(115));
    g.setColorAt(1, kBlueDark);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(2, 2, 96, 96), 22, 22);
    drawCloud(p, QRectF(12, 26, 76, 49), Qt::white, QColor(0xE3, 0xF2, 0xFD), Qt::white);
    drawSyncArrows(p, QPointF(50, 55), 11, kBlue, 4.5, 0);
}

const QHash<QString, Painter>& table() {
    // Built on the first call and kept until exit, so the iterators and references the callers
    // take stay valid. Keys carry no resource prefix; look them up through fileName. A new picture
    // needs only a drawing function and an entry here.
    static const QHash<QString, Painter> entries = {
        {QStringLiteral("tray_logout.png"), trayLogout},
        {QStringLiteral("tray_syncing.png"), [](QPainter& p) { traySyncing(p, 0); }},
        {QStringLiteral("tray_syncing2.png"), [](QPainter& p) { traySyncing(p, 90); }},
        {QStringLiteral("tray_warning.png"), trayWarning},
        {QStringLiteral("tray_error.png"), trayError},
        {QStringLiteral("tray_pause.png"), trayPause},
        {QStringLiteral("tray_syncdone.png"), traySyncDone},
        {QStringLiteral("folder.png"), folder},
        {QStringLiteral("website.png"), website},
        {QStringLiteral("smb.png"), smb},
        {QStringLiteral("openSmb.png"), openSmb},
        {QStringLiteral("addPersonal.png"), addPersonal},
        {QStringLiteral("smbPersonal.png"), smbPersonal},
        {QStringLiteral("smbGroup.png"), smbGroup},
        {QStringLiteral("wifi.png"), wifi},
        {QStringLiteral("recentlySyncFiles.png"), recentlySyncFiles},
        {QStringLiteral("quotaInfo.png"), quotaInfo},
        {QStringLiteral("login.png"), login},
        {QStringLiteral("sync.png"), sync},
        {QStringLiteral("pause.png"), pause},
        {QStringLiteral("resume.png"), resume},
        {QStringLiteral("setting.png"), setting},
        {QStringLiteral("helpCenter.png"), helpCenter},
        {QStringLiteral("about.png"), about},
        {QStringLiteral("exit.png"), exitIcon},
        {QStringLiteral("logo.png"), logo},
    };
    return entries;
}

QPixmap render(const Painter& paint, int size) {
    QPixmap pm(size, size);
    // A new pixmap's content is undefined, and the drawings leave parts of the canvas uncovered.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Pen widths shrink along with the shapes: at size 16 the factor is 0.16, so a badge's 5-unit
    // ring is 0.8 pixels wide.
    p.scale(size / 100.0, size / 100.0);
    paint(p);
    return pm;
}

}  // namespace

QString TrayArtwork::fileName(const QString& nameOrResource) {
    if (nameOrResource.startsWith(kResourcePrefix))
        return nameOrResource.mid(kResourcePrefix.size());
    return nameOrResource;
}

QStringList TrayArtwork::names() {
    QStringList out = table().keys();
    // QHash has no defined order; sorting gives callers the same list on every run.
    out.sort();
    return out;
}

bool TrayArtwork::has(const QString& name) {
    return table().contains(fileName(name));
}

QPixmap TrayArtwork::pixmap(const QString& name, int size) {
    const auto it = table().constFind(fileName(name));
    if (it == table().constEnd())
        return QPixmap();
    // A size of zero or less falls back to 64 pixels.
    return render(*it, size > 0 ? size : 64);
}

QIcon TrayArtwork::icon(const QString& name) {
    // Drawn once per name: the tray animation asks for its two pictures every second.
    static QHash<QString, QIcon> cache;
    // Caching under the stripped name lets both forms of a name share one entry.
    const QString key = fileName(name);
    const auto cached = cache.constFind(key);
    if (cached != cache.constEnd())
        return *cached;
    const auto it = table().constFind(key);
    if (it == table().constEnd())
        return QIcon();
    QIcon icon;
    // Each size is painted from the shapes instead of being shrunk from a larger picture, which
    // keeps edges smoother when the desktop asks for one of these sizes.
    for (int size : {16, 22, 24, 32, 48, 64, 128})
        icon.addPixmap(render(*it, size));
    cache.insert(key, icon);
    return icon;
}
