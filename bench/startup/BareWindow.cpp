// The yardstick for the window's start-up: a plain Qt main window of the same size and nothing else,
// ended at the first idle turn of its event loop after it was painted.
#include "StartUpProbe.h"

#include <QApplication>
#include <QMainWindow>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setGeometry(100, 100, 800, 600);
    StartUpProbe::quit_after_first_paint(window);
    window.show();
    return app.exec();
}
