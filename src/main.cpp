#include "app/RealESRGANApp.h"
#include "core/Console.h"

#include <QApplication>
#include <QFile>
#ifdef QUORVEL_START_UP_PROBE
#include "StartUpProbe.h"
#endif

#include <exception>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));
    // The name of the menu entry (quorvel.desktop): Wayland matches the window with it and its icon.
    QApplication::setDesktopFileName(QStringLiteral("quorvel"));

    QFile style_sheet(QStringLiteral("styles.css"));
    if (!style_sheet.open(QIODevice::ReadOnly | QIODevice::Text)) {
        Console::err(QStringLiteral("cannot read styles.css in the working directory: %1")
                         .arg(style_sheet.errorString()));
        return 1;
    }
    app.setStyleSheet(QString::fromUtf8(style_sheet.readAll()));
    style_sheet.close();

    try {
        RealESRGANApp window;
#ifdef QUORVEL_START_UP_PROBE
        // The start-up benchmark's build: measures itself once the window is painted, and ends.
        StartUpProbe::quit_after_first_paint(window);
#endif
        window.show();
        return app.exec();
    } catch (const std::exception& error) {
        Console::err(QStringLiteral("cannot start: %1").arg(QString::fromUtf8(error.what())));
        return 1;
    }
}
