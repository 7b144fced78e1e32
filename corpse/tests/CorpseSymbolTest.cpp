#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

namespace ZorToolsTest {

// Awaits the snapshot machinery it exercises.
void testSymbol()
{
    SuiteTracer tracer("Symbol");
}

} // namespace ZorToolsTest
