#pragma once

#include <string>
#include <vector>

// The options of the upscaler's command line, as given. parse() checks their syntax; which model and
// scale go together is checked by the program.
struct CommandLine
{
    std::string input;
    std::string output;
    int scale = 4;
    std::string model = "realesr-animevideov3";
    std::string format = "png";
    int tileSize = 0; // 0: automatic
    std::string gpu = "auto";
    std::string threads = "1:2:2";
    std::string modelFolder = "models";
    bool tta = false;
    bool verbose = false;
    bool help = false;

    // args excludes the program name. Throws std::invalid_argument with a one-line message.
    static CommandLine parse(const std::vector<std::string>& args);
    static std::string usage();
};
