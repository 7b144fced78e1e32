#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

namespace ZorToolsTest {

// Awaits the snapshot machinery it exercises.
void testMemory()
{
    SuiteTracer tracer("Memory");
}

} // namespace ZorToolsTest
