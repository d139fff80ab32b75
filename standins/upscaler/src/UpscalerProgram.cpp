#include "UpscalerProgram.h"

#include "CommandLine.h"
#include "ImageFile.h"
#include "MemoryBudget.h"
#include "ModelProfile.h"
#include "PartialFile.h"
#include "TiledUpscaler.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
std::string overBudget(const ImageFile::Input& input, const TiledUpscaler& upscaler,
                       const TiledUpscaler::Settings& settings)
{
    MemoryBudget::Job job;
    job.input = input.header;
    job.fileBytes = input.fileBytes;
    job.scale = settings.scale;
    job.outputChannels = upscaler.outputChannels(input.header.channels);
    job.tileWorkingBytes = upscaler.tileWorkingBytes(job.outputChannels);
    job.tilesAtOnce = std::max(1, cv::getNumThreads());
    if (MemoryBudget::fits(job))
        return {};
    return "the picture is too large: " + sizeText(input.header.width, input.header.height) + " at scale " +
           std::to_string(settings.scale) + " needs about " + gib(MemoryBudget::peakBytes(job)) +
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

int UpscalerProgram::run(const std::vector<std::string>& args, std::ostream& err)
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

        TiledUpscaler::Settings settings;
        settings.scale = line.scale;
        settings.tileSize = line.tileSize;
        settings.sharpenAmount = profile->sharpenAmount();
        settings.sharpenSigma = profile->sharpenSigma();
        settings.keepAlpha = line.format != "jpg";
        const TiledUpscaler upscaler(settings);

        const std::string tooLarge = overBudget(input, upscaler, settings);
        if (!tooLarge.empty())
            return failure(err, tooLarge);
        PartialFile result(line.output);

        cv::Mat picture = ImageFile::read(line.input, input);
        // The header may have promised fewer channels than came out; check again before the result exists.
        ImageFile::Input decoded = input;
        decoded.header.channels = picture.channels();
        decoded.header.bytesPerSample = 1;
        decoded.fileBytes = 0;
        const std::string stillTooLarge = overBudget(decoded, upscaler, settings);
        if (!stillTooLarge.empty())
            return failure(err, stillTooLarge);

        err << "stand-in upscaler, classical resampling (Lanczos and unsharp mask)\n";
        err << plainLine("model " + line.model + ", scale " + std::to_string(line.scale) + ", tile " +
                         std::to_string(upscaler.tileSize()) + ", " + sizeText(picture.cols, picture.rows) +
                         " to " + sizeText(outWidth, outHeight) + " " + line.format)
            << '\n';
        if (line.verbose)
            err << plainLine("gpu " + line.gpu + ", threads " + line.threads + ", tta " +
                             (line.tta ? "on" : "off") + " and model folder " + line.modelFolder +
                             " are accepted but not used: the work runs on the processor")
                << '\n';
        err << std::flush;

        cv::Mat upscaled = upscaler.upscale(picture, [&err](int done, int total) {
            err << percentLine(done, total) << '\n' << std::flush;
        });
        picture.release();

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
