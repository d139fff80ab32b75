// quorvel-faces: restores the faces of one picture file and writes the result, the engine without the window,
// or lists the faces it finds. Silent on success but for that list; on failure one line on standard error
// and nothing at the output path.
#include "PartialFile.h"
#include "Utf8Arguments.h"
#include "cli/BlasPool.h"
#include "cli/CommandLine.h"
#include "cli/PictureFiles.h"

#include "face/FaceRestorer.h"
#include "face/RetinaFaceDetector.h"
#include "runtime/ExecutionContext.h"
#include "runtime/ThreadBudget.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

volatile std::sig_atomic_t stop_requested = 0;

// The first Ctrl+C or polite kill stops the job between layers; a second one ends the program at once, by
// the signal itself (the result has no name until it is complete, so nothing is left behind).
extern "C" void request_stop(int signal_number)
{
    if (stop_requested) {
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
        return;
    }
    stop_requested = 1;
}

// glibc raises its threshold for serving blocks by their own mappings to the largest block freed so far (up
// to 32 MiB): after the first full-resolution map goes, the narrower levels' maps and scratch come from the
// heap, whose freed memory stays with the process and adds to the peak of the levels after them. A fixed
// threshold gives every block of 4 MiB and more (the storage's large maps, bands, scratch) back as soon as
// it is freed; the smaller ones keep reusing the heap.
void keep_large_blocks_mapped()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

// What loading the weights freed below blocks still in use (the parameters a network does not run, the
// file's own buffers) stays resident until it is handed back: measured, 8 MiB of the clean network's peak.
void return_freed_memory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

int fail(std::string message, int code)
{
    for (char& c : message)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!message.empty() && message.back() == ' ')
        message.pop_back();
    std::fprintf(stderr, "quorvel-faces: %s\n", message.c_str());
    return code;
}

// The input decoded, refused from its header where it can't end well (too large to decode, or to enlarge
// by `scale` when `enlarged`) and told apart from a file that is no picture by its first bytes, before all of
// it is read.
cv::Mat read_picture(const std::string& path, int scale, bool enlarged)
{
    if (const auto header = PictureFiles::header(path))
        FaceRestorer::check_picture_size(header->width, header->height, scale, !enlarged);
    else if (!PictureFiles::may_be_picture(path))
        throw std::runtime_error(path + " is not a picture that can be decoded");
    const std::vector<unsigned char> bytes = PictureFiles::read(path);
    cv::Mat picture = cv::imdecode(bytes, cv::IMREAD_COLOR);
    if (picture.empty())
        throw std::runtime_error(path + " is not a picture that can be decoded");
    return picture;
}

// One line per face the pipeline would restore, in its order: box, score, landmarks, in input pixels.
int list_detections(const FacesRequest& request)
{
    const cv::Mat picture = read_picture(request.input, request.scale, false);
    const RetinaFaceDetector detector(std::filesystem::u8path(request.detector));
    ExecutionContext context(ThreadBudget::take());
    std::string lines;
    char line[512];
    for (const FaceLandmarks& face : detector.detect(context, picture)) {
        int n = std::snprintf(line, sizeof line, "%.6f %.6f %.6f %.6f %.6f", face.box.x, face.box.y,
                              face.box.x + face.box.width, face.box.y + face.box.height, face.score);
        for (const cv::Point2d& p : face.points)
            n += std::snprintf(line + n, sizeof line - std::size_t(n), " %.6f %.6f", p.x, p.y);
        lines += line;
        lines += '\n';
    }
    std::fputs(lines.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int restore(const FacesRequest& request)
{
    const std::string extension = std::filesystem::u8path(request.output).extension().u8string();
    if (extension.empty() || !cv::haveImageWriter(request.output))
        throw std::runtime_error(request.output +
                                 " does not end in the extension of a picture format that can be written");
    if (std::error_code error; std::filesystem::is_directory(std::filesystem::u8path(request.output), error))
        throw std::runtime_error(request.output + " is a folder");
    const std::unique_ptr<PartialFile> output = [&request] {
        try {
            return std::make_unique<PartialFile>(request.output);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(request.output + " can't be written (" + e.what() + ")");
        }
    }();
    PictureFiles::expect_regular_file(request.weights, "the weights file");

    cv::Mat picture = read_picture(request.input, request.scale, !request.aligned);
    // An aligned crop needs neither helper, so neither is loaded.
    const FaceHelperFiles helpers =
        request.aligned ? FaceHelperFiles{} : FaceHelperFiles{request.detector, request.parser};
    FaceRestorer restorer(request.weights, request.scale, request.arch, 2, nullptr, helpers,
                          FaceRestorerOptions{request.noise});
    return_freed_memory();
    const FaceRestorationResult result =
        restorer.enhance(picture, request.aligned, /*only_center_face=*/false, /*paste_back=*/true,
                         Cancellation([] { return stop_requested != 0; }));
    picture.release();
    const cv::Mat& restored = request.aligned ? result.restored_faces.front() : result.restored_img;

    std::vector<unsigned char> encoded;
    if (!cv::imencode(extension, restored, encoded))
        throw std::runtime_error("the result can't be encoded as " + extension);
    output->write(encoded.data(), encoded.size());
    output->commit();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    keep_large_blocks_mapped();
    if (!BlasPool::room_for_a_buffer())
        return fail("the memory limit (ulimit -v) leaves too little room to run the engine", 1);
    if (const int threads = BlasPool::thread_budget())
        ThreadBudget::set(threads);
    // Taken before anything can call the BLAS, so its pool (where there is one) never gets work; OpenCV
    // keeps to the same budget (it too starts its threads as it goes, and under a memory cap fewer fit).
    cv::setNumThreads(ThreadBudget::take());

    FacesRequest request;
    try {
        request = CommandLine::parse(utf8_arguments(argc, argv));
    } catch (const UsageError& e) {
        return fail(std::string(e.what()) + " (usage: " + CommandLine::usage() + ")", 2);
    }
    if (request.help) {
        std::printf("usage: %s\n", CommandLine::usage());
        return 0;
    }
    if (request.version) {
        std::printf("quorvel-faces %s\n", QUORVEL_VERSION);
        return 0;
    }

    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    try {
        return request.detections ? list_detections(request) : restore(request);
    } catch (const Cancelled&) {
        return fail("stopped before the result was written", 130);
    } catch (const cv::Exception& e) {
        return fail("OpenCV: " + e.err, 1);
    } catch (const std::bad_alloc&) {
        return fail("there is not enough memory to restore " + request.input, 1);
    } catch (const std::exception& e) {
        return fail(e.what(), 1);
    }
}
