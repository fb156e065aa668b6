// Error codes of the TeamSpeak 3 API that the bot names (stand-in; see
// public_definitions.h).
#pragma once

// Names the unsigned results that API calls return. ERROR_ok is zero, and bot.cpp takes other
// values as failures, turning some into text through ts3client_getErrorMessage, so the numbers
// must agree with the library's own.
enum Ts3ErrorType {
    ERROR_ok = 0x0000,
    ERROR_undefined = 0x0001,
    ERROR_not_implemented = 0x0002,
    ERROR_client_invalid_id = 0x0200,
    ERROR_channel_invalid_id = 0x0300,
    ERROR_parameter_invalid = 0x0602,
    ERROR_connection_lost = 0x0704,
    ERROR_not_connected = 0x0705,
    ERROR_currently_not_possible = 0x0707,
    ERROR_invalid_server_connection_handler_id = 0x070a,
    ERROR_clientlibrary_not_initialised = 0x070c,
    ERROR_sound_preprocessor_disabled = 0x0900,
    ERROR_sound_could_not_open_capture_device = 0x0909,
    ERROR_sound_handler_has_device = 0x090a,
    ERROR_sound_unknown_device = 0x0912,
};
