// The image view: fit with aspect kept, rescaling from the stored picture, clearing, failed loads.
#include "Pictures.h"
#include "WorkingDirFixture.h"
#include "app/ImageLabel.h"

#include <QGraphicsScene>
#include <QImageReader>
#include <QtTest>

#include <chrono>

class TestImageLabel : public QObject
{
    Q_OBJECT

private slots:
    void fits_the_whole_widget_keeping_aspect_data();
    void fits_the_whole_widget_keeping_aspect();
    void resize_rescales_from_the_full_size_picture();
    void failed_load_keeps_what_is_shown();
    void view_without_a_picture_ignores_resizes();
    void cleared_view_stays_empty_until_next_picture();
    void pixmap_and_path_show_the_same();
    void very_large_picture_shows();
    void absurd_dimensions_are_refused();
};

void TestImageLabel::fits_the_whole_widget_keeping_aspect_data()
{
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("widget");
    QTest::addColumn<QSize>("shown");

    QTest::newRow("wide in square") << QSize(100, 50) << QSize(400, 400) << QSize(400, 200);
    QTest::newRow("wide in flat") << QSize(100, 50) << QSize(400, 100) << QSize(200, 100);
    QTest::newRow("large reduced") << QSize(2000, 1000) << QSize(300, 300) << QSize(300, 150);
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
    const auto started = std::chrono::steady_clock::now();
    view.set_image(path);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    qInfo("16000x12000 JPEG loaded and shown in %lld ms", static_cast<long long>(took.count()));
    QCOMPARE(view.stored_pixmap().size(), QSize(16000, 12000));
    QCOMPARE(view.shown_pixmap().size(), QSize(400, 300));
}

// A picture whose header claims dimensions far beyond any real photograph is refused, not allocated.
void TestImageLabel::absurd_dimensions_are_refused()
{
    WorkingDirFixture dir;
    const QString path = dir.file("absurd.bmp");
    {
        // A BMP header claiming 60000 x 60000 pixels at 24 bits (over 10 GB decoded), with no pixel data.
        QByteArray header(54, '\0');
        auto put32 = [&header](int at, quint32 value) {
            for (int i = 0; i < 4; ++i)
                header[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
        };
        header[0] = 'B';
        header[1] = 'M';
        put32(2, 54);
        put32(10, 54);
        put32(14, 40);
        put32(18, 60000);
        put32(22, 60000);
        header[26] = 1;
        header[28] = 24;
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(header);
    }
    ImageLabel view;
    view.set_image(path);
    QVERIFY(view.stored_pixmap().isNull());
}

QTEST_MAIN(TestImageLabel)
#include "test_image_label.moc"
