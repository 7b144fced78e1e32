/*
 * Checks the look-up of exported symbols in a corpse, both through Snapshot::symbol and through
 * the Symbol type built on the same answer. The snapshot is of this very program, so an address
 * found in the corpse has to equal the one the program sees itself, through the & operator or
 * dlsym. The remaining cases cover names that must not resolve, and the last one times a search
 * that finds nothing.
 */
#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

#include "corpse/Symbol.h"

#include <kiv/DataLog.h>
#include <kiv/MonotonicTime.h>
#include <kiv/VantrelConfig.h>

#include <dlfcn.h>

// In this binary but exported to no one: the look-up must not find it.
extern "C" {
__attribute__((visibility("hidden"))) int zorToolsTestHiddenGlobal = 42;
}

namespace ZorToolsTest {

using Zor::Corpse::Address;
using Zor::Corpse::Symbol;

// An upper bound for one failed search, generous enough for a slow machine. It is compared after
// the look-up returns, so it reports a slow search but can't interrupt one.
static constexpr double budgetSeconds = 60;

void testSymbol()
{
    SuiteTracer tracer("Symbol");
    if (!tracer.shouldRun())
        return;
    SelfSnapshot self;
    if (!self.isValid())
        return;
    Zor::Corpse::Snapshot& snapshot = *self.snapshot();

    Address found = snapshot.symbol("g_config");
    check("a symbol exported by Vantrel is found", found);
    checkEqualHex("g_config resolves to the address this process uses for it", found, &g_config);

    void* expected = dlsym(RTLD_DEFAULT, "tolower");
    check("tolower can be looked up locally", expected);
    found = snapshot.symbol("tolower");
    check("a symbol exported by a shared cache image is found", found);
    checkEqualHex("tolower resolves to the address this process uses for it", found, expected);

    // The reference address may be missing on some systems; that is counted as a skip and not as a
    // failure.
    if (void* environAddress = dlsym(RTLD_DEFAULT, "environ")) {
        found = snapshot.symbol("environ");
        check("a data symbol in the shared cache is found", found);
        checkEqualHex("environ resolves to the address this process uses for it", found, environAddress);
    } else
        skipSuite("Symbol environ", "this system does not export environ");

    check("a name that is not exported anywhere is not found", !snapshot.symbol("zorToolsTestNoSuchSymbolAnywhere"));
    check("no name resolves to nothing", !snapshot.symbol(nullptr));
    check("an empty name resolves to nothing", !snapshot.symbol(""));
    // Shows that the variable really is present, so that the failed look-up after it is down to
    // its visibility and not to a missing definition.
    check("the hidden global is in this binary", zorToolsTestHiddenGlobal == 42);
    check("a symbol hidden from the linker is not found", !snapshot.symbol("zorToolsTestHiddenGlobal"));
    // Names are given as they are written in C, as for dlsym. The leading underscore belongs to
    // the spelling in a Mach-O symbol table and isn't accepted from the caller.
    check("a name given with its underscore already attached is not found", !snapshot.symbol("_malloc"));

    // Both calls repeat a name resolved earlier in this function, so a remembered answer has to
    // agree with the first one.
    Address first = snapshot.symbol("g_config");
    Address second = snapshot.symbol("g_config");
    check("resolving the same name twice gives the same address", first == second);

    {
        Symbol symbol(snapshot, "g_config");
        check("a Symbol keeps the name it was asked for", symbol.name() == "g_config");
        check("a Symbol that resolved is valid", symbol.isValid());
        check("a Symbol resolves to what the snapshot reports", symbol.address() == snapshot.symbol("g_config"));

        Symbol missing(snapshot, "zorToolsTestNoSuchSymbolAnywhere");
        // A failed look-up leaves a usable object: the name is kept, the address is empty and
        // isValid() is false.
        check("a Symbol that did not resolve is not valid", !missing.isValid());
        check("a Symbol that did not resolve has no address", !missing.address());
        check("a Symbol that did not resolve still knows its name", missing.name() == "zorToolsTestNoSuchSymbolAnywhere");

        // A null name is turned into an empty one, so name() can be read without a null check.
        Symbol unnamed(snapshot, nullptr);
        check("a Symbol with no name has an empty name", unnamed.name().empty());
        check("a Symbol with no name is not valid", !unnamed.isValid());
    }

    // A name no earlier case asked for: the answer cannot come from the cache, so every image is walked.
    MonotonicTime start = MonotonicTime::now();
    check("an absent name is reported absent", !snapshot.symbol("zorToolsTestAnotherNameThatIsNowhere"));
    double elapsed = MonotonicTime::now() - start;
    if (!check("a look up that finds nothing still finishes", elapsed < budgetSeconds))
        dataLogLn("    the search took ", elapsed, " seconds");
}

} // namespace ZorToolsTest
