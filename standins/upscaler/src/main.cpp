#include "UpscalerProgram.h"
#include "Utf8Arguments.h"

#include <QCoreApplication>

#include <iostream>
#include <limits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

int main(int argc, char** argv)
{
#if defined(__GLIBC__)
    // Every layer makes maps of tens of megabytes; from the heap, rather than from fresh mappings, a new
    // map reuses the pages of the one freed before it instead of faulting in and zeroing new ones (a
    // sixth of the compact network's time). The program ends after one picture, so nothing is given back.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
#endif
    // For the program's own folder, and for Qt's network classes should the weights be downloaded.
    QCoreApplication application(argc, argv);
    const std::filesystem::path folder =
        std::filesystem::u8path(QCoreApplication::applicationDirPath().toStdString());
    return UpscalerProgram::run(utf8_arguments(argc, argv), folder, std::cerr);
}
