#pragma once

#include <filesystem>

// The folder of the running program, from the platform's own call: the engine has no Qt application object
// to ask, and inside the window's module this is still the window's folder. Empty when the platform can't
// say.
std::filesystem::path executable_folder();
