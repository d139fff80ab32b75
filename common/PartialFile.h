#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

// The result file while it is being made. It appears at its name only when committed, whole. Where the
// system allows (Linux), it has no name until then, so a run killed even by SIGKILL leaves nothing behind;
// elsewhere it is a hidden ".NAME.part-…" file beside the target, removed unless committed, and held
// (locked, or open without delete sharing) while it is written.
class PartialFile
{
public:
    enum class Kind { Nameless, Named };

    // Opens the file in the target's folder, so the folder is known to be writable before any work. Tries a
    // nameless file first unless told otherwise. First removes what killed runs for the same target left
    // beside it: hidden ".NAME.part-…" files, and ".NAME.<digits>.part" ones (quorvel-faces's earlier
    // names), each only when no running program holds it. Throws std::runtime_error with a one-line
    // message.
    explicit PartialFile(const std::string& utf8Target, Kind preferred = Kind::Nameless);
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    Kind kind() const { return m_kind; }

    // Both throw std::runtime_error.
    void write(const void* data, std::size_t size);
    // Puts the file at the target's name, replacing whatever is there.
    void commit();

    // The leftovers of killed runs for this target, as the constructor removes them; for tests.
    static bool isLeftoverName(const std::string& utf8Name, const std::string& utf8TargetName);

private:
    void openNamed();
    void removeLeftovers() const;
    void discard();

    std::filesystem::path m_target;
    std::filesystem::path m_temporary; // Named only
    Kind m_kind = Kind::Named;
    bool m_committed = false;
#ifdef _WIN32
    void* m_stream = nullptr; // std::FILE*
#else
    int m_fd = -1;
#endif
};
