// Why the kernel will not let this process trace another one, in words a user can act on. The kernel
// answers only EPERM; this looks at the causes it weighs, in the order it weighs them.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace Zor::Mach {

namespace TraceRefusal {

// The first cause that applies to pid, or nothing when none of the known ones does (a security module such as
// AppArmor or SELinux decided, which leaves no trace to read). A process that has exited, a zombie or gone, says so.
std::optional<std::string> reason(pid_t pid);

} // namespace TraceRefusal

} // namespace Zor::Mach
