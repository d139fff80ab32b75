#pragma once

#include "runtime/ExecutionContext.h"
#include "runtime/ThreadBudget.h"

// The context the engine's tests run layers and networks in unless a test makes its own: the program's
// thread budget, as the programs take it.
inline ExecutionContext& test_context()
{
    static ExecutionContext context(ThreadBudget::take());
    return context;
}
