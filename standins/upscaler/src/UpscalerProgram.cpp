#include "UpscalerProgram.h"

#include "CommandLine.h"
#include "ImageFile.h"
#include "MemoryBudget.h"
#include "ModelProfile.h"
#include "ModelWeights.h"
#include "PartialFile.h"
#include "TiledUpscaler.h"
#include "runtime/ThreadBudget.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

namespace {

// Callers tell progress from other lines by the '%' sign, so no other line may carry one.
std::string plainLine(std::string text)
{
    for (char& c : text)
        if (c == '%' || c == '\n' || c == '\r')
            c = c == '%' ? '?' : ' ';
    return text;
}

int failure(std::ostream& err, const std::string& message)
{
    err << "error: " << plainLine(message) << '\n' << std::flush;
    return 1;
}

// Two decimals from integer arithmetic, so the locale can never change the '.'.
std::string percentLine(int done, int total)
{
    const long long hundredths = static_cast<long long>(done) * 10000 / total;
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%02lld%%", hundredths / 100, hundredths % 100);
    return text;
}

std::string sizeText(std::int64_t width, std::int64_t height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

std::string gib(double bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
    return text;
}

// Empty when the job fits in memory, otherwise why not.
std::string overBudget(const ImageFile::Input& input, const TiledUpscaler& upscaler, int scale,
                       bool deepResult, std::uint64_t weightsBytes)
{
    MemoryBudget::Job job;
    job.input = input.header;
    job.fileBytes = input.fileBytes;
    job.outputScale = scale;
    job.outputChannels = upscaler.outputChannels(input.header.channels);
    job.resultBytesPerSample = deepResult && input.header.bytesPerSample > 1 ? 2 : 1;
    job.weightsBytes = weightsBytes;
    const cv::Size size(int(std::min<std::int64_t>(input.header.width, std::numeric_limits<int>::max())),
                        int(std::min<std::int64_t>(input.header.height, std::numeric_limits<int>::max())));
    job.tileWorkingBytes = upscaler.tileWorkingBytes(size);
    if (MemoryBudget::fits(job))
        return {};
    return "the picture is too large: " + sizeText(input.header.width, input.header.height) + " at scale " +
           std::to_string(scale) + " needs about " + gib(MemoryBudget::peakBytes(job)) +
           " of memory, more than the " + gib(static_cast<double>(MemoryBudget::limitBytes)) +
           " this program allows";
}

std::string joined(const std::vector<std::string>& names)
{
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

std::string scaleList(const std::vector<int>& scales)
{
    std::string out;
    for (int s : scales)
        out += (out.empty() ? "" : ", ") + std::to_string(s);
    return out;
}

} // namespace

int UpscalerProgram::run(const std::vector<std::string>& args, const std::filesystem::path& programFolder,
                         std::ostream& err)
{
    try {
        const CommandLine line = CommandLine::parse(args);
        if (line.help) {
            err << CommandLine::usage() << std::flush;
            return 0;
        }

        const auto profile = ModelProfile::find(line.model);
        if (!profile)
            return failure(err, "unknown model '" + line.model +
                                    "' (known: " + joined(ModelProfile::knownNames()) + ")");
        if (!profile->supportsScale(line.scale))
            return failure(err, "model " + line.model + " does not support scale " +
                                    std::to_string(line.scale) +
                                    " (supported: " + scaleList(profile->scales()) + ")");
        if (!ImageFile::isSupportedFormat(line.format))
            return failure(err, "unknown output format '" + line.format + "' (use jpg, png or webp)");
        // Everything that can be known before the work is checked before it: the output path, the input's
        // header, the result's size against the format and the memory, and that the folder takes a file.
        const std::string notWritable = ImageFile::checkWritable(line.output);
        if (!notWritable.empty())
            return failure(err, notWritable);
        const ImageFile::Input input = ImageFile::inspect(line.input);
        const std::int64_t outWidth = input.header.width * line.scale;
        const std::int64_t outHeight = input.header.height * line.scale;
        if (std::max(outWidth, outHeight) > ImageFile::maxSide(line.format))
            return failure(err, "a " + line.format + " result can be at most " +
                                    std::to_string(ImageFile::maxSide(line.format)) + " pixels a side, and " +
                                    sizeText(outWidth, outHeight) + " is larger: choose another format");

        // The result alone must fit before any weights are read or fetched.
        MemoryBudget::Job least;
        least.input = input.header;
        least.outputScale = line.scale;
        least.outputChannels = input.header.channels == 4 && line.format != "jpg" ? 4 : 3;
        if (!MemoryBudget::fits(least))
            return failure(err,
                           "the picture is too large: " + sizeText(input.header.width, input.header.height) +
                               " at scale " + std::to_string(line.scale) + " needs more than the " +
                               gib(static_cast<double>(MemoryBudget::limitBytes)) +
                               " of memory this program allows");

        const ModelWeights weights(line.modelFolder, programFolder);
        std::filesystem::path weightsFile;
        const auto network = weights.load(
            *profile, [&err](const std::string& message) { err << plainLine(message) << '\n'
                                                               << std::flush; },
            &weightsFile);
        std::error_code ec;
        const std::uint64_t weightsBytes = std::filesystem::file_size(weightsFile, ec);

        TiledUpscaler::Settings settings;
        settings.tileSize = line.tileSize;
        settings.keepAlpha = line.format != "jpg";
        settings.augment = line.tta;
        settings.deepResult = line.format == "png";
        settings.outputScale = line.scale;
        settings.workers = ThreadBudget::take();
        const cv::Size inputSize(int(input.header.width), int(input.header.height));
        if (line.tileSize == 0)
            settings.tileSize =
                TiledUpscaler::tileSizeWithin(*network, settings, inputSize, automaticTileBytes);
        const TiledUpscaler upscaler(*network, settings);

        const std::string tooLarge =
            overBudget(input, upscaler, line.scale, settings.deepResult, weightsBytes);
        if (!tooLarge.empty())
            return failure(err, tooLarge);
        PartialFile result(line.output);

        cv::Mat picture = ImageFile::read(line.input, input);
        // The header may have promised fewer channels than came out; check again before the result exists.
        ImageFile::Input decoded = input;
        decoded.header.channels = picture.channels();
        decoded.header.bytesPerSample = int(picture.elemSize1());
        decoded.fileBytes = 0;
        const std::string stillTooLarge =
            overBudget(decoded, upscaler, line.scale, settings.deepResult, weightsBytes);
        if (!stillTooLarge.empty())
            return failure(err, stillTooLarge);

        err << plainLine("model " + line.model + " (" + network->description() + ") from " +
                         weightsFile.u8string())
            << '\n';
        err << plainLine("scale " + std::to_string(line.scale) + ", tile " +
                         std::to_string(upscaler.tileSize(picture.size())) + " (" +
                         std::to_string(upscaler.tileCount(picture.size())) +
                         (upscaler.tileCount(picture.size()) == 1 ? " piece), " : " pieces), ") +
                         sizeText(picture.cols, picture.rows) + " to " + sizeText(outWidth, outHeight) + " " +
                         line.format + (line.tta ? ", eight flips and rotations averaged" : ""))
            << '\n';
        if (line.verbose)
            err << plainLine("gpu " + line.gpu + " and threads " + line.threads +
                             " are accepted but not used: the work runs on the processor, " +
                             std::to_string(settings.workers) + " threads")
                << '\n';
        err << std::flush;

        const auto start = std::chrono::steady_clock::now();
        cv::Mat upscaled = upscaler.upscale(picture, [&err](int done, int total) {
            err << percentLine(done, total) << '\n' << std::flush;
        });
        picture.release();
        if (line.verbose) {
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            char text[64];
            std::snprintf(text, sizeof text, "upscaled in %.3f s", took.count());
            err << text << '\n' << std::flush;
        }

        std::vector<uchar> encoded = ImageFile::encode(upscaled, line.format);
        upscaled.release();
        result.write(encoded.data(), encoded.size());
        result.commit();
        return 0;
    } catch (const std::bad_alloc&) {
        return failure(err, "not enough memory for this picture");
    } catch (const std::exception& e) {
        return failure(err, e.what());
    }
}
