#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

namespace ZorToolsTest {

// Awaits the byte parser.
void testByteParser()
{
    SuiteTracer tracer("ByteParser");
}

} // namespace ZorToolsTest
