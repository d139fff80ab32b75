// The yardstick for the window's start-up: a plain Qt main window of the same size and nothing else,
// ended by the first idle turn of its event loop.
#include <QApplication>
#include <QMainWindow>
#include <QTimer>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setGeometry(100, 100, 800, 600);
    window.show();
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    return app.exec();
}
