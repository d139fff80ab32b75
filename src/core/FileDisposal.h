#pragma once

#include <QString>

// Moves the freeing of a big file's blocks off the calling thread. Removing the last name of a file of
// gigabytes can take seconds on some file systems, all of it in the call that drops the last reference;
// while one of these holds a reference of its own, removing the name is quick, and the blocks are freed
// when this lets go, on a thread of its own. On systems without such references it does nothing.
class FileDisposal
{
public:
    // Holds the file open at `descriptor` (which the caller keeps and closes as ever).
    explicit FileDisposal(int descriptor);
    // Holds the file at path, when there is one.
    explicit FileDisposal(const QString& path);
    // Lets go, on a thread of its own.
    ~FileDisposal();
    FileDisposal(const FileDisposal&) = delete;
    FileDisposal& operator=(const FileDisposal&) = delete;

private:
    int _held = -1;
};
