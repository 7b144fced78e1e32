#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

namespace ZorToolsTest {

// Awaits the snapshot machinery it exercises.
void testProcess()
{
    SuiteTracer tracer("Process");
}

} // namespace ZorToolsTest
