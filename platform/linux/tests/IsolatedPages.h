// Private anonymous pages in a VMA of their own, for tests that look at what the kernel maps there: a page without
// access on each side keeps the kernel from merging them with their neighbours. Unmapped when it goes.
#pragma once

#include <cstdint>

namespace Zor::Linux {

class IsolatedPages {
public:
    // How the pages start: untouched, or each given a page of the process's own by the kernel (MAP_POPULATE, which
    // faults a writable private mapping in as a write would) though the process has neither read nor written it.
    enum class Start { Untouched, GivenByKernel };

    explicit IsolatedPages(uint64_t count, Start = Start::Untouched); // aborts when the kernel will not map them
    ~IsolatedPages();
    IsolatedPages(const IsolatedPages&) = delete;
    IsolatedPages& operator=(const IsolatedPages&) = delete;

    uint8_t* page(uint64_t index) const;
    uint64_t address(uint64_t index) const;

private:
    uint8_t* m_reserved { nullptr }; // the pages with the guard on each side
    uint64_t m_count { 0 };
};

} // namespace Zor::Linux
