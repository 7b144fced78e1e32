#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

namespace ZorToolsTest {

// Awaits the snapshot machinery it exercises.
void testThreads()
{
    SuiteTracer tracer("Thread");
}

} // namespace ZorToolsTest
