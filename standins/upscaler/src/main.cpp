#include "UpscalerProgram.h"
#include "Utf8Arguments.h"

#include <iostream>

int main(int argc, char** argv)
{
    return UpscalerProgram::run(utf8_arguments(argc, argv), std::cerr);
}
