// A sample target to write cores of, and a scratch directory to write them to.
#pragma once

#include "SampleProcess.h"
#include "ScratchDirectory.h"
#include "Zorcorpse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace ZorcorpseTest {

inline mode_t permissionsOf(const std::filesystem::path& path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class ZorcorpseCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sample.isReady()) << "the sample target did not start";
        ASSERT_TRUE(m_scratch.valid());
    }

    std::string pid() const { return std::to_string(m_sample.pid()); }
    std::string path(const char* name) const { return (m_scratch.path() / name).string(); }

    SampleProcess m_sample;
    Zor::Testing::ScratchDirectory m_scratch;
};

} // namespace ZorcorpseTest
