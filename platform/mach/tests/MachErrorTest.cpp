/*
 * Checks the text that mach_error_string returns for a table of kernel return codes, and that
 * numbers outside the table's named codes, including a negative one, give one shared fallback text
 * instead of a null or empty string.
 */
#include <mach/mach_error.h>

#include <gtest/gtest.h>

#include <string>

TEST(MachError, TextsOfTheKernelCodes)
{
    const struct {
        kern_return_t code;
        const char* text;
    } cases[] = {
        { KERN_SUCCESS, "(os/kern) successful" },
        { KERN_INVALID_ADDRESS, "(os/kern) invalid address" },
        { KERN_PROTECTION_FAILURE, "(os/kern) protection failure" },
        { KERN_NO_SPACE, "(os/kern) no space available" },
        { KERN_INVALID_ARGUMENT, "(os/kern) invalid argument" },
        { KERN_FAILURE, "(os/kern) failure" },
        { KERN_RESOURCE_SHORTAGE, "(os/kern) resource shortage" },
        { KERN_ABORTED, "(os/kern) aborted" },
        { KERN_INVALID_NAME, "(os/kern) invalid name" },
        { KERN_INVALID_TASK, "(os/kern) invalid task" },
        { KERN_INVALID_VALUE, "(os/kern) invalid value" },
        { KERN_NOT_SUPPORTED, "(os/kern) service not supported" },
        { KERN_OPERATION_TIMED_OUT, "(os/kern) operation timed out" },
        { KERN_NOT_FOUND, "(os/kern) result not found" },
        { KERN_NOT_FOUND + 1, "unknown error code" },
        { -1, "unknown error code" },
        { 0x10000003, "unknown error code" },
    };
    // Wrapping the result in std::string compares characters; two plain char pointers would be
    // compared by address. The code is streamed because every row fails on this same line.
    for (const auto& each : cases)
        EXPECT_EQ(std::string(mach_error_string(each.code)), each.text) << "code " << each.code;
}
