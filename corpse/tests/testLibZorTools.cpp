/*
 * Parses the command line, runs either the trie fuzzer alone or the whole list of suites, and
 * turns the shared counters into a summary and an exit status. The options are stored in globals
 * such as suiteFilter and verbose, which the suites read through SuiteTracer, so parsing has to
 * finish before the first suite starts. The status is 0 only when at least one assertion ran and
 * none failed.
 */
#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

#include <kiv/ParseInteger.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

using namespace ZorToolsTest;

namespace {

// These serve both as the fallback for --fuzz-trie and as the fixed input of the fuzz pass in a
// normal run, which therefore gets the same seed each time.
constexpr uint64_t defaultSeed = 0x5eed1234;
constexpr uint64_t defaultIterations = 20000;

// Accepts decimal or, after 0x or 0X, hexadecimal: "10" gives 10 and "0x10" gives 16. On failure
// value is left as it was, which lets main keep its defaults.
bool parseUint64(std::string_view text, uint64_t& value)
{
    unsigned base = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::string terminated(text);
    auto parsed = parseInteger<uint64_t>(terminated, base);
    if (!parsed)
        return false;
    value = *parsed;
    return true;
}

void printUsage()
{
    dataLogLn("Usage: testLibZorTools [--verbose] [<suite filter>]");
    dataLogLn("       testLibZorTools --fuzz-trie [<seed> [<iterations>]]");
    dataLogLn("");
    dataLogLn("  Runs the tests for libVantrelTools. With a filter, only the");
    dataLogLn("  suites whose name contains it run.");
}

} // namespace

int main(int argc, char** argv)
{
    bool fuzzMode = false;
    uint64_t seed = defaultSeed;
    uint64_t iterations = defaultIterations;

    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        // Handled first because the test for a leading dash below reads argument[0]. An empty
        // filter selects every suite.
        if (argument.empty()) {
            suiteFilter = argv[index];
            continue;
        }
        if (argument == "-h" || argument == "--help") {
            printUsage();
            return 0;
        }
        if (argument == "--verbose") {
            verbose = true;
            continue;
        }
        if (argument == "--fuzz-trie") {
            fuzzMode = true;
            // Both numbers are optional, and the index moves on only past a word that parsed.
            // "--fuzz-trie 0x10 500" sets seed 16 and 500 iterations, while a word that is no
            // number is left for the next round of the loop.
            if (index + 1 < argc && parseUint64(argv[index + 1], seed)) {
                ++index;
                if (index + 1 < argc && parseUint64(argv[index + 1], iterations))
                    ++index;
            }
            continue;
        }
        if (argument[0] == '-') {
            dataLogLn("Unknown option '", argument, "'");
            printUsage();
            return 1;
        }
        // If several filters are given, the last one wins.
        suiteFilter = argv[index];
    }

    dataLogLn("Starting libVantrelTools tests");

    // The fuzzer counts in 32 bits; a larger request runs as many iterations as it can count rather than wrapping.
    auto fuzzIterations = static_cast<uint32_t>(std::min<uint64_t>(iterations, std::numeric_limits<uint32_t>::max()));
    if (fuzzMode)
        fuzzExportsTrie(seed, fuzzIterations);
    else {
        testByteParser();
        testExportsTrie();
        fuzzExportsTrie(defaultSeed, static_cast<uint32_t>(defaultIterations));
        testAddress();
        testProcess();
        testSnapshot();
        testRegion();
        testMemory();
        testThreads();
        testSymbol();
    }

    dataLogLn("Ran ", assertionsRun, " assertions, ", assertionsFailed, " failed, ", suitesSkipped, " suites skipped, in ",
        static_cast<uint64_t>(totalSuiteTime() * 1000.0), " ms");
    // Checked before the empty run, so that a failure is what gets reported.
    if (assertionsFailed) {
        dataLogLn("Some libVantrelTools tests FAILED!");
        return 1;
    }
    // A filter that matches no suite would otherwise end as a pass, since nothing failed.
    if (!assertionsRun) {
        dataLogLn("No tests ran!");
        return 1;
    }
    dataLogLn("All libVantrelTools tests PASSED!");
    return 0;
}
