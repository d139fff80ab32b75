#include "cli/CommandLine.h"

#include <set>

const char* CommandLine::usage()
{
    return "quorvel-faces -i IN -o OUT -m WEIGHTS [-s 2|3|4] [-a clean|RestoreFormer] [--aligned] "
           "[--no-noise] [--version]";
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
        if (option == "--no-noise") {
            request.noise = false;
            continue;
        }
        if (option != "-i" && option != "-o" && option != "-m" && option != "-s" && option != "-a")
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
    if (request.output.empty())
        throw UsageError("the output picture (-o) is missing");
    if (request.weights.empty())
        throw UsageError("the weights file (-m) is missing");
    return request;
}
