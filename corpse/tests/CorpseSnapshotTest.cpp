#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

namespace ZorToolsTest {

// Awaits the snapshot machinery it exercises.
void testSnapshot()
{
    SuiteTracer tracer("Snapshot");
}

} // namespace ZorToolsTest
