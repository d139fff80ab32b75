#include "CommandLine.h"

#include <charconv>
#include <stdexcept>

namespace {

bool parseInt(const std::string& text, int& value)
{
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// Comma lists appear where the original accepts one value per GPU.
bool isIntList(const std::string& text, int minimum)
{
    for (const std::string& part : split(text, ',')) {
        int value = 0;
        if (!parseInt(part, value) || value < minimum)
            return false;
    }
    return true;
}

[[noreturn]] void fail(const std::string& message)
{
    throw std::invalid_argument(message);
}

} // namespace

CommandLine CommandLine::parse(const std::vector<std::string>& args)
{
    CommandLine line;
    const std::string withValue = "iosntgjfm";
    const std::string flags = "xvh";

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-' || (withValue + flags).find(arg[1]) == std::string::npos)
            fail("unknown option: " + arg);
        const char option = arg[1];

        if (flags.find(option) != std::string::npos) {
            if (arg.size() != 2)
                fail("unknown option: " + arg);
            if (option == 'x')
                line.tta = true;
            else if (option == 'v')
                line.verbose = true;
            else
                line.help = true;
            continue;
        }

        // Like getopt, the value may be attached ("-s4") or follow as the next argument.
        std::string value;
        if (arg.size() > 2) {
            value = arg.substr(2);
        } else {
            if (i + 1 >= args.size())
                fail(std::string("option -") + option + " needs a value");
            value = args[++i];
        }

        switch (option) {
        case 'i':
            line.input = value;
            break;
        case 'o':
            line.output = value;
            break;
        case 's':
            if (!parseInt(value, line.scale))
                fail("scale must be a whole number: " + value);
            break;
        case 'n':
            line.model = value;
            break;
        case 'f':
            line.format = value;
            break;
        case 't':
            if (!isIntList(value, 0))
                fail("tile size must be a whole number, 0 for automatic: " + value);
            parseInt(split(value, ',').front(), line.tileSize);
            break;
        case 'g':
            if (value != "auto" && !isIntList(value, -1))
                fail("gpu id must be a number or auto: " + value);
            line.gpu = value;
            break;
        case 'j': {
            const auto parts = split(value, ':');
            if (parts.size() != 3 || !isIntList(parts[0], 1) || !isIntList(parts[1], 1) ||
                !isIntList(parts[2], 1))
                fail("thread counts must look like load:proc:save, e.g. 1:2:2: " + value);
            line.threads = value;
            break;
        }
        case 'm':
            line.modelFolder = value;
            break;
        default:
            break;
        }
    }

    if (line.help)
        return line;
    if (line.input.empty())
        fail("missing input: give -i INPUT");
    if (line.output.empty())
        fail("missing output: give -o OUTPUT");
    return line;
}

std::string CommandLine::usage()
{
    return "Usage: realesrgan-ncnn-vulkan -i infile -o outfile [options]...\n"
           "\n"
           "  -h                   show this help\n"
           "  -i input-path        input picture path (jpg/png/webp/bmp)\n"
           "  -o output-path       output picture path\n"
           "  -s scale             upscale ratio (4; also 2 or 3 with realesr-animevideov3; default 4)\n"
           "  -t tile-size         tile size in source pixels (0 = chosen from the memory at hand, default "
           "0)\n"
           "  -m model-path        folder of the weights files (default models)\n"
           "  -n model-name        realesr-animevideov3 (default), realesrgan-x4plus, "
           "realesrgan-x4plus-anime\n"
           "  -g gpu-id            gpu device to use (accepted, the work runs on the processor)\n"
           "  -j load:proc:save    thread counts (accepted; OPENBLAS_NUM_THREADS sets the threads)\n"
           "  -x                   enable tta mode: the mean of the eight flips and rotations (8x the time)\n"
           "  -f format            output format (jpg/png/webp, default png)\n"
           "  -v                   verbose output\n"
           "\n"
           "Runs the Real-ESRGAN networks on the processor, from their PyTorch weights files:\n"
           "  realesrgan-x4plus        RRDB network, 23 blocks (RealESRGAN_x4plus.pth)\n"
           "  realesrgan-x4plus-anime  RRDB network, 6 blocks (RealESRGAN_x4plus_anime_6B.pth)\n"
           "  realesr-animevideov3     compact network (realesr-animevideov3.pth); x2 and x3 are its x4\n"
           "                           result resized with Lanczos\n"
           "A weights file missing from the models folder (beside the program, then in the working\n"
           "directory) is downloaded into the working directory's models folder on first use, from\n"
           "https://github.com or the mirror named by QUORVEL_WEIGHTS_BASE_URL.\n";
}
