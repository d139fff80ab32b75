#pragma once

class QWidget;

// Measures a program's start from the inside: at the first idle turn of the event loop after `window` was
// first painted, prints one line on standard output, "cpu_us rss_kib peak_kib" (the process's CPU time
// since it began, all threads, and its resident and peak resident memory then), and quits the event loop.
// Call it before the window is shown.
namespace StartUpProbe {

void quit_after_first_paint(QWidget& window);

} // namespace StartUpProbe
