// Draws every picture of the compiled-in resource collection. The output is committed, so the
// program's build never runs this tool; rerun it (tools/artwork/generate) after changing a look.
//
// Palette: navy #10224B/#24418F for the brand shield, the accent red #FB1B43 of the interface's
// warning buttons, green #91C51B for "protected", amber #F5A623 for "connecting", and the
// interface's light greys #F1F4FB, #DCE2EF, #A4ADC2, #6F798F.

#include <QByteArray>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSvgGenerator>
#include <QtMath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// These colours are shared by the drawing functions below: greenDark is the foot of the green
// status shield's gradient, greyBlue the foot of the disconnected tray shield, and accentBlue both
// the selected radio border and the active switch icon.
const QColor navy("#10224B");
const QColor navyLight("#24418F");
const QColor red("#FB1B43");
const QColor green("#91C51B");
const QColor greenDark("#5E8C0A");
const QColor amber("#F5A623");
const QColor greyBlue("#8A94A6");
const QColor paleBack("#F1F4FB");
const QColor paleLine("#DCE2EF");
const QColor muted("#A4ADC2");
const QColor slate("#6F798F");
const QColor accentBlue("#4997D0");

// main sets both folders before any step runs; save and windowsIcon join relative names to outDir,
// while desktopIcons writes only under iconDir.
QString outDir;
QString iconDir;

// Draws on a transparent canvas of the given size, with smooth edges.
QImage drawn(int w, int h, const std::function<void(QPainter&)>& draw)
{
    // The canvas starts fully transparent, so every pixel a drawing leaves untouched has alpha 0,
    // which is what windowsIcon's AND mask marks as see-through.
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    draw(p);
    p.end();
    return img;
}

bool saveAs(const QImage& img, const QString& path)
{
    // Parent folders such as "tray_icon" or "buttons/selected_left/" are made first, because the
    // PNG writer does not create directories.
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!img.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// `rel` is relative to outDir, e.g. "tray_icon/logo-connected.png".
bool save(const QImage& img, const QString& rel)
{
    return saveAs(img, outDir + "/" + rel);
}

// Draws one picture and writes it as PNG under the output folder.
bool paint(const QString& rel, int w, int h, const std::function<void(QPainter&)>& draw)
{
    return save(drawn(w, h, draw), rel);
}

// The brand shield, filling the rectangle: a slightly dipped top edge and a pointed foot.
QPainterPath shieldPath(const QRectF& r)
{
    // pt maps fractions of the rectangle to pixels. The outline runs from the top centre, curves
    // down to the right shoulder at 12% of the height, goes straight to 46%, curves to the point
    // at the bottom centre, and mirrors back, so it is symmetric about x = 0.5.
    auto pt = [&r](qreal x, qreal y) {
        return QPointF(r.left() + x * r.width(), r.top() + y * r.height());
    };
    QPainterPath path(pt(0.5, 0.0));
    path.cubicTo(pt(0.66, 0.09), pt(0.84, 0.12), pt(1.0, 0.12));
    path.lineTo(pt(1.0, 0.46));
    path.cubicTo(pt(1.0, 0.74), pt(0.78, 0.91), pt(0.5, 1.0));
    path.cubicTo(pt(0.22, 0.91), pt(0.0, 0.74), pt(0.0, 0.46));
    path.lineTo(pt(0.0, 0.12));
    path.cubicTo(pt(0.16, 0.12), pt(0.34, 0.09), pt(0.5, 0.0));
    path.closeSubpath();
    return path;
}

// The mark inside the shield: a "K" of three strokes with rounded ends.
QPainterPath markPath(const QRectF& r)
{
    const qreal w = r.width();
    // The strokes are 15% of the rectangle's width. For the 16-pixel icon the shield is about 12.9
    // wide, so the strokes are about 1.9 pixels.
    const qreal stroke = w * 0.15;
    auto pt = [&r](qreal x, qreal y) {
        return QPointF(r.left() + x * r.width(), r.top() + y * r.height());
    };
    QPainterPath lines;
    lines.moveTo(pt(0.36, 0.28));
    lines.lineTo(pt(0.36, 0.70));
    lines.moveTo(pt(0.66, 0.28));
    lines.lineTo(pt(0.42, 0.50));
    lines.lineTo(pt(0.68, 0.71));
    // The stroker turns the open stem and diagonal into filled outlines, and simplified() merges
    // where they overlap into a single outline for fillPath.
    QPainterPathStroker stroker;
    stroker.setWidth(stroke);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return stroker.createStroke(lines).simplified();
}

// A shield of the given body colours with the mark cut out in markColor. The left half gets a
// lighter facet so the shield reads as a solid object even at 16 pixels.
void drawShield(QPainter& p, const QRectF& r, const QColor& top, const QColor& bottom,
                const QColor& markColor, bool facet = true)
{
    const QPainterPath shield = shieldPath(r);
    // The gradient runs vertically, from `top` at the rectangle's top edge to `bottom` at its
    // foot.
    QLinearGradient grad(r.topLeft(), r.bottomLeft());
    grad.setColorAt(0, top);
    grad.setColorAt(1, bottom);
    p.fillPath(shield, grad);
    if (facet) {
        QPainterPath left;
        left.addRect(QRectF(r.left(), r.top(), r.width() / 2, r.height()));
        // The facet is a white wash at alpha 28 over the shield's left half. The mark is filled
        // after it, so the mark's colour is not tinted.
        p.fillPath(shield.intersected(left), QColor(255, 255, 255, 28));
    }
    // With Qt::transparent, as statusShield passes, the default source-over mode leaves the body
    // unchanged, so no mark shows there.
    p.fillPath(markPath(r), markColor);
}

void drawBrandShield(QPainter& p, const QRectF& r)
{
    drawShield(p, r, navyLight, navy, Qt::white);
}

// Worked example: a 100×100 box gives h = min(100, 116.3) = 100 and w = 86, centred at x = 7. A
// wide 200×50 box gives h = 50 and w = 43.
QRectF shieldRectIn(const QRectF& box)
{
    // The shield's own proportions: 0.86 wide for 1 high.
    const qreal h = qMin(box.height(), box.width() / 0.86);
    const qreal w = h * 0.86;
    return QRectF(box.center().x() - w / 2, box.center().y() - h / 2, w, h);
}

QFont wordFont(qreal pixelSize)
{
    // The face is the one loadFonts registers from Montserrat-ExtraBold.ttf. The pixel size is
    // rounded, and letters are spaced to 108%.
    QFont f("Montserrat");
    f.setWeight(QFont::ExtraBold);
    f.setPixelSize(qRound(pixelSize));
    f.setLetterSpacing(QFont::PercentageSpacing, 108);
    return f;
}

// Writes the word mark so that it fills at most the box, centred vertically, from the box's left.
void drawWordMark(QPainter& p, const QRectF& box, const QColor& color, Qt::Alignment hAlign)
{
    const QString word = QStringLiteral("KORVANE");
    // The search starts at the box height and drops in half-pixel steps until the word's advance
    // fits the width and its cap height is at most 62% of the height. Since wordFont rounds, two
    // steps can try the same integer size. If nothing fits, it ends on the last size tried (4.5,
    // rounded to 5 px), which may overflow.
    qreal size = box.height();
    QFont f = wordFont(size);
    for (; size > 4; size -= 0.5) {
        f = wordFont(size);
        const QFontMetricsF fm(f);
        if (fm.horizontalAdvance(word) <= box.width() && fm.capHeight() <= box.height() * 0.62)
            break;
    }
    const QFontMetricsF fm(f);
    const qreal width = fm.horizontalAdvance(word);
    // Only AlignHCenter is tested; any other alignment starts the word at the box's left edge.
    const qreal x = (hAlign & Qt::AlignHCenter) ? box.center().x() - width / 2 : box.left();
    // The baseline sits half a cap height below the box's centre, so capitals are centred
    // vertically whatever the font's ascent.
    const qreal baseline = box.center().y() + fm.capHeight() / 2;
    QPainterPath text;
    // Glyph outlines overlap (the faces come from a variable master): fill their union.
    text.setFillRule(Qt::WindingFill);
    text.addText(QPointF(x, baseline), f, word);
    p.fillPath(text, color);
}

bool shieldLogo(int size, const QString& rel)
{
    return paint(rel, size, size, [&](QPainter& p) {
        // A 6% margin on each side: for 256 pixels that is about 15.4, leaving a box of about 225
        // for the shield.
        const qreal margin = size * 0.06;
        drawBrandShield(
            p, shieldRectIn(QRectF(0, 0, size, size).adjusted(margin, margin, -margin, -margin)));
    });
}

QImage iconImage(int size)
{
    return drawn(size, size, [size](QPainter& p) {
        // At 24 pixels and below only half a pixel is kept free so the shield uses nearly the
        // whole grid; larger sizes keep 4%, e.g. 1.92 pixels at 48.
        const qreal margin = size <= 24 ? 0.5 : size * 0.04;
        drawBrandShield(
            p, shieldRectIn(QRectF(0, 0, size, size).adjusted(margin, margin, -margin, -margin)));
    });
}

// Writes a Windows icon: one 32-bit device-independent bitmap per size with its AND mask.
bool windowsIcon(const QString& rel)
{
    const std::vector<int> sizes{16, 24, 32, 48, 64, 96, 128, 192, 256};
    std::vector<QByteArray> entries;
    for (int size : sizes) {
        // Conversion to straight (non-premultiplied) ARGB gives the colour and alpha values the
        // bitmap stores as they are.
        const QImage img = iconImage(size).convertToFormat(QImage::Format_ARGB32);
        QByteArray bmp;
        QDataStream out(&bmp, QIODevice::WriteOnly);
        out.setByteOrder(QDataStream::LittleEndian);
        // Each AND-mask row holds 1 bit per pixel, padded to 4 bytes: 16 pixels take 4 bytes, 48
        // take 8.
        const int maskStride = ((size + 31) / 32) * 4;
        // The 40-byte bitmap header gives the height doubled, covering the colour image plus the
        // mask, with 1 plane, 32 bits and no compression. The image size for 16 pixels is 16·16·4
        // + 4·16 = 1088 bytes.
        out << quint32(40) << qint32(size) << qint32(size * 2) << quint16(1) << quint16(32)
            << quint32(0) << quint32(size * size * 4 + maskStride * size) << qint32(0) << qint32(0)
            << quint32(0) << quint32(0);
        // Rows are written bottom-up, each pixel as blue, green, red, alpha.
        for (int y = size - 1; y >= 0; --y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            for (int x = 0; x < size; ++x)
                out << quint8(qBlue(line[x])) << quint8(qGreen(line[x])) << quint8(qRed(line[x]))
                    << quint8(qAlpha(line[x]));
        }
        // A mask bit is 1 only for a fully transparent pixel, most significant bit first: x = 10
        // sets bit 0x20 of byte 1.
        for (int y = size - 1; y >= 0; --y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            QByteArray row(maskStride, '\0');
            for (int x = 0; x < size; ++x)
                if (qAlpha(line[x]) == 0)
                    row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
            out.writeRawData(row.constData(), row.size());
        }
        entries.push_back(bmp);
    }
    QByteArray ico;
    QDataStream out(&ico, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    // The icon directory header is reserved 0, type 1 (icon), then the count of images, 9.
    out << quint16(0) << quint16(1) << quint16(sizes.size());
    // The first image follows the 6-byte header and one 16-byte directory entry per size: 6 + 16·9
    // = 150.
    quint32 offset = 6 + 16 * quint32(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        // A width or height byte of 0 stands for 256, which does not fit in a byte.
        const quint8 dim = sizes[i] >= 256 ? 0 : quint8(sizes[i]);
        out << dim << dim << quint8(0) << quint8(0) << quint16(1) << quint16(32)
            << quint32(entries[i].size()) << offset;
        offset += quint32(entries[i].size());
    }
    for (const QByteArray& e : entries)
        out.writeRawData(e.constData(), e.size());
    // The file is written directly, without saveAs, so it relies on main having created outDir.
    QFile file(outDir + "/" + rel);
    if (!file.open(QIODevice::WriteOnly) || file.write(ico) != ico.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        return false;
    }
    return true;
}

// The installed program's icon in the desktop's theme: the shield at the sizes desktops ask for,
// and drawn as SVG for the scalable folder.
bool desktopIcons()
{
    // Each size goes to hicolor/NxN/apps/korvane.png under iconDir; the first failed write stops
    // the step.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
        const QString path = QString("%1/hicolor/%2x%2/apps/korvane.png").arg(iconDir).arg(size);
        if (!saveAs(iconImage(size), path))
            return false;
    }
    const QString svgPath = iconDir + "/hicolor/scalable/apps/korvane.svg";
    QDir().mkpath(QFileInfo(svgPath).absolutePath());
    // The same shield is recorded as vector paths. The view box equals the 256-unit size, so the
    // margin and coordinates match the 256-pixel PNG.
    constexpr int size = 256;
    QSvgGenerator svg;
    svg.setFileName(svgPath);
    svg.setSize(QSize(size, size));
    svg.setViewBox(QRect(0, 0, size, size));
    svg.setTitle("Korvane");
    QPainter p(&svg);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal margin = size * 0.04;
    drawBrandShield(
        p, shieldRectIn(QRectF(0, 0, size, size).adjusted(margin, margin, -margin, -margin)));
    // The step's result is whether the painter finished writing the SVG.
    return p.end();
}

// Tray icon: the shield (grey while disconnected) with a state dot at its foot.
bool trayIcon(const QString& rel, const QColor& dot, bool active)
{
    return paint(rel, 32, 32, [&](QPainter& p) {
        // The 27×30 box gives a 25.8×30 shield at about x = 1.6. Moving it one pixel left leaves
        // more room on the right for the dot.
        const QRectF shield = shieldRectIn(QRectF(1, 1, 27, 30));
        if (active)
            drawBrandShield(p, shield.translated(-1, 0));
        else
            drawShield(p, shield.translated(-1, 0), QColor("#A9B1C1"), greyBlue, Qt::white);
        // The dot is 10 pixels across after the inset, and its 2-pixel white ring separates it
        // from the shield below it.
        const QRectF dotRect(19, 19, 12, 12);
        p.setPen(QPen(Qt::white, 2));
        p.setBrush(dot);
        p.drawEllipse(dotRect.adjusted(1, 1, -1, -1));
    });
}

// Logo with the word mark to the right of the shield.
bool horizontalLogo(int w, int h, const QString& rel, bool onDark)
{
    return paint(rel, w, h, [&](QPainter& p) {
        // Worked example for 569×133: pad ≈ 8, shield ≈ 100.7×117 ending at x ≈ 116.8, so the text
        // box starts at ≈ 146.1 and is ≈ 415 wide.
        const qreal pad = h * 0.06;
        const QRectF shield = shieldRectIn(QRectF(pad, pad, h - 2 * pad, h - 2 * pad));
        if (onDark)
            drawShield(p, shield, Qt::white, QColor("#E4E7ED"), navy, false);
        else
            drawBrandShield(p, shield);
        const qreal textLeft = shield.right() + h * 0.22;
        drawWordMark(p, QRectF(textLeft, 0, w - textLeft - pad, h), onDark ? Qt::white : navy,
                     Qt::AlignLeft);
    });
}

bool textLogoWhite(const QString& rel)
{
    return paint(rel, 198, 50, [&](QPainter& p) {
        drawWordMark(p, QRectF(4, 0, 190, 50), Qt::white, Qt::AlignHCenter);
    });
}

bool bigShield(const QString& rel)
{
    return paint(rel, 125, 143, [&](QPainter& p) {
        // The 117×135 box gives a 116.1×135 shield. Growing it by 3 and 3.5 for the rim keeps the
        // same 0.86 ratio (122.1×142), and it still fits the 125×143 canvas.
        const QRectF r = shieldRectIn(QRectF(4, 4, 117, 135));
        // A thin light rim keeps the shield visible on the dark splash page.
        p.fillPath(shieldPath(r.adjusted(-3, -3.5, 3, 3.5)), QColor(255, 255, 255, 60));
        drawBrandShield(p, r);
    });
}

// Status shields: green with a tick, red with a cross.
bool statusShield(const QString& rel, bool protectedLook)
{
    return paint(rel, 68, 68, [&](QPainter& p) {
        const QRectF r = shieldRectIn(QRectF(3, 2, 62, 64));
        if (protectedLook)
            drawShield(p, r, green, greenDark, Qt::transparent);
        else
            drawShield(p, r, QColor("#FF5A74"), QColor("#D3102F"), Qt::transparent);
        QPainterPath sign;
        auto pt = [&r](qreal x, qreal y) {
            return QPointF(r.left() + x * r.width(), r.top() + y * r.height());
        };
        if (protectedLook) {
            sign.moveTo(pt(0.28, 0.50));
            sign.lineTo(pt(0.44, 0.65));
            sign.lineTo(pt(0.73, 0.34));
        } else {
            sign.moveTo(pt(0.33, 0.33));
            sign.lineTo(pt(0.67, 0.67));
            sign.moveTo(pt(0.67, 0.33));
            sign.lineTo(pt(0.33, 0.67));
        }
        // The white sign's pen is 12% of the shield's width, with rounded ends so the tick and
        // cross match the mark's strokes.
        p.setPen(QPen(Qt::white, r.width() * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(sign);
    });
}

QPainterPath gearPath(const QPointF& c, qreal outer, qreal inner, qreal hole, int teeth)
{
    QPainterPath gear;
    gear.addEllipse(c, inner, inner);
    // Each tooth is half the hub's circumference share: for 8 teeth on radius 42 that is 2π·42/8/2
    // ≈ 16.5 wide.
    const qreal toothWidth = 2 * M_PI * inner / teeth * 0.5;
    for (int i = 0; i < teeth; ++i) {
        QPainterPath tooth;
        // The tooth reaches from the outer radius to 2 pixels inside the hub circle, so the union
        // leaves no seam at the tooth's root.
        tooth.addRoundedRect(QRectF(-toothWidth / 2, -outer, toothWidth, outer - inner + 2),
                             toothWidth * 0.2, toothWidth * 0.2);
        QTransform t;
        t.translate(c.x(), c.y());
        // Teeth are placed by rotating about the centre, evenly every 360/teeth degrees, starting
        // straight up.
        t.rotate(360.0 * i / teeth);
        gear = gear.united(t.map(tooth));
    }
    QPainterPath holePath;
    holePath.addEllipse(c, hole, hole);
    // The axle hole is cut last, after all teeth are united with the hub.
    return gear.subtracted(holePath).simplified();
}

bool configIcon(const QString& rel)
{
    return paint(rel, 184, 184, [&](QPainter& p) {
        p.setPen(QPen(paleLine, 4));
        p.setBrush(paleBack);
        p.drawEllipse(QRectF(4, 4, 176, 176));
        // The teeth reach radius 56, inside the pale disc of radius 88 centred on the same point.
        p.fillPath(gearPath(QPointF(92, 92), 56, 42, 17, 8), navy);
    });
}

// Two arrows chasing each other round a circle: "switch to the next server".
bool switchIcon(const QString& rel, const QColor& color)
{
    return paint(rel, 25, 25, [&](QPainter& p) {
        const QRectF circle(4.5, 4.5, 16, 16);
        p.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Qt arc angles are in 1/16 degree, counter-clockwise from three o'clock. The arcs span
        // 20°–160° and 200°–340°, leaving two 40° gaps where the heads sit at the arcs' ends.
        p.drawArc(circle, 20 * 16, 140 * 16);
        p.drawArc(circle, 200 * 16, 140 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        auto head = [&p, &circle](qreal angleDeg) {
            const qreal a = qDegreesToRadians(angleDeg);
            const QPointF c = circle.center();
            const qreal rad = circle.width() / 2;
            // The y term is subtracted because screen y grows downward.
            const QPointF tip(c.x() + rad * qCos(a), c.y() - rad * qSin(a));
            // Tangent pointing in the counter-clockwise direction of travel.
            const QPointF dir(-qSin(a), -qCos(a));
            // The normal points out from the centre. The head reaches 3.6 ahead of the arc's end,
            // and its base lies 1.2 behind it, 3.4 to each side.
            const QPointF normal(qCos(a), -qSin(a));
            QPolygonF tri;
            tri << tip + dir * 3.6 << tip + normal * 3.4 - dir * 1.2
                << tip - normal * 3.4 - dir * 1.2;
            p.drawPolygon(tri);
        };
        head(160);
        head(340);
    });
}

// "Main" tool button: three sliders.
bool toolbarMain(const QString& rel)
{
    return paint(rel, 64, 64, [&](QPainter& p) {
        const qreal knobs[3] = {40, 22, 34};
        for (int i = 0; i < 3; ++i) {
            // The three sliders lie at y = 18, 32 and 46. Each track is drawn before its own knob,
            // so the knob covers it.
            const qreal y = 18 + i * 14;
            p.setPen(QPen(muted, 4, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(QPointF(12, y), QPointF(52, y));
            p.setPen(QPen(Qt::white, 2.5));
            p.setBrush(navy);
            p.drawEllipse(QPointF(knobs[i], y), 6, 6);
        }
    });
}

bool toolbarInfo(const QString& rel)
{
    return paint(rel, 64, 64, [&](QPainter& p) {
        p.setPen(QPen(navy, 4));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(8, 8, 48, 48));
        p.setPen(Qt::NoPen);
        p.setBrush(navy);
        p.drawEllipse(QPointF(32, 20.5), 3.6, 3.6);
        // The dot above and the stem from y = 27 to 47 form the "i", both centred on x = 32.
        p.drawRoundedRect(QRectF(28.8, 27, 6.4, 20), 3, 3);
    });
}

bool angle(const QString& rel, int w, int h, bool pointsLeft, const QColor& color, qreal width)
{
    return paint(rel, w, h, [&](QPainter& p) {
        // The inset is half the pen plus 3, which keeps the round caps inside the canvas. Example
        // (36×47, left, width 6): inset 6, tip x 10.8, ends at x ≈ 23.5 from y 6 to 41.
        const qreal inset = width / 2 + 3;
        const qreal tipX = pointsLeft ? w * 0.30 : w * 0.70;
        const qreal endX = pointsLeft ? w - inset - w * 0.18 : inset + w * 0.18;
        QPainterPath path;
        path.moveTo(endX, inset);
        path.lineTo(tipX, h / 2.0);
        path.lineTo(endX, h - inset);
        p.setPen(QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(path);
    });
}

// The designed radio button: a pill split into two halves that meet in the middle.
// side = the rounded outer end, center = the square inner end, body = one column between.
bool buttonSlices(bool selected, bool left)
{
    const QString name =
        QString("%1_%2").arg(selected ? "selected" : "unselected", left ? "left" : "right");
    const QColor fill = selected ? QColor(Qt::white) : QColor("#E4E7ED");
    const QColor border = selected ? accentBlue : QColor("#C9D0DD");
    const int h = 86;
    const qreal pen = 3;
    // The whole half-pill, drawn once, then cut into its three slices.
    const int sideW = 95, bodyW = 3, centerW = 67;
    const int total = sideW + bodyW + centerW;
    QImage whole = drawn(total, h, [&](QPainter& p) {
        QPainterPath pill;
        // The pill is twice the canvas width, so only its left semicircle (radius half the height)
        // and straight edges fall inside. The pen offset keeps the 3-pixel border within the
        // canvas.
        pill.addRoundedRect(QRectF(pen / 2, pen / 2, total * 2.0, h - pen), (h - pen) / 2,
                            (h - pen) / 2);
        p.setPen(QPen(border, pen));
        p.setBrush(fill);
        p.drawPath(pill);
        // Inner end: a straight seam where the two buttons meet.
        p.drawLine(QPointF(total - pen / 2, pen / 2), QPointF(total - pen / 2, h - pen / 2));
    });
    if (!left)
        whole = whole.mirrored(true, false);
    const int sideX = left ? 0 : total - sideW;
    const int centerX = left ? total - centerW : 0;
    const int bodyX = left ? sideW : centerW;
    const QString dir = "buttons/" + name + "/" + name;
    return save(whole.copy(sideX, 0, sideW, h), dir + "_side.png") &&
           save(whole.copy(centerX, 0, centerW, h), dir + "_center.png") &&
           save(whole.copy(bodyX, 0, bodyW, h), dir + "_body.png");
}

bool loadFonts(const QString& fontDir)
{
    // Both faces must register; the first failure ends the program with exit status 1.
    for (const char* face : {"ExtraBold", "Bold"}) {
        const QString path = QString("%1/Montserrat-%2.ttf").arg(fontDir, face);
        if (QFontDatabase::addApplicationFont(path) < 0) {
            std::fprintf(stderr, "cannot load %s\n", qPrintable(path));
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The application is created first, because the font database and text drawing need a
    // QGuiApplication.
    QGuiApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: %s <fonts/Montserrat dir> <pictures output dir> <icon theme dir>\n",
                     argv[0]);
        // Status 2 marks wrong arguments, 1 a font or drawing step that failed.
        return 2;
    }
    if (!loadFonts(QString::fromLocal8Bit(argv[1])))
        return 1;
    outDir = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(outDir);
    iconDir = QString::fromLocal8Bit(argv[3]);

    // Steps run in this order and the first failure stops with status 1; files already written are
    // left in place.
    const std::vector<std::function<bool()>> steps{
        [] { return windowsIcon("korvane.ico"); },
        [] { return desktopIcons(); },
        [] { return trayIcon("tray_icon/logo-connected.png", green, true); },
        [] { return trayIcon("tray_icon/logo-connecting.png", amber, true); },
        [] { return trayIcon("tray_icon/logo-disconnected.png", red, false); },
        [] { return horizontalLogo(569, 133, "logo@x2.png", false); },
        [] { return bigShield("big-shield.png"); },
        [] { return textLogoWhite("text-logo-white.png"); },
        [] { return statusShield("shield-green@x2.png", true); },
        [] { return statusShield("shield-red@x2.png", false); },
        [] { return configIcon("icon-config.png"); },
        [] { return switchIcon("switchip-active.png", accentBlue); },
        [] { return switchIcon("shitchip-inactive.png", muted); },
        [] { return toolbarMain("toolbar_main.png"); },
        [] { return toolbarInfo("toolbar_info.png"); },
        [] { return shieldLogo(256, "logo-256x256.png"); },
        [] { return horizontalLogo(520, 116, "logo_white@x2.png", true); },
        [] { return angle("icon--angle-left.png", 36, 47, true, navy, 6); },
        [] { return angle("icon-chevron.png", 33, 48, false, slate, 5); },
        [] { return buttonSlices(true, true); },
        [] { return buttonSlices(true, false); },
        [] { return buttonSlices(false, true); },
        [] { return buttonSlices(false, false); },
    };
    for (const auto& step : steps)
        if (!step())
            return 1;
    return 0;
}
