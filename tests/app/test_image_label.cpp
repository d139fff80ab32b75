// The image view: fit with aspect kept, rescaling from the stored picture, clearing, failed loads, pictures
// too large to hold, and files that end before their pixels do.
#include "FileChecks.h"
#include "Pictures.h"
#include "WorkingDirFixture.h"
#include "app/ImageLabel.h"

#include <QBuffer>
#include <QFile>
#include <QGraphicsScene>
#include <QImageReader>
#include <QtEndian>
#include <QtTest>

#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Smooth shading with fine diagonal stripes, so a block averaged in the wrong place or a channel taken for
// another shows; with `alpha`, a premultiplied picture whose opacity varies across it.
QImage detailed(int width, int height, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(width, height, format);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const QRgb colour = qRgba(x * 255 / width, y * 255 / height, (x + y) / 7 % 2 ? 220 : 30,
                                      format == QImage::Format_RGB32 ? 255 : 64 + x % 192);
            line[x] = format == QImage::Format_ARGB32_Premultiplied ? qPremultiply(colour) : colour;
        }
    }
    return image;
}

struct Difference
{
    double mean = 0;
    int largest = 0;
};

// Per premultiplied channel, between two pictures of the same size (alpha included).
Difference difference(const QImage& picture, const QImage& other)
{
    const QImage a = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage b = other.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    Difference result;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            for (int channel : {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))}) {
                sum += channel;
                result.largest = qMax(result.largest, channel);
            }
        }
    }
    result.mean = sum / (4.0 * a.width() * a.height());
    return result;
}

// ---- BMP files written byte by byte ----

void put16(QByteArray& bytes, int at, quint16 value)
{
    qToLittleEndian(value, bytes.data() + at);
}

void put32(QByteArray& bytes, int at, quint32 value)
{
    qToLittleEndian(value, bytes.data() + at);
}

// A BMP with a 40-byte info header; a negative height stores the rows top-down.
QByteArray bmp(int width, int height, int bits, quint32 compression, const QList<QRgb>& palette,
               const QByteArray& pixels)
{
    QByteArray file(54, '\0');
    const int pixels_at = 54 + 4 * static_cast<int>(palette.size());
    file[0] = 'B';
    file[1] = 'M';
    put32(file, 2, static_cast<quint32>(pixels_at + pixels.size()));
    put32(file, 10, static_cast<quint32>(pixels_at));
    put32(file, 14, 40);
    put32(file, 18, static_cast<quint32>(width));
    put32(file, 22, static_cast<quint32>(height));
    put16(file, 26, 1);
    put16(file, 28, static_cast<quint16>(bits));
    put32(file, 30, compression);
    put32(file, 34, static_cast<quint32>(pixels.size()));
    put32(file, 46, static_cast<quint32>(palette.size()));
    for (QRgb colour : palette) {
        file += static_cast<char>(qBlue(colour));
        file += static_cast<char>(qGreen(colour));
        file += static_cast<char>(qRed(colour));
        file += '\0';
    }
    return file + pixels;
}

// Uncompressed 24-bit pixel data of a picture, each row padded to four bytes.
QByteArray rows_24(const QImage& picture, bool top_down)
{
    QByteArray pixels;
    for (int i = 0; i < picture.height(); ++i) {
        const int y = top_down ? i : picture.height() - 1 - i;
        QByteArray row;
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb colour = picture.pixel(x, y);
            row += static_cast<char>(qBlue(colour));
            row += static_cast<char>(qGreen(colour));
            row += static_cast<char>(qRed(colour));
        }
        pixels += row + QByteArray((4 - row.size() % 4) % 4, '\0');
    }
    return pixels;
}

constexpr quint32 bi_rgb = 0;
constexpr quint32 bi_rle8 = 1;
constexpr int rle_width = 40;
constexpr int rle_height = 30;
const QRgb colour_zero = qRgb(10, 20, 30);

QList<QRgb> full_palette()
{
    QList<QRgb> palette{colour_zero};
    for (int i = 1; i < 256; ++i)
        palette << qRgb(i, 255 - i, (i * 7) & 0xff);
    return palette;
}

// One RLE8 row (bottom-up, so stored row r is picture row height-1-r): two runs, then end of line.
QByteArray rle_row(int stored_row)
{
    QByteArray row;
    row += static_cast<char>(rle_width / 2);
    row += static_cast<char>(1 + 2 * stored_row);
    row += static_cast<char>(rle_width / 2);
    row += static_cast<char>(2 + 2 * stored_row);
    return row + QByteArray(2, '\0');
}

// What an RLE8 file whose first `stored_rows` rows were decoded shows: colour 0 everywhere else.
QImage rle_picture(int stored_rows)
{
    const QList<QRgb> palette = full_palette();
    QImage picture(rle_width, rle_height, QImage::Format_RGB32);
    picture.fill(colour_zero);
    for (int r = 0; r < stored_rows; ++r) {
        for (int x = 0; x < rle_width; ++x)
            picture.setPixel(x, rle_height - 1 - r, palette.at(x < rle_width / 2 ? 1 + 2 * r : 2 + 2 * r));
    }
    return picture;
}

QByteArray end_of_bitmap()
{
    return QByteArray("\0\1", 2);
}

} // namespace

class TestImageLabel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void fits_the_whole_widget_keeping_aspect_data();
    void fits_the_whole_widget_keeping_aspect();
    void resize_rescales_from_the_full_size_picture();
    void large_reduction_matches_smooth_scaling_data();
    void large_reduction_matches_smooth_scaling();
    void failed_load_keeps_what_is_shown();
    void view_without_a_picture_ignores_resizes();
    void cleared_view_stays_empty_until_next_picture();
    void pixmap_and_path_show_the_same();
    void very_large_picture_shows();
    void picture_over_the_allocation_limit_is_held_reduced_data();
    void picture_over_the_allocation_limit_is_held_reduced();
    void absurd_dimensions_are_refused();
    void bmp_that_ends_early_shows_no_leftover_memory_data();
    void bmp_that_ends_early_shows_no_leftover_memory();
};

void TestImageLabel::initTestCase()
{
#ifdef __GLIBC__
    // Fresh allocations come filled with a pattern instead of (often) zeros, so a decoder that leaves
    // pixels unset shows them.
    mallopt(M_PERTURB, 0xa5);
#endif
}

void TestImageLabel::fits_the_whole_widget_keeping_aspect_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("widget");
    QTest::addColumn<QSize>("shown");

    QTest::newRow("wide in square") << QSize(100, 50) << QSize(400, 400) << QSize(400, 200);
    QTest::newRow("wide in flat") << QSize(100, 50) << QSize(400, 100) << QSize(200, 100);
    QTest::newRow("large reduced") << QSize(2000, 1000) << QSize(300, 300) << QSize(300, 150);
    QTest::newRow("very large reduced") << QSize(4000, 2000) << QSize(300, 300) << QSize(300, 150);
}

void TestImageLabel::fits_the_whole_widget_keeping_aspect()
{
    QFETCH(QSize, picture);
    QFETCH(QSize, widget);
    QFETCH(QSize, shown);

    ImageLabel view;
    view.resize(widget);
    view.set_image(QPixmap::fromImage(Pictures::gradient(picture.width(), picture.height())));
    QCOMPARE(view.shown_pixmap().size(), shown);
    QCOMPARE(view.sceneRect(), QRectF(QPointF(0, 0), QSizeF(shown)));
    QCOMPARE(view.stored_pixmap().size(), picture);
}

void TestImageLabel::resize_rescales_from_the_full_size_picture()
{
    ImageLabel view;
    view.resize(400, 400);
    view.show();
    const QImage picture = Pictures::gradient(100, 50);
    view.set_image(QPixmap::fromImage(picture));

    view.resize(40, 40); // shrink far, then grow back: a copy of a copy would come back blurred
    QCoreApplication::processEvents();
    QCOMPARE(view.shown_pixmap().size(), QSize(40, 20));
    view.resize(400, 400);
    QCoreApplication::processEvents();
    QCOMPARE(view.shown_pixmap().size(), QSize(400, 200));

    const QImage expected = QPixmap::fromImage(picture)
                                .scaled(QSize(400, 400), Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                .toImage();
    QCOMPARE(view.shown_pixmap().toImage(), expected);
}

// A picture of several megapixels reduced by a large factor is averaged block by block before the smooth
// scale; what is shown must still be what Qt's smooth scale of the whole picture gives.
void TestImageLabel::large_reduction_matches_smooth_scaling_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("widget");
    QTest::addColumn<QImage::Format>("format");

    QTest::newRow("by ten exactly") << QSize(4000, 2000) << QSize(400, 400) << QImage::Format_RGB32;
    QTest::newRow("uneven, with leftover columns and rows")
        << QSize(4099, 2051) << QSize(300, 300) << QImage::Format_RGB32;
    QTest::newRow("tall") << QSize(1500, 6001) << QSize(400, 400) << QImage::Format_RGB32;
    QTest::newRow("premultiplied alpha") << QSize(3000, 2000) << QSize(300, 300)
                                         << QImage::Format_ARGB32_Premultiplied;
}

void TestImageLabel::large_reduction_matches_smooth_scaling()
{
    QFETCH(QSize, picture);
    QFETCH(QSize, widget);
    QFETCH(QImage::Format, format);

    const QPixmap full = QPixmap::fromImage(detailed(picture.width(), picture.height(), format));
    ImageLabel view;
    view.resize(widget);
    view.set_image(full);
    const QImage shown = view.shown_pixmap().toImage();
    const QImage expected = full.scaled(widget, Qt::KeepAspectRatio, Qt::SmoothTransformation).toImage();

    QCOMPARE(shown.size(), expected.size());
    QCOMPARE(shown.hasAlphaChannel(), expected.hasAlphaChannel());
    const Difference found = difference(shown, expected);
    QVERIFY2(found.mean < 1.0 && found.largest <= 2,
             qPrintable(QStringLiteral("mean %1, largest %2").arg(found.mean).arg(found.largest)));
}

void TestImageLabel::failed_load_keeps_what_is_shown()
{
    WorkingDirFixture dir;
    ImageLabel view;
    view.resize(400, 400);
    view.show();
    view.set_image(QPixmap::fromImage(Pictures::gradient(100, 50)));
    const QImage before = view.shown_pixmap().toImage();

    view.set_image(dir.file("missing.png"));
    QVERIFY(view.stored_pixmap().isNull());
    QCOMPARE(view.shown_pixmap().toImage(), before);

    view.resize(200, 300); // the stored picture is now null: nothing rescales
    QCoreApplication::processEvents();
    QCOMPARE(view.shown_pixmap().size(), QSize(400, 200));
}

void TestImageLabel::view_without_a_picture_ignores_resizes()
{
    ImageLabel view;
    view.show();
    view.resize(300, 300);
    QCoreApplication::processEvents();
    QVERIFY(view.shown_pixmap().isNull());
}

void TestImageLabel::cleared_view_stays_empty_until_next_picture()
{
    ImageLabel view;
    view.resize(400, 400);
    view.show();
    view.set_image(QPixmap::fromImage(Pictures::gradient(100, 50)));
    view.clear_scene();
    QVERIFY(view.scene()->items().isEmpty());

    view.resize(300, 300);
    QCoreApplication::processEvents();
    QVERIFY(view.scene()->items().isEmpty());
    QVERIFY(view.shown_pixmap().isNull());

    view.set_image(QPixmap::fromImage(Pictures::gradient(50, 100)));
    QCOMPARE(view.scene()->items().size(), 1);
    QCOMPARE(view.shown_pixmap().size(), QSize(150, 300));
}

void TestImageLabel::pixmap_and_path_show_the_same()
{
    WorkingDirFixture dir;
    const QString path = dir.file("fotos cañón/niño.png");
    QVERIFY(QDir().mkpath(dir.file("fotos cañón")));
    QVERIFY(Pictures::gradient(120, 80).save(path));

    ImageLabel from_path;
    ImageLabel from_pixmap;
    for (ImageLabel* view : {&from_path, &from_pixmap})
        view->resize(333, 222);
    from_path.set_image(path);
    from_pixmap.set_image(QPixmap(path));
    QVERIFY(!from_path.shown_pixmap().isNull());
    QCOMPARE(from_path.shown_pixmap().toImage(), from_pixmap.shown_pixmap().toImage());
}

// The 4x result of a 4000x3000 photograph; Qt's default reader limit (128 MB) would refuse it.
void TestImageLabel::very_large_picture_shows()
{
    WorkingDirFixture dir;
    const QString path = dir.file("large.jpg");
    {
        QImage large(16000, 12000, QImage::Format_RGB888);
        large.fill(QColor(30, 120, 200));
        QVERIFY(large.save(path, "JPG", 80));
    }
    ImageLabel view;
    view.resize(400, 400);
    view.set_image(path);
    QCOMPARE(view.stored_pixmap().size(), QSize(16000, 12000));
    QCOMPARE(view.shown_pixmap().size(), QSize(400, 300));
}

// Above the limit the view holds the largest copy the decoder can produce within it, so the picture is
// still shown; the file stays as it was.
void TestImageLabel::picture_over_the_allocation_limit_is_held_reduced_data()
{
    QTest::addColumn<QByteArray>("format");
    QTest::newRow("jpg") << QByteArray("jpg");
    QTest::newRow("png") << QByteArray("png");
}

void TestImageLabel::picture_over_the_allocation_limit_is_held_reduced()
{
    QFETCH(QByteArray, format);
    constexpr int limit_mb = 2;
    constexpr qint64 limit = limit_mb * 1024 * 1024;
    const QSize full_size(1600, 1200); // 7.3 MiB decoded

    WorkingDirFixture dir;
    const QString path = dir.file(QStringLiteral("large.") + QString::fromLatin1(format));
    const QImage full = detailed(full_size.width(), full_size.height());
    QVERIFY(full.save(path, format.constData(), 95));
    const QByteArray on_disk = contents(path);

    ImageLabel view;
    view.set_allocation_limit_mb(limit_mb);
    view.resize(300, 300);
    view.set_image(path);

    const QImage held = view.stored_pixmap().toImage();
    QVERIFY(!held.isNull());
    QVERIFY(held.sizeInBytes() <= limit);
    // The largest that fits, give or take the decoder's own steps: twice as large each way would not.
    QVERIFY(held.sizeInBytes() * 4 > limit);
    QVERIFY(qAbs(held.width() * full_size.height() - held.height() * full_size.width()) <= full_size.width());
    QCOMPARE(view.shown_pixmap().size(), QSize(300, 225));
    const Difference found = difference(held, full.scaled(held.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    QVERIFY2(found.mean < 3.0, qPrintable(QString::number(found.mean)));
    QCOMPARE(contents(path), on_disk);
}

// A picture whose header claims dimensions far beyond any real photograph is refused, not allocated.
void TestImageLabel::absurd_dimensions_are_refused()
{
    WorkingDirFixture dir;
    const QString path = dir.file("absurd.bmp");
    // A BMP header claiming 60000 x 60000 pixels at 24 bits (over 10 GB decoded), with no pixel data.
    QVERIFY(write_file(path, bmp(60000, 60000, 24, bi_rgb, {}, {})));
    ImageLabel view;
    view.set_image(path);
    QVERIFY(view.stored_pixmap().isNull());
}

// A null `shown` means the file is refused (the view keeps what it showed).
void TestImageLabel::bmp_that_ends_early_shows_no_leftover_memory_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QImage>("shown");

    const QImage picture = detailed(37, 23); // odd width: rows carry padding
    const QByteArray whole = bmp(37, 23, 24, bi_rgb, {}, rows_24(picture, false));
    const int row_bytes = (37 * 3 + 3) / 4 * 4;
    QTest::newRow("24-bit, whole") << whole << picture;
    QTest::newRow("24-bit, last byte missing") << whole.chopped(1) << QImage();
    QTest::newRow("24-bit, half the rows missing") << whole.chopped(row_bytes * 12) << QImage();
    const QByteArray top_down = bmp(37, -23, 24, bi_rgb, {}, rows_24(picture, true));
    QTest::newRow("24-bit top-down, whole") << top_down << picture;
    QTest::newRow("24-bit top-down, a row missing") << top_down.chopped(row_bytes) << QImage();

    // Qt's own files in the other bit depths, cut short.
    for (const QImage::Format format : {QImage::Format_Mono, QImage::Format_Indexed8, QImage::Format_ARGB32}) {
        QByteArray written;
        QBuffer buffer(&written);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(detailed(37, 23).convertToFormat(format).save(&buffer, "BMP"));
        const int depth = QImage::toPixelFormat(format).bitsPerPixel();
        QTest::addRow("%d-bit, a row missing", depth) << written.chopped((37 * depth + 31) / 32 * 4) << QImage();
    }

    QTest::newRow("1 KB claiming 16000 x 16000") << bmp(16000, 16000, 24, bi_rgb, {}, QByteArray(970, '\x40'))
                                                 << QImage();

    const QList<QRgb> palette = full_palette();
    QByteArray rle_rows;
    for (int r = 0; r < rle_height; ++r)
        rle_rows += rle_row(r);
    QTest::newRow("run-length, whole") << bmp(rle_width, rle_height, 8, bi_rle8, palette, rle_rows + end_of_bitmap())
                                       << rle_picture(rle_height);
    QTest::newRow("run-length, cut short") << bmp(rle_width, rle_height, 8, bi_rle8, palette, rle_rows.left(6 * 12))
                                           << rle_picture(12);
    // Ends its picture after five rows; the junk after it only pads the file.
    QTest::newRow("run-length, ends early")
        << bmp(rle_width, rle_height, 8, bi_rle8, palette, rle_rows.left(6 * 5) + end_of_bitmap() + QByteArray(200, '\0'))
        << rle_picture(5);
    QTest::newRow("run-length, 1 KB claiming 16000 x 16000")
        << bmp(16000, 16000, 8, bi_rle8, {}, QByteArray(1000, '\x01')) << QImage();
}

void TestImageLabel::bmp_that_ends_early_shows_no_leftover_memory()
{
    QFETCH(QByteArray, file);
    QFETCH(QImage, shown);

    WorkingDirFixture dir;
    const QString path = dir.file("picture.bmp");
    QVERIFY(write_file(path, file));
    ImageLabel view;
    view.resize(200, 200);
    view.set_image(path);

    if (shown.isNull()) {
        QVERIFY(view.stored_pixmap().isNull());
    } else {
        const QImage held = view.stored_pixmap().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(held.size(), shown.size());
        QCOMPARE(held, shown.convertToFormat(QImage::Format_RGB32));
    }
}

QTEST_MAIN(TestImageLabel)
#include "test_image_label.moc"
