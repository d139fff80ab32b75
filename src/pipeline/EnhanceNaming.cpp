#include "EnhanceNaming.h"

#include "WorkingDirectory.h"

#include <QDateTime>
#include <QDir>

namespace {

QString joined(const QString& folder, const QString& name)
{
    return QDir::toNativeSeparators(folder + QLatin1Char('/') + name);
}

} // namespace

namespace EnhanceNaming {

QString make_timestamp(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    // Floor division, so instants before the epoch still get a microsecond part in 0..999999.
    qint64 seconds = micros / 1000000;
    qint64 fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        seconds -= 1;
    }
    const QDateTime local = QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
    return local.toString(QStringLiteral("yyyyMMddHHmmss")) + QStringLiteral("%1").arg(fraction, 6, 10, QLatin1Char('0'));
}

QString current_timestamp()
{
    return make_timestamp(std::chrono::system_clock::now());
}

QString upscale_output_path(const QString& output_folder, int scale, const QString& stamp, const QString& format)
{
    return joined(output_folder, QStringLiteral("output_%1_%2.%3").arg(scale).arg(stamp, format));
}

QString restoration_output_path(const QString& output_folder, const QString& stamp, const QString& format)
{
    return joined(output_folder, QStringLiteral("enhanced_%1.%2").arg(stamp, format));
}

QString staging_path(const QString& stamp)
{
    return joined(folder_to_delete, QStringLiteral("temp_%1.jpg").arg(stamp));
}

} // namespace EnhanceNaming
