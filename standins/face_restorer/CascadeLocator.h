#pragma once
#include <filesystem>
#include <string>
#include <vector>

// Finds the frontal-face Haar cascade file that OpenCV's data package installs, by looking in a list of
// folders in order.
class CascadeLocator
{
public:
    explicit CascadeLocator(std::vector<std::filesystem::path> folders);

    // The folders searched at run time: $QUORVEL_CASCADE_DIR when set, the usual system data folders,
    // then a "haarcascades" folder beside the running executable.
    static CascadeLocator standard();

    // Cascade file names accepted, the preferred one first.
    static const std::vector<std::string>& fileNames();

    const std::vector<std::filesystem::path>& folders() const { return folders_; }

    // The first folder (then the first name) that holds a cascade file. Throws std::runtime_error naming
    // every folder searched when none does.
    std::filesystem::path locate() const;

private:
    std::vector<std::filesystem::path> folders_;
};
