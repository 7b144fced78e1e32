/*
 * Expands the shared offsets list into a constant array of name and value pairs and returns a view
 * of it.
 */
#include "OffsetsCatalog.h"

#include "OffsetsList.h"

namespace Zor {

namespace {

// `#name` turns the tokens into text without evaluating them, so a field entry reads
// "Elf64_Ehdr::e_type" beside the value 16. The comma at the end separates entries, since the list
// itself puts nothing between them.
#define ZOR_OFFSETS_NAMED(name, value) OffsetsCatalog::Entry{#name, static_cast<std::int64_t>(value)},
constexpr OffsetsCatalog::Entry catalog[] = {ZOR_OFFSETS_LIST(ZOR_OFFSETS_NAMED)};
#undef ZOR_OFFSETS_NAMED

} // namespace

// The span takes its length from the array, so it follows the list without a separate count. Array
// and name literals have static storage duration, so the span and the names in it stay valid after
// the call returns.
std::span<const OffsetsCatalog::Entry> OffsetsCatalog::entries()
{
    return catalog;
}

} // namespace Zor
