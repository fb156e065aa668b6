// Plugin SDK constants that the bot names (stand-in; see
// teamspeak/public_definitions.h).
#pragma once

enum PluginConnectTab {
    PLUGIN_CONNECT_TAB_NEW = 0,
    PLUGIN_CONNECT_TAB_CURRENT = 1,
    PLUGIN_CONNECT_TAB_NEW_IF_CURRENT_CONNECTED = 2,
};
