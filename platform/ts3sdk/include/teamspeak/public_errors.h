// Error codes of the TeamSpeak 3 API that the bot names (stand-in; see
// public_definitions.h).
#pragma once

enum Ts3ErrorType {
    ERROR_ok = 0x0000,
    ERROR_undefined = 0x0001,
    ERROR_not_implemented = 0x0002,
    ERROR_client_invalid_id = 0x0200,
    ERROR_channel_invalid_id = 0x0300,
    ERROR_connection_lost = 0x0704,
    ERROR_sound_preprocessor_disabled = 0x0900,
    ERROR_sound_could_not_open_capture_device = 0x0909,
    ERROR_sound_unknown_device = 0x0912,
};
