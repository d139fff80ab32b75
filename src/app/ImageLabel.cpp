#include "ImageLabel.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QThread>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace {

// From this size on, a large reduction is averaged here: Qt's smooth scale of a very large picture, on
// one core, adds more than a tenth to the time its decode took. Smaller pictures are scaled by Qt alone.
constexpr qint64 area_average_from_pixels = 4'000'000;
// Positions and weights are counted in 256ths of a pixel.
constexpr qint64 unit = 256;

// The stretch of source pixels (along one axis) that one pixel of the result covers: the whole pixels
// [first_whole, end_whole), plus part of a pixel on either side.
struct Span
{
    int left = 0;
    qint64 left_weight = 0;
    int first_whole = 0;
    int end_whole = 0;
    int right = 0;
    qint64 right_weight = 0;
    qint64 weight = 0; // the sum of the weights
};

std::vector<Span> spans(int source, int target)
{
    std::vector<Span> result(static_cast<size_t>(target));
    for (int i = 0; i < target; ++i) {
        const qint64 begin = static_cast<qint64>(i) * source * unit / target;
        const qint64 end = static_cast<qint64>(i + 1) * source * unit / target;
        Span& span = result[static_cast<size_t>(i)];
        span.left = static_cast<int>(begin / unit);
        span.left_weight = begin % unit ? unit - begin % unit : 0;
        span.first_whole = static_cast<int>((begin + unit - 1) / unit);
        span.end_whole = static_cast<int>(end / unit);
        span.right = span.end_whole;
        span.right_weight = end % unit;
        span.weight = end - begin;
    }
    return result;
}

struct AreaJob
{
    const QImage* picture;
    uchar* result_bits;
    qsizetype result_line;
    std::vector<Span> columns;
    std::vector<Span> rows;
};

// Adds `weight` times the four samples of a pixel to sums (blue, green, red, alpha).
inline void add_pixel(quint64* sums, quint32 pixel, quint64 weight)
{
    sums[0] += weight * (pixel & 0xffu);
    sums[1] += weight * ((pixel >> 8) & 0xffu);
    sums[2] += weight * ((pixel >> 16) & 0xffu);
    sums[3] += weight * (pixel >> 24);
}

// Adds the samples of pixels [first, end) of a line to totals (blue, green, red, alpha). This loop is
// where the time goes, so on processors with SSE2 it takes four pixels at a time.
inline void sum_pixels(const quint32* line, int first, int end, quint64* totals)
{
    int x = first;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i zero = _mm_setzero_si128();
    while (end - x >= 4) {
        // Eight 16-bit lanes, the samples of two pixels (in memory order: blue, green, red, alpha); each
        // lane takes two pixels a load, so 64 loads stay below overflow.
        const int run_end = x + qMin((end - x) / 4 * 4, 256);
        __m128i lanes = zero;
        for (; x < run_end; x += 4) {
            const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + x));
            lanes = _mm_add_epi16(lanes, _mm_unpacklo_epi8(four, zero));
            lanes = _mm_add_epi16(lanes, _mm_unpackhi_epi8(four, zero));
        }
        alignas(16) quint16 parts[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(parts), lanes);
        for (int sample = 0; sample < 4; ++sample)
            totals[sample] += parts[sample] + parts[sample + 4];
    }
#endif
    for (; x < end; ++x)
        add_pixel(totals, line[x], 1);
}

// Adds one source row, weighted by `row_weight`, over a span of columns to the sums.
inline void add_span(quint64* sums, const quint32* line, const Span& span, quint64 row_weight)
{
    quint64 whole[4] = {0, 0, 0, 0};
    sum_pixels(line, span.first_whole, span.end_whole, whole);
    const quint64 whole_weight = row_weight * static_cast<quint64>(unit);
    for (int sample = 0; sample < 4; ++sample)
        sums[sample] += whole_weight * whole[sample];
    if (span.left_weight)
        add_pixel(sums, line[span.left], row_weight * static_cast<quint64>(span.left_weight));
    if (span.right_weight)
        add_pixel(sums, line[span.right], row_weight * static_cast<quint64>(span.right_weight));
}

// Rows [first, end) of the result: each pixel is the average of exactly the area of the picture it
// covers. The picture is opaque or premultiplied 32-bit, so plain averages of the samples are right.
void average_rows(const AreaJob& job, int first, int end)
{
    const QImage& picture = *job.picture;
    const size_t width = job.columns.size();
    std::vector<quint64> sums(width * 4);
    for (int row = first; row < end; ++row) {
        const Span& rows = job.rows[static_cast<size_t>(row)];
        std::fill(sums.begin(), sums.end(), 0u);
        const auto add_row = [&](int y, qint64 weight) {
            const auto* line = reinterpret_cast<const quint32*>(picture.constScanLine(y));
            for (size_t column = 0; column < width; ++column)
                add_span(&sums[column * 4], line, job.columns[column], static_cast<quint64>(weight));
        };
        if (rows.left_weight)
            add_row(rows.left, rows.left_weight);
        for (int y = rows.first_whole; y < rows.end_whole; ++y)
            add_row(y, unit);
        if (rows.right_weight)
            add_row(rows.right, rows.right_weight);

        auto* out = reinterpret_cast<quint32*>(job.result_bits + row * job.result_line);
        for (size_t column = 0; column < width; ++column) {
            const auto total = static_cast<quint64>(rows.weight * job.columns[column].weight);
            const quint64* sum = &sums[column * 4];
            const auto mean = [total](quint64 value) { return static_cast<quint32>((value + total / 2) / total); };
            out[column] = mean(sum[3]) << 24 | mean(sum[2]) << 16 | mean(sum[1]) << 8 | mean(sum[0]);
        }
    }
}

// The pass reads every pixel of the picture once: the rows of the result are shared out over the cores.
QImage area_average(const QImage& picture, QSize target)
{
    QImage result(target, picture.format());
    const AreaJob job{&picture, result.bits(), result.bytesPerLine(), spans(picture.width(), target.width()),
                      spans(picture.height(), target.height())};
    const int rows = target.height();
    const int bands = qBound(1, QThread::idealThreadCount(), rows);
    std::vector<std::thread> helpers;
    for (int band = 1; band < bands; ++band) {
        const int first = rows * band / bands;
        const int end = rows * (band + 1) / bands;
        try {
            helpers.emplace_back(average_rows, std::cref(job), first, end);
        } catch (const std::system_error&) {
            average_rows(job, first, end); // no thread to be had: do it here
        }
    }
    average_rows(job, 0, rows / bands);
    for (std::thread& helper : helpers)
        helper.join();
    return result;
}

// The picture scaled to fit `box` with its aspect kept, smoothly, always from the full-size picture. A
// reduction by two or more averages the covered areas itself (as Qt's smooth scale does at such factors),
// in less time and over all cores.
QPixmap scaled_to_fit(const QPixmap& picture, QSize box)
{
    const QSize full = picture.size();
    const QSize target = full.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    const QImage::Format format = picture.toImage().format();
    const bool own_average = !box.isEmpty() &&
                             static_cast<qint64>(full.width()) * full.height() >= area_average_from_pixels &&
                             target.width() * 2 <= full.width() && target.height() * 2 <= full.height() &&
                             (format == QImage::Format_RGB32 || format == QImage::Format_ARGB32_Premultiplied);
    if (!own_average)
        return picture.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return QPixmap::fromImage(area_average(picture.toImage(), target));
}

} // namespace

ImageLabel::ImageLabel(QWidget* parent)
    : QGraphicsView(parent), _scene(new QGraphicsScene(this)), _image_item(new QGraphicsPixmapItem)
{
    setScene(_scene);
    _scene->addItem(_image_item);
    // Drops belong to the main window: let them pass through the view to it.
    setAcceptDrops(false);
    viewport()->setAcceptDrops(false);
}

void ImageLabel::set_image(const QPixmap& pixmap)
{
    _pixmap = pixmap;
    if (!_image_item) {
        // Clearing the scene deleted the item; a new picture gets a new one.
        _image_item = new QGraphicsPixmapItem;
        _scene->addItem(_image_item);
    }
    _update_pixmap();
}

void ImageLabel::set_image(const QString& path)
{
    // The decoded picture is handed over, not copied: for a large result that copy alone is a gigabyte.
    set_image(QPixmap::fromImage(ImageFiles::load_qimage(path, _allocation_limit_mb)));
}

void ImageLabel::clear_scene()
{
    _scene->clear(); // deletes the item too
    _image_item = nullptr;
}

QPixmap ImageLabel::shown_pixmap() const
{
    return _image_item ? _image_item->pixmap() : QPixmap();
}

void ImageLabel::resizeEvent(QResizeEvent* event)
{
    QGraphicsView::resizeEvent(event);
    _update_pixmap();
}

void ImageLabel::_update_pixmap()
{
    // A cleared view stays empty across resizes; a null picture leaves what is shown as it is.
    if (_pixmap.isNull() || !_image_item)
        return;
    const QPixmap scaled = scaled_to_fit(_pixmap, size());
    _image_item->setPixmap(scaled);
    setSceneRect(scaled.rect());
}
