#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

namespace ZorToolsTest {

// Awaits the snapshot machinery it exercises.
void testRegion()
{
    SuiteTracer tracer("Region");
}

} // namespace ZorToolsTest
