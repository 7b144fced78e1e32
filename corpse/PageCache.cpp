/*
 * Files each fresh copy of target pages under its page addresses and hands out the bytes a read
 * asked for. Each view holds a reference to its copy, so emptying the cache leaves it readable.
 */
#include "corpse/PageCache.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZOR_PAGE_CACHE_EXACT_COPIES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOR_PAGE_CACHE_EXACT_COPIES 1
#endif
#endif

namespace Zor::Corpse {

// Every page of the copy points into it, unless what is kept of the page already runs as far.
void PageCache::keep(Address firstPage, size_t pageCount, const RefPtr<Copy>& copy)
{
    // A copy larger than the whole cache is not kept, so it evicts nothing.
    if (pageCount > m_capacityPages)
        return;
    if (m_keptPages + pageCount > m_capacityPages) {
        m_pages.clear();
        m_keptPages = 0;
    }
    m_keptPages += pageCount;
    for (size_t page = 0; page < pageCount; ++page) {
        // A three-page copy files 3, 2 and 1, so a read can start mid-run.
        Kept kept { copy, page * m_pageSize, pageCount - page };
        auto added = m_pages.add(firstPage + page * m_pageSize, kept);
        if (!added.isNewEntry && added.iterator->value.pagesFromHere < kept.pagesFromHere)
            added.iterator->value = std::move(kept);
    }
}

PageCache::Bytes PageCache::bytesIn(const RefPtr<Copy>& copy, size_t offset, size_t length)
{
#if defined(ZOR_PAGE_CACHE_EXACT_COPIES)
    RefPtr<Copy> exact = adoptRef(new Copy(length));
    std::memcpy(exact->bytes(), copy->bytes() + offset, length);
    return { exact, exact->bytes(), length };
#else
    return { copy, copy->bytes() + offset, length };
#endif
}

} // namespace Zor::Corpse
