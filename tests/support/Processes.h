#pragma once

#include <QtGlobal>

// Processes the tests look at by their id.
namespace Processes {

// False once the process is gone, or a zombie nobody has reaped yet: either way it runs no more.
bool runs(qint64 pid);

// Ends the process at once, if it still runs.
void end(qint64 pid);

} // namespace Processes
