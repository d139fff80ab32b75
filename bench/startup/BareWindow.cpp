// The yardsticks for the window's start-up: a plain Qt main window of the same size and nothing else, and
// (built with QUORVEL_WITH_ONE_LABEL) the same window with one label, the least any window that shows text
// pays: Qt's font database, fontconfig's configuration and one font. Each ends at the first idle turn of
// its event loop after it was painted.
#include "StartUpProbe.h"

#include <QApplication>
#include <QMainWindow>
#ifdef QUORVEL_WITH_ONE_LABEL
#include <QLabel>
#endif

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setGeometry(100, 100, 800, 600);
#ifdef QUORVEL_WITH_ONE_LABEL
    (new QLabel(QStringLiteral("Formato:"), &window))->move(10, 10);
#endif
    StartUpProbe::quit_after_first_paint(window);
    window.show();
    return app.exec();
}
