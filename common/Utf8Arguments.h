#pragma once

#include <string>
#include <vector>

// A program's arguments after its name, as UTF-8 whatever the platform's own encoding of the command line:
// on Windows argv is in the ANSI code page and loses characters, so the wide command line is read instead.
std::vector<std::string> utf8_arguments(int argc, char** argv);
