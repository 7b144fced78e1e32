// Which CPython a process runs: its Py_Version (3.11 on), or else the version in the name of the file the
// interpreter was loaded from (python3.9, libpython3.10.so.1.0).
#pragma once

#include <cstdint>
#include <optional>

namespace Zor::Corpse {
class Snapshot;
} // namespace Zor::Corpse

namespace Zor::PythonStacks {

class TargetMemory;

struct PythonVersion {
    uint32_t major { 0 };
    uint32_t minor { 0 };
    uint32_t hex { 0 }; // PY_VERSION_HEX; 0 when only the file's name told the version
};

std::optional<PythonVersion> findPythonVersion(Corpse::Snapshot&, TargetMemory&);

} // namespace Zor::PythonStacks
