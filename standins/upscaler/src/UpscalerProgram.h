#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

// The whole program behind main(): parses the command line, finds (or downloads) the model's weights,
// upscales the input with its network and writes the output, reporting progress and errors as lines on err.
class UpscalerProgram
{
public:
    // The memory a tile may take when -t 0 leaves its size to the program.
    static constexpr std::size_t automaticTileBytes = std::size_t(1) << 30;

    // args excludes the program name and is UTF-8; programFolder holds the program (the first place
    // the models folder is looked for). Returns the process exit code.
    static int run(const std::vector<std::string>& args, const std::filesystem::path& programFolder,
                   std::ostream& err);
};
