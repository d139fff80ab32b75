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
    // The helper networks' files; filled in beside `weights` (or in the working directory) when not given.
    std::string detector;
    std::string parser;
    int scale = 2;
    std::string arch = "clean";
    bool aligned = false;
    bool detections = false;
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

// quorvel-faces -i IN -o OUT -m WEIGHTS [-d DETECTOR] [-p PARSER] [-s 2|3|4] [-a clean|RestoreFormer]
//               [--aligned] [--no-noise]
// quorvel-faces -i IN --detections [-d DETECTOR]
// quorvel-faces --version
class CommandLine
{
public:
    static constexpr const char* detector_file = "detection_Resnet50_Final.pth";
    static constexpr const char* parser_file = "parsing_parsenet.pth";

    static const char* usage();
    // The arguments after the program's name. Throws UsageError for an unknown option, a missing value,
    // a scale or architecture outside the choices, an option given twice, a missing -i, or a missing -o
    // or -m (except with --detections, which writes no picture and restores nothing), or --detections
    // with --aligned.
    static FacesRequest parse(const std::vector<std::string>& arguments);
};
