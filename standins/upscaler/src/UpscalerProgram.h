#pragma once

#include <ostream>
#include <string>
#include <vector>

// The whole program behind main(): parses the command line, upscales the input and writes the output,
// reporting progress and errors as lines on err.
class UpscalerProgram
{
public:
    // args excludes the program name and is UTF-8. Returns the process exit code.
    static int run(const std::vector<std::string>& args, std::ostream& err);
};
