/*
 * Checks that Address behaves as a plain 64-bit integer and works as a key in the kiv hash
 * containers. testAddress is the entry point: it returns early if the suite is not to run, and
 * otherwise pins the value, arithmetic and hash rules first. It then uses Address in a small map
 * and set, and finally slides a window of 64 keys through one map to exercise repeated removal and
 * insertion.
 */
#include "LibZorToolsSuites.h"
#include "LibZorToolsTestUtilities.h"

#include "corpse/Address.h"

#include <kiv/HashMap.h>
#include <kiv/HashSet.h>

#include <type_traits>

namespace ZorToolsTest {

using Zor::Corpse::Address;
using Traits = Kiv::HashTraits<Address>;

static void checkAddressBasics()
{
    // The value lies just above 32 bits, so an Address cut to 32 bits would become null and fail
    // the reserved-value check below.
    Address first(0x100000000);
    check("an Address is one 64-bit word", sizeof(Address) == 8);
    check("an Address copies as its integer", std::is_trivially_copyable_v<Address>);
    check("the default Address is the null address", !Address());
    check("an Address keeps its value", Address(0x1234).value() == 0x1234);
    check("a non-null Address is true", static_cast<bool>(Address(1)));
    check("equal values make equal addresses", Address(5) == Address(5));
    check("different values make different addresses", Address(5) != Address(6));
    check("adding bytes moves an address", Address(0x1000) + 0x10 == Address(0x1010));
    check("subtracting bytes moves it back", Address(0x1010) - 0x10 == Address(0x1000));
    check("addition wraps as a 64-bit integer does", Address(~0ull) + 1 == Address());
    check("so does subtraction", Address() - 1 == Address(~0ull));
    // The right-hand value has only the top bit set; compared as signed it would be negative and
    // sort below 1.
    check("addresses order as unsigned integers", Address(1) < Address(0x8000000000000000));
    check("the empty value is the null address", Traits::isEmptyValue(Address()));
    check("the deleted value has every bit set", Traits::deletedValue() == Address(~0ull));
    // Empty and deleted must stay distinct, as a hash table uses them to tell an unused slot from
    // a vacated one.
    check("the empty value is not the deleted value", !Traits::isDeletedValue(Traits::emptyValue()));
    check("an ordinary address is neither reserved value", !Traits::isEmptyValue(first) && !Traits::isDeletedValue(first));
    check("the hash depends on the value alone", Traits::hash(first) == Traits::hash(Address(0x100000000)));
    // The expected hashes are literals, so any change to the hash function shows up here even if
    // it stays consistent with itself.
    check("the hash is the rapidhash mix of the value", Traits::hash(Address()) == 0xc7abf0a9u && Traits::hash(first) == 0x2128b767u);
}

void testAddress()
{
    SuiteTracer tracer("Address");
    if (!tracer.shouldRun())
        return;

    checkAddressBasics();

    Address first(0x100000000);
    Address second(0x100004000);
    {
        HashMap<Address, unsigned> map;
        HashSet<Address> set;
        map.add(first, 1u);
        map.add(second, 2u);
        checkEqual("two addresses are two keys", map.size(), 2u);
        checkEqual("the first key finds its value", map.get(first), 1u);
        checkEqual("so does the second", map.get(second), 2u);
        check("a key that was added is found", map.contains(first));
        check("a key can be removed", map.remove(first));
        check("and is then not found", !map.contains(first));
        check("while the other key survives its removal", map.contains(second));
        checkEqual("with its value intact", map.get(second), 2u);
        // A new value, 3 instead of 1, shows that the entry was written afresh and the old one did
        // not come back.
        map.add(first, 3u);
        checkEqual("a removed key can be added again", map.get(first), 3u);
        set.add(first);
        check("an Address works as a set element too", set.contains(first));
        check("and an absent one is absent", !set.contains(second));
    }

    auto key = [](unsigned i) { return Address(0x100000000 + static_cast<uint64_t>(i) * 0x4000); };
    HashMap<Address, unsigned> window;
    check("a new table holds no key", window.isEmpty());
    check("neighbouring window keys hash apart", Traits::hash(key(0)) != Traits::hash(key(1)));
    // Keys grow with i and 263 is the last one added below, so testing both ends covers the whole
    // range.
    check("no window key is a reserved value", !Traits::isDeletedValue(key(263)) && !Traits::isEmptyValue(key(0)));

    for (unsigned i = 0; i < 64; ++i)
        window.add(key(i), i);
    unsigned next = 64;
    bool everyKeyFound = true;
    // Round r removes key r, adds key 64 + r and then looks for keys r + 1 to 64 + r. Look ups
    // must therefore keep working past the slots that earlier removals vacated. After 200 rounds
    // the live keys are 200 to 263.
    for (unsigned r = 0; r < 200 && everyKeyFound; ++r) {
        if (!window.remove(key(r))) {
            everyKeyFound = false;
            break;
        }
        window.add(key(next), next);
        ++next;
        for (unsigned j = r + 1; j < next; ++j) {
            if (!window.contains(key(j))) {
                // The break leaves only the inner loop; the flag in the outer condition stops the
                // rounds.
                everyKeyFound = false;
                break;
            }
        }
    }
    check("every key in the window survives repeated add and remove", everyKeyFound);
    checkEqual("and the window keeps its size", window.size(), 64u);
}

} // namespace ZorToolsTest
