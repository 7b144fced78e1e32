#pragma once

#include <kiv/PrintStream.h>

namespace Kiv {

// The process-wide data log, on standard output.
PrintStream& dataFile();

template<typename... Args> void dataLog(const Args&... args)
{
    dataFile().atomically([&](PrintStream& out) { out.print(args...); });
}

template<typename... Args> void dataLogLn(const Args&... args)
{
    dataFile().atomically([&](PrintStream& out) { out.print(args..., "\n"); });
}

} // namespace Kiv

using Kiv::dataFile;
using Kiv::dataLog;
using Kiv::dataLogLn;
