/*
 * Defines the configuration record that clients share, with version 1 and flags 0.
 */
#include <kiv/VantrelConfig.h>

VantrelConfig g_config = { 1, 0 };
