// A stand-in for the upscaler program in the tests: plays a script of output, files, pauses and exit codes,
// so the tests need no shell and run the same on every platform. Plain C++, no Qt.
//
// The script is the file named by the environment variable QUORVEL_FAKE_UPSCALER_SCRIPT, one command a line.
// In every operand "$N" stands for the N-th argument (1 is the first after the program name). TEXT is the
// rest of the line as written, with the escapes \n \r \t \\ and \xHH; no line end is added.
//
//   print TEXT             TEXT on standard output
//   eprint TEXT            TEXT on standard error
//   repeat N TEXT          TEXT N times on standard output
//   sleep MS               pause
//   args FILE              appends each argument, one a line, to FILE
//   append FILE TEXT       appends TEXT to FILE (creates it)
//   write FILE TEXT        replaces FILE by TEXT
//   copy FROM TO           copies a file
//   ifexists PATH COMMAND  runs COMMAND when PATH exists
//   spawn FILE             starts a process that lingers for ten minutes and writes its id to FILE
//   spawn-session FILE     the same, the process leaving for a session of its own (as "setsid sleep &")
//   spawn-daemon FILE      the same, through a middle process that ends at once, as a daemon starts
//   stamp FILE             writes the monotonic clock in nanoseconds to FILE (for the benchmarks)
//   startup FILE           writes how the process was started to FILE: on Windows the show state its
//                          start-up information asks for ("SW_HIDE", a number, or "default") and whether
//                          it has a console window ("console window" or "no console window"); elsewhere
//                          "plain"
//   exit N                 ends with status N
//   crash                  ends abnormally
#include "Utf8Arguments.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

constexpr int linger_seconds = 600;

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "fake_upscaler: %s\n", message.c_str());
    std::exit(120);
}

// "$N" replaced by the N-th argument.
std::string substituted(const std::string& text, const std::vector<std::string>& args)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const std::size_t n = static_cast<std::size_t>(text[i + 1] - '0');
            if (n <= args.size())
                out += args[n - 1];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string unescaped(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

fs::path path_of(const std::string& utf8)
{
    return fs::u8path(utf8);
}

void put(std::FILE* stream, const std::string& bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

void store(const std::string& file, const std::string& bytes, std::ios::openmode mode)
{
    std::ofstream out(path_of(file), std::ios::binary | mode);
    out << bytes;
    if (!out)
        fail("cannot write " + file);
}

// Splits "WORD REST" at the first blank.
std::pair<std::string, std::string> split_word(const std::string& line)
{
    const auto blank = line.find(' ');
    if (blank == std::string::npos)
        return {line, {}};
    return {line.substr(0, blank), line.substr(blank + 1)};
}

[[noreturn]] void linger_forever()
{
    std::this_thread::sleep_for(std::chrono::seconds(linger_seconds));
    std::exit(0);
}

enum class Detachment { none, session, daemon };

void spawn(const std::string& pid_file, Detachment detachment)
{
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --linger";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    DWORD flags = CREATE_NO_WINDOW;
    if (detachment != Detachment::none)
        flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup,
                        &info))
        fail("cannot start a process");
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    store(pid_file, std::to_string(info.dwProcessId), std::ios::trunc);
#else
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        fail("cannot start a process");
    if (pid == 0) {
        if (detachment != Detachment::none)
            setsid();
        if (detachment == Detachment::daemon) {
            const pid_t lingering = fork();
            if (lingering < 0)
                _exit(1);
            if (lingering > 0) {
                store(pid_file, std::to_string(lingering), std::ios::trunc);
                _exit(0);
            }
        }
        linger_forever();
    }
    if (detachment == Detachment::daemon) {
        int status = 0;
        waitpid(pid, &status, 0);
        return;
    }
    store(pid_file, std::to_string(pid), std::ios::trunc);
#endif
}

std::string startup_description()
{
#ifdef _WIN32
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    std::string show = "default";
    if (startup.dwFlags & STARTF_USESHOWWINDOW)
        show = startup.wShowWindow == SW_HIDE ? "SW_HIDE" : std::to_string(startup.wShowWindow);
    return show + (GetConsoleWindow() ? ", console window" : ", no console window");
#else
    return "plain";
#endif
}

void run_command(const std::string& line, const std::vector<std::string>& args)
{
    const auto [command, rest] = split_word(line);
    if (command.empty() || command[0] == '#')
        return;
    if (command == "print") {
        put(stdout, unescaped(substituted(rest, args)));
    } else if (command == "eprint") {
        put(stderr, unescaped(substituted(rest, args)));
    } else if (command == "repeat") {
        const auto [count, text] = split_word(rest);
        const std::string once = unescaped(substituted(text, args));
        for (long long i = std::stoll(count); i > 0; --i)
            std::fwrite(once.data(), 1, once.size(), stdout);
        std::fflush(stdout);
    } else if (command == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(rest)));
    } else if (command == "args") {
        std::string all;
        for (const std::string& a : args)
            all += a + "\n";
        store(substituted(rest, args), all, std::ios::app);
    } else if (command == "append" || command == "write") {
        const auto [file, text] = split_word(rest);
        store(substituted(file, args), unescaped(substituted(text, args)),
              command == "append" ? std::ios::app : std::ios::trunc);
    } else if (command == "copy") {
        const auto [from, to] = split_word(rest);
        std::error_code ec;
        fs::copy_file(path_of(substituted(from, args)), path_of(substituted(to, args)),
                      fs::copy_options::overwrite_existing, ec);
        if (ec)
            fail("cannot copy " + from + ": " + ec.message());
    } else if (command == "ifexists") {
        const auto [path, then] = split_word(rest);
        std::error_code ec;
        if (fs::exists(path_of(substituted(path, args)), ec))
            run_command(then, args);
    } else if (command == "spawn") {
        spawn(substituted(rest, args), Detachment::none);
    } else if (command == "spawn-session") {
        spawn(substituted(rest, args), Detachment::session);
    } else if (command == "spawn-daemon") {
        spawn(substituted(rest, args), Detachment::daemon);
    } else if (command == "stamp") {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        store(substituted(rest, args),
              std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
              std::ios::trunc);
    } else if (command == "startup") {
        store(substituted(rest, args), startup_description(), std::ios::trunc);
    } else if (command == "exit") {
        std::fflush(nullptr);
        std::exit(std::stoi(rest));
    } else if (command == "crash") {
        std::abort();
    } else {
        fail("unknown command: " + command);
    }
}

} // namespace

int main(int argc, char** argv)
{
#ifdef _WIN32
    // The script decides every byte, line ends included.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::vector<std::string> args = utf8_arguments(argc, argv);
    if (args.size() == 1 && args[0] == "--linger")
        linger_forever();

#ifdef _WIN32
    const wchar_t* script_path = _wgetenv(L"QUORVEL_FAKE_UPSCALER_SCRIPT");
#else
    const char* script_path = std::getenv("QUORVEL_FAKE_UPSCALER_SCRIPT");
#endif
    if (!script_path)
        fail("QUORVEL_FAKE_UPSCALER_SCRIPT names no script");
    std::ifstream script(fs::path(script_path), std::ios::binary);
    if (!script)
        fail("cannot read the script " + fs::path(script_path).u8string());
    std::string line;
    while (std::getline(script, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        run_command(line, args);
    }
    return 0;
}
