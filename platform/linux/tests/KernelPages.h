// What the kernel maps at a page, told from its own accounts (smaps, and the page frame numbers in the pagemap) rather
// than from our page counter, for the tests to hold the counter against on whatever kernel they run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Zor::Linux::KernelPages {

struct PagemapEntry {
    bool present { false };
    uint64_t frame { 0 }; // the page frame number; 0 where the kernel hides it (without CAP_SYS_ADMIN)
};

// The entry of the page at address in an open pagemap; nothing, with errno, when it cannot be read.
std::optional<PagemapEntry> entry(int pagemap, uint64_t address);

enum class Touch { Read, Write };
enum class Page { SharedZeroPage, OwnPage };

struct FirstTouch {
    Page page { Page::OwnPage };
    uint64_t frame { 0 }; // of the first of the pages touched; 0 where hidden
};

// What the kernel maps into an untouched private anonymous page when this process first touches it. A write gets a
// page of the process's own. A read maps the shared zero page on most kernels; one that forbids the zero page (seen
// with pvm_no_zero_page=1) gives a page of the process's own there too. Two witnesses judge, on two pages touched
// alike in VMAs of their own, and must agree: smaps, whose Rss leaves the zero page out, and where frame numbers
// show, whether the two pages share one frame. Nothing, with what went wrong in failure, when a touched page is not
// present or the witnesses disagree.
std::optional<FirstTouch> firstTouch(Touch, std::string& failure);

} // namespace Zor::Linux::KernelPages
