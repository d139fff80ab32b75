#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The face-restoration engine as the application sees it once the engine's module is loaded. The header
// holds plain C++ only, so the window needs neither OpenCV nor the engine's libraries until the first
// face-restoration request loads the module.

struct FaceEngineSettings
{
    std::string model_path; // UTF-8
    // The helper networks' weights files: the face detector and the face parser (UTF-8).
    std::string detector_path;
    std::string parser_path;
    int upscale = 2;
    std::string arch; // "clean" or "RestoreFormer"
    int channel_multiplier = 2;
    bool noise = true;
};

enum class FaceEngineOutcome { done, stopped, failed };

// One picture at a time: load it, restore it, encode the result. Nothing crosses the module's boundary
// but standard types; failures come back as text, never as exceptions.
class FaceEngine
{
public:
    virtual ~FaceEngine() = default;

    // Decodes a picture file's bytes (read, not kept) as 8-bit BGR, as OpenCV's imread does by default. A
    // picture whose header announces more than 2 GiB of pixels is refused before it is decoded.
    virtual bool load_picture(const unsigned char* file_bytes, std::size_t size, std::string& error) = 0;

    // Restores every face of the loaded picture and enlarges it by the upscale factor. `stop_requested`
    // is asked between the network's layers.
    virtual FaceEngineOutcome restore(bool aligned, bool only_center_face,
                                      const std::function<bool()>& stop_requested, std::string& error) = 0;

    // Encodes the restored picture in the format of `extension` ("jpg", "png", "webp"...) with the
    // encoder's default parameters.
    virtual bool encode_result(const std::string& extension, std::vector<unsigned char>& file_bytes,
                               std::string& error) = 0;
};

// Why an engine could not be built: the message, and the weights file it refused (empty when no file
// was at fault).
struct FaceEngineFailure
{
    std::string message;
    std::string refused_file;
};

// The one symbol the module exports. Returns null and fills `failure` when the engine can't be built from
// the settings (weights that don't load, say).
using CreateFaceEngineFunction = FaceEngine* (*)(const FaceEngineSettings& settings, FaceEngineFailure& failure);
#define QUORVEL_FACE_ENGINE_ENTRY "quorvel_create_face_engine"
