// A zorcorpse-sample-target that a test starts, reads the "key value" lines of, and ends.
#pragma once

#include "SpawnedTarget.h"

#include <string>
#include <vector>

namespace ZorcorpseTest {

class SampleProcess : public Zor::Testing::SpawnedTarget {
public:
    explicit SampleProcess(const std::vector<std::string>& arguments = {})
        : SpawnedTarget(ZORCORPSE_SAMPLE_TARGET_PATH, arguments)
    {
    }
};

} // namespace ZorcorpseTest
