#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

namespace ZorToolsTest {

// Awaits the exports trie reader.
void testExportsTrie()
{
    SuiteTracer tracer("ExportsTrie");
}

void fuzzExportsTrie(uint64_t, uint32_t)
{
    SuiteTracer tracer("ExportsTrie fuzz");
}

} // namespace ZorToolsTest
