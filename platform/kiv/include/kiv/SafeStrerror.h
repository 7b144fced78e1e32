#pragma once

#include <kiv/CString.h>

namespace Kiv {

// The text of an errno value; safe to call from any thread.
CString safeStrerror(int errorNumber);

} // namespace Kiv

using Kiv::safeStrerror;
