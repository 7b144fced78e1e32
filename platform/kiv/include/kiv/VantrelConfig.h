#pragma once

#include <cstdint>

// The framework's configuration record, exported as data so that clients bind to the framework's own copy.
struct VantrelConfig {
    uint32_t version;
    uint32_t flags;
};

extern "C" VantrelConfig g_config;
