#include "CascadeLocator.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace {

std::filesystem::path executableFolder()
{
    std::error_code ec;
    // Linux names the running executable here; elsewhere this simply finds nothing.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

} // namespace

CascadeLocator::CascadeLocator(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}

CascadeLocator CascadeLocator::standard()
{
    std::vector<std::filesystem::path> folders;
    if (const char* dir = std::getenv("QUORVEL_CASCADE_DIR"); dir && *dir)
        folders.push_back(std::filesystem::u8path(dir));
    for (const char* dir : {"/usr/share/opencv4/haarcascades", "/usr/share/opencv/haarcascades",
                            "/usr/local/share/opencv4/haarcascades"})
        folders.emplace_back(dir);
    if (const std::filesystem::path exeDir = executableFolder(); !exeDir.empty())
        folders.push_back(exeDir / "haarcascades");
    return CascadeLocator(std::move(folders));
}

const std::vector<std::string>& CascadeLocator::fileNames()
{
    // alt2 gives fewer false detections on textured backgrounds than the default cascade.
    static const std::vector<std::string> names = {"haarcascade_frontalface_alt2.xml",
                                                   "haarcascade_frontalface_default.xml"};
    return names;
}

std::filesystem::path CascadeLocator::locate() const
{
    for (const auto& folder : folders_) {
        for (const auto& name : fileNames()) {
            std::error_code ec;
            const std::filesystem::path candidate = folder / name;
            if (std::filesystem::is_regular_file(candidate, ec))
                return candidate;
        }
    }
    std::string searched;
    for (const auto& folder : folders_)
        searched += (searched.empty() ? "" : ", ") + folder.u8string();
    throw std::runtime_error("The face-detector cascade (" + fileNames().front() +
                             ") was not found; looked in: " + (searched.empty() ? "(no folders)" : searched) +
                             ". Install opencv-data or set QUORVEL_CASCADE_DIR.");
}
