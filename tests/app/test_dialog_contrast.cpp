// The texts of the window, of the lists its combo boxes open and of its dialogs are drawn legibly under the
// program's own styles.css: what is drawn is measured (WCAG contrast ratio of a text against its background).
#include "WorkingDirFixture.h"
#include "app/RealESRGANApp.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace {

// WCAG's relative luminance and contrast ratio.
double luminance(QRgb colour)
{
    const auto linear = [](int channel) {
        const double c = channel / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(colour)) + 0.7152 * linear(qGreen(colour)) + 0.0722 * linear(qBlue(colour));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct DrawnText
{
    QString text;
    QRgb background = 0; // the commonest colour of the label's area
    double ratio = 0;    // of the pixel that stands out most from it
};

// The text in `area` of `shot`: its background is the commonest colour there, its ink the pixel that stands
// out most from that.
DrawnText measure(const QImage& shot, QRect area, const QString& text)
{
    area = area.intersected(shot.rect());
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[shot.pixel(x, y)];
    DrawnText drawn{text};
    int most = 0;
    for (const auto& [colour, count] : counts) {
        if (count > most) {
            most = count;
            drawn.background = colour;
        }
    }
    for (const auto& entry : counts)
        drawn.ratio = std::max(drawn.ratio, contrast(entry.first, drawn.background));
    return drawn;
}

QImage picture_of(QWidget* widget)
{
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Each visible label with text inside `top`, as drawn on `top`'s own picture of itself.
QList<DrawnText> drawn_labels(QWidget* top)
{
    const QImage shot = picture_of(top);
    QList<DrawnText> found;
    for (QLabel* label : top->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(top) || label->text().isEmpty() || label->width() == 0)
            continue;
        found << measure(shot, QRect(label->mapTo(top, QPoint(0, 0)), label->size()), label->text());
    }
    return found;
}

QString describe(const DrawnText& drawn)
{
    return QStringLiteral("\"%1\" at a contrast of %2 on #%3")
        .arg(drawn.text)
        .arg(drawn.ratio, 0, 'f', 2)
        .arg(drawn.background & 0xffffff, 6, 16, QLatin1Char('0'));
}

} // namespace

class TestDialogContrast : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { workdir = std::make_unique<WorkingDirFixture>(); }
    void cleanup() { workdir.reset(); }

    void window_keeps_its_dark_look();
    void dialogs_are_legible_data();
    void dialogs_are_legible();
    void combo_box_lists_are_legible();

private:
    std::unique_ptr<WorkingDirFixture> workdir;
};

void TestDialogContrast::initTestCase()
{
    QFile style_sheet(QStringLiteral(QUORVEL_STYLE_SHEET));
    QVERIFY2(style_sheet.open(QIODevice::ReadOnly | QIODevice::Text), qPrintable(style_sheet.fileName()));
    qApp->setStyleSheet(QString::fromUtf8(style_sheet.readAll()));
}

void TestDialogContrast::window_keeps_its_dark_look()
{
    RealESRGANApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const QList<DrawnText> labels = drawn_labels(&window);
    QStringList texts;
    for (const DrawnText& drawn : labels) {
        texts << drawn.text;
        QVERIFY2(drawn.ratio >= 4.5, qPrintable(describe(drawn)));
    }
    QVERIFY(texts.contains(QStringLiteral("Formato:")) && texts.contains(QStringLiteral("Escala:")));
    for (const DrawnText& drawn : labels) {
        if (drawn.text == QStringLiteral("Formato:"))
            QVERIFY2(luminance(drawn.background) < 0.05, "the window's labels sit on its dark background");
    }
}

void TestDialogContrast::dialogs_are_legible_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("least_labels");
    // "No image selected": a warning box with its one text.
    QTest::newRow("warning box") << QStringLiteral("enhance_button") << 1;
    // "Look in", "File name", "Files of type".
    QTest::newRow("file dialog") << QStringLiteral("select_button") << 3;
}

void TestDialogContrast::dialogs_are_legible()
{
    QFETCH(QString, button);
    QFETCH(int, least_labels);
    RealESRGANApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QList<DrawnText> labels;
    bool seen = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        poll.stop();
        seen = true;
        labels = drawn_labels(dialog);
        dialog->reject();
    });
    poll.start(20);
    window.findChild<QPushButton*>(button)->click();
    QVERIFY(seen);

    QVERIFY2(labels.size() >= least_labels, qPrintable(QString::number(labels.size())));
    for (const DrawnText& drawn : labels)
        QVERIFY2(drawn.ratio >= 4.5, qPrintable(describe(drawn)));
}

void TestDialogContrast::combo_box_lists_are_legible()
{
    RealESRGANApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    for (QComboBox* box : {window.model_selector, window.model_selector_enhance, window.format_selector}) {
        box->showPopup();
        QAbstractItemView* list = box->view();
        QVERIFY(QTest::qWaitForWindowExposed(list->window()));
        const QImage shot = picture_of(list->viewport());
        for (int row = 0; row < box->count(); ++row) {
            const QModelIndex item = box->model()->index(row, 0);
            const DrawnText drawn = measure(shot, list->visualRect(item), box->itemText(row));
            QVERIFY2(drawn.ratio >= 4.5, qPrintable(describe(drawn)));
        }
        box->hidePopup();
    }
}

QTEST_MAIN(TestDialogContrast)
#include "test_dialog_contrast.moc"
