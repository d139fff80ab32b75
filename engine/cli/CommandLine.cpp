#include "CommandLine.h"

#include <filesystem>
#include <set>

namespace {

// A helper's file beside the weights file, or in the working directory when there is none.
std::string beside(const std::string& weights, const char* name)
{
    return (std::filesystem::u8path(weights).parent_path() / name).u8string();
}

} // namespace

const char* CommandLine::usage()
{
    return "quorvel-faces -i IN -o OUT -m WEIGHTS [-d DETECTOR] [-p PARSER] [-s 2|3|4] [-a "
           "clean|RestoreFormer] "
           "[--aligned] [--no-noise] | quorvel-faces -i IN --detections [-d DETECTOR] | quorvel-faces "
           "--version "
           "(DETECTOR and PARSER default to detection_Resnet50_Final.pth and parsing_parsenet.pth beside "
           "WEIGHTS; "
           "--detections prints one line per face: x1 y1 x2 y2 score and five landmarks x y, in pixels)";
}

FacesRequest CommandLine::parse(const std::vector<std::string>& arguments)
{
    FacesRequest request;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        if (!seen.insert(option).second)
            throw UsageError(option + " is given twice");
        if (option == "-h" || option == "--help") {
            request.help = true;
            return request;
        }
        if (option == "--version") {
            request.version = true;
            return request;
        }
        if (option == "--aligned") {
            request.aligned = true;
            continue;
        }
        if (option == "--detections") {
            request.detections = true;
            continue;
        }
        if (option == "--no-noise") {
            request.noise = false;
            continue;
        }
        if (option != "-i" && option != "-o" && option != "-m" && option != "-d" && option != "-p" &&
            option != "-s" && option != "-a")
            throw UsageError("unknown option " + option);
        if (i + 1 >= arguments.size() || arguments[i + 1].empty())
            throw UsageError(option + " needs a value");
        const std::string& value = arguments[++i];
        if (option == "-i") {
            request.input = value;
        } else if (option == "-o") {
            request.output = value;
        } else if (option == "-m") {
            request.weights = value;
        } else if (option == "-d") {
            request.detector = value;
        } else if (option == "-p") {
            request.parser = value;
        } else if (option == "-s") {
            if (value != "2" && value != "3" && value != "4")
                throw UsageError("the scale (-s) must be 2, 3 or 4, not " + value);
            request.scale = value[0] - '0';
        } else {
            if (value != "clean" && value != "RestoreFormer")
                throw UsageError("the architecture (-a) must be clean or RestoreFormer, not " + value);
            request.arch = value;
        }
    }
    if (request.input.empty())
        throw UsageError("the input picture (-i) is missing");
    if (request.detections && request.aligned)
        throw UsageError("--detections finds faces, --aligned takes the input as one: give one of them");
    if (!request.detections && request.output.empty())
        throw UsageError("the output picture (-o) is missing");
    if (!request.detections && request.weights.empty())
        throw UsageError("the weights file (-m) is missing");
    if (request.detector.empty())
        request.detector = beside(request.weights, detector_file);
    if (request.parser.empty())
        request.parser = beside(request.weights, parser_file);
    return request;
}
