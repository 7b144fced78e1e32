// What the debug information of one unwinder's images may cost: the bytes read to check the CRCs of files found by
// their .gnu_debuglink, and the memory their compressed sections take once libdw inflates them. Those sizes come
// from the files, which a container controls: a file over the budget is passed over, with the reason why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Zor::Stacks {

class DebugInfoBudget {
public:
    static constexpr uint64_t crcBytes = 512ull << 20;               // in all
    static constexpr uint64_t inflatedBytesPerFile = 256ull << 20;
    static constexpr uint64_t inflatedBytes = 1ull << 30;            // in all

    // Charges a CRC over a file of size bytes; the reason when it is over the budget, and nothing is charged.
    std::optional<std::string> chargeCrc(uint64_t size);
    // Charges what the compressed sections of the ELF file fd would take inflated, as their headers say.
    std::optional<std::string> chargeInflated(int fd);

    // The inflated size of the compressed sections of fd: SHF_COMPRESSED ones and the older .zdebug ones.
    static std::optional<uint64_t> inflatedSize(int fd);

private:
    uint64_t m_crcLeft { crcBytes };
    uint64_t m_inflatedLeft { inflatedBytes };
};

} // namespace Zor::Stacks
