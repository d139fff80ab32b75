#include "StartUpProbe.h"

#include "ProcessMemory.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

long long process_cpu_us()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void report_and_quit()
{
    const long long cpu_us = process_cpu_us();
    const long long rss_kib = ProcessMemory::status_kib("VmRSS:");
    // The kernel brings the peak up to date lazily: it may lag behind what is resident right now.
    const long long peak_kib = std::max(rss_kib, ProcessMemory::status_kib("VmHWM:"));
    std::printf("%lld %lld %lld\n", cpu_us, rss_kib, peak_kib);
    std::fflush(stdout);
    QCoreApplication::quit();
}

// The window's own paint event comes first in a repaint, its children's follow in the same pass: a call
// queued from it runs once the whole frame is painted and flushed.
class FirstPaintWatcher : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, QCoreApplication::instance(), &report_and_quit);
            deleteLater();
        }
        return false;
    }
};

} // namespace

namespace StartUpProbe {

void quit_after_first_paint(QWidget& window)
{
    window.installEventFilter(new FirstPaintWatcher(&window));
}

} // namespace StartUpProbe
