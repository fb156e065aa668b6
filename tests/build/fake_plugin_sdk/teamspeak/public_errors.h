// Stands in for the vendor's plugin SDK folder in the build check of scripts/test.sh. Only the
// plugin's own compile may read it: there it passes our own declarations on; anywhere else it ends
// the compile.
#pragma once

#ifndef LYRABRIDGE_VENDOR_PLUGIN_SDK
#error "The vendor's plugin SDK folder reached a compile other than the plugin's"
#endif

#include "../../../../platform/ts3sdk/include/teamspeak/public_errors.h"
