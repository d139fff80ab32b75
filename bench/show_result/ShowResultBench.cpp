// Time to show a 16000x12000 JPEG result in the image view (as show_enhanced_image does) against a plain
// QImageReader decode of the same file, side by side in one run.

#include "MedianRatioReporter.h"
#include "app/ImageLabel.h"
#include "core/ImageFiles.h"

#include <QApplication>
#include <QImageReader>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

QString result_path;

// Photo-like content, so the decoder has real work: smooth shading, fine noise and hard edges.
QImage photo_like(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator noise(7);
    for (int y = 0; y < height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int grain = static_cast<int>(noise.bounded(24u));
            const int r = (x * 255 / width + grain) & 0xff;
            const int g = (y * 255 / height + grain) & 0xff;
            const int b = ((x / 400 + y / 300) % 2 ? 200 : 40) + grain / 2;
            line[x] = qRgb(r, g, b);
        }
    }
    return image;
}

void BM_PlainDecode(benchmark::State& state)
{
    QImageReader::setAllocationLimit(ImageFiles::allocation_limit_mb);
    for (auto _ : state) {
        QImageReader reader(result_path);
        QImage image = reader.read();
        if (image.isNull())
            state.SkipWithError("the result could not be decoded");
        benchmark::DoNotOptimize(image.constBits());
    }
}

// The right-hand view of the window at its start-up size.
void BM_ShowResult(benchmark::State& state)
{
    ImageLabel view;
    view.resize(400, 520);
    view.show();
    QCoreApplication::processEvents();
    for (auto _ : state) {
        view.set_image(result_path);
        QCoreApplication::processEvents(); // the repaint
        if (view.stored_pixmap().isNull())
            state.SkipWithError("the result was not shown");
        view.set_image(QPixmap()); // freed inside the loop, as the plain decode frees its picture
    }
}

BENCHMARK(BM_PlainDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShowResult)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    QTemporaryDir dir;
    result_path = dir.filePath(QStringLiteral("output_4_result.jpg"));
    std::fprintf(stderr, "writing the 16000x12000 JPEG result...\n");
    if (!photo_like(16000, 12000).save(result_path, "JPG", 90)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(result_path));
        return 1;
    }

    return MedianRatioReporter::run_benchmarks(
        argc, argv,
        {"--benchmark_repetitions=7", "--benchmark_enable_random_interleaving=true",
         "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.01"},
        "BM_ShowResult", "BM_PlainDecode");
}
