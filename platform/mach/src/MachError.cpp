/*
 * Turns a Mach error code into a fixed text by using the code as the index into a table, so the
 * order of the rows carries their meaning. Codes outside the table, negative ones included, share
 * one fallback text. All the texts have static storage, so a returned pointer stays valid and is
 * not the caller's to free.
 */
#include <mach/mach_error.h>

#include <iterator>

namespace {

// The kernel's texts, indexed by code.
const char* const kernelTexts[] = {
    "(os/kern) successful",
    "(os/kern) invalid address",
    "(os/kern) protection failure",
    "(os/kern) no space available",
    "(os/kern) invalid argument",
    "(os/kern) failure",
    "(os/kern) resource shortage",
    "(os/kern) not receiver",
    "(os/kern) no access",
    "(os/kern) memory failure",
    "(os/kern) memory error",
    "(os/kern) already in set",
    "(os/kern) not in set",
    "(os/kern) name exists",
    "(os/kern) aborted",
    "(os/kern) invalid name",
    "(os/kern) invalid task",
    "(os/kern) invalid right",
    "(os/kern) invalid value",
    "(os/kern) urefs overflow",
    "(os/kern) invalid capability",
    "(os/kern) right exists",
    "(os/kern) invalid host",
    "(os/kern) memory present",
    "(os/kern) memory data moved",
    "(os/kern) memory restart copy",
    "(os/kern) invalid processor set",
    "(os/kern) policy limit",
    "(os/kern) invalid policy",
    "(os/kern) invalid object",
    "(os/kern) already waiting",
    "(os/kern) default set",
    "(os/kern) exception protected",
    "(os/kern) invalid ledger",
    "(os/kern) invalid memory control",
    "(os/kern) invalid security",
    "(os/kern) not depressed",
    "(os/kern) object terminated",
    "(os/kern) lock set destroyed",
    "(os/kern) lock unstable",
    "(os/kern) lock owned by another",
    "(os/kern) lock owned by self",
    "(os/kern) semaphore destroyed",
    "(os/kern) RPC terminated",
    "(os/kern) terminate orphan",
    "(os/kern) let orphan continue",
    "(os/kern) service not supported",
    "(os/kern) remote node down",
    "(os/kern) thread not waiting",
    "(os/kern) operation timed out",
    "(os/kern) code signing error",
    "(os/kern) policy is static",
    "(os/kern) insufficient input buffer size",
    "(os/kern) denied by security policy",
    "(os/kern) missing kernel collection",
    "(os/kern) invalid kernel collection",
    "(os/kern) result not found",
};
// KERN_NOT_FOUND is 56, so the table needs 57 rows. A missing or extra row stops the build here,
// but two swapped rows would not.
static_assert(std::size(kernelTexts) == KERN_NOT_FOUND + 1);

// A plain array, so it converts to the interface's char* without a cast.
char unknownText[] = "unknown error code";

} // namespace

extern "C" char* mach_error_string(mach_error_t error_value)
{
    // Code 56 picks the last row, while 57 and -1 fall through to the shared text. Testing the
    // sign first keeps the cast to size_t to values that it preserves.
    if (error_value >= 0 && static_cast<size_t>(error_value) < std::size(kernelTexts))
        return const_cast<char*>(kernelTexts[error_value]); // the interface hands out char*, never written
    return unknownText;
}
