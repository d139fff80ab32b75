#pragma once

#include "PictureHeader.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// File access by UTF-8 path that works with any characters on every platform (wide calls on Windows).
namespace PictureFiles {

// Files larger than this are refused before reading: no picture worth restoring is that large, a decoder
// handed such a buffer would need several times as much memory again, and OpenCV's decoder takes at most
// this many bytes (an int's range).
constexpr std::uintmax_t max_input_bytes = (std::uintmax_t(2) << 30) - 1;

// What the file's first bytes say it is (PNG, JPEG, WebP, BMP), without reading the rest; nothing for any
// other file. Throws std::runtime_error naming it when it is not a regular file, can't be opened or is too
// large.
std::optional<PictureHeader> header(const std::string& path_utf8);

// True when OpenCV has a decoder for the file, told from its first bytes only.
bool may_be_picture(const std::string& path_utf8);

// The whole file; throws std::runtime_error naming it when it can't be read or is too large.
std::vector<unsigned char> read(const std::string& path_utf8);

// Throws std::runtime_error naming the file unless it is a regular file (a pipe would block the reader
// for good, a device never end).
void expect_regular_file(const std::string& path_utf8, const std::string& what);

} // namespace PictureFiles
