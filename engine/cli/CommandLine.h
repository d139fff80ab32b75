#pragma once

#include <stdexcept>
#include <string>
#include <vector>

// What quorvel-faces was asked to do. Paths are UTF-8.
struct FacesRequest
{
    std::string input;
    std::string output;
    std::string weights;
    int scale = 2;
    std::string arch = "clean";
    bool aligned = false;
    bool noise = true;
    bool help = false;
    bool version = false;
};

// A command line that can't be understood; the message is one line.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// quorvel-faces -i IN -o OUT -m WEIGHTS [-s 2|3|4] [-a clean|RestoreFormer] [--aligned] [--no-noise]
//               [--version]
class CommandLine
{
public:
    static const char* usage();
    // The arguments after the program's name. Throws UsageError for an unknown option, a missing value,
    // a scale or architecture outside the choices, an option given twice or a missing -i, -o or -m.
    static FacesRequest parse(const std::vector<std::string>& arguments);
};
