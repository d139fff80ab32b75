#include "app/RealESRGANApp.h"
#include "core/Console.h"

#include <QApplication>
#include <QFile>

#include <exception>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);

    QFile style_sheet(QStringLiteral("styles.css"));
    if (!style_sheet.open(QIODevice::ReadOnly | QIODevice::Text)) {
        Console::err(QStringLiteral("cannot read styles.css in the working directory: %1").arg(style_sheet.errorString()));
        return 1;
    }
    app.setStyleSheet(QString::fromUtf8(style_sheet.readAll()));
    style_sheet.close();

    try {
        RealESRGANApp window;
        window.show();
        return app.exec();
    } catch (const std::exception& error) {
        Console::err(QStringLiteral("cannot start: %1").arg(QString::fromUtf8(error.what())));
        return 1;
    }
}
