#include "UpscalerProgram.h"

#include "CommandLine.h"
#include "ImageFile.h"
#include "ModelProfile.h"
#include "TiledUpscaler.h"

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
        // Fail before the long work, not after it.
        const std::string notWritable = ImageFile::checkWritable(line.output);
        if (!notWritable.empty())
            return failure(err, notWritable);

        cv::Mat input = ImageFile::read(line.input);

        TiledUpscaler::Settings settings;
        settings.scale = line.scale;
        settings.tileSize = line.tileSize;
        settings.sharpenAmount = profile->sharpenAmount();
        settings.sharpenSigma = profile->sharpenSigma();
        settings.keepAlpha = line.format != "jpg";
        const TiledUpscaler upscaler(settings);

        err << "stand-in upscaler, classical resampling (Lanczos and unsharp mask)\n";
        err << plainLine("model " + line.model + ", scale " + std::to_string(line.scale) + ", tile " +
                         std::to_string(upscaler.tileSize()) + ", " + std::to_string(input.cols) + "x" +
                         std::to_string(input.rows) + " to " + std::to_string(input.cols * line.scale) + "x" +
                         std::to_string(input.rows * line.scale) + " " + line.format)
            << '\n';
        if (line.verbose)
            err << plainLine("gpu " + line.gpu + ", threads " + line.threads + ", tta " +
                             (line.tta ? "on" : "off") + " and model folder " + line.modelFolder +
                             " are accepted but not used: the work runs on the processor")
                << '\n';
        err << std::flush;

        const cv::Mat result = upscaler.upscale(input, [&err](int done, int total) {
            err << percentLine(done, total) << '\n' << std::flush;
        });
        input.release();

        ImageFile::write(result, line.output, line.format);
        return 0;
    } catch (const std::bad_alloc&) {
        return failure(err, "not enough memory for this picture");
    } catch (const std::exception& e) {
        return failure(err, e.what());
    }
}
