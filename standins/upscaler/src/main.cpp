#include "UpscalerProgram.h"
#include "Utf8Arguments.h"

#include <QCoreApplication>

#include <iostream>

int main(int argc, char** argv)
{
    // For the program's own folder, and for Qt's network classes should the weights be downloaded.
    QCoreApplication application(argc, argv);
    const std::filesystem::path folder = std::filesystem::u8path(QCoreApplication::applicationDirPath().toStdString());
    return UpscalerProgram::run(utf8_arguments(argc, argv), folder, std::cerr);
}
