// Lyrabridge's own declarations of the TeamSpeak 3 types and constants that the
// bot uses. They stand in for the vendor's SDK headers, which are not part of
// this tree; configure with -DLYRABRIDGE_TS3_SDK_INCLUDE=<folder> to build against
// the vendor's headers instead.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint64_t uint64;
typedef uint16_t anyID;

enum ConnectStatus {
    STATUS_DISCONNECTED = 0,
    STATUS_CONNECTING = 1,
    STATUS_CONNECTED = 2,
    STATUS_CONNECTION_ESTABLISHING = 3,
    STATUS_CONNECTION_ESTABLISHED = 4,
};

enum ClientProperties {
    CLIENT_UNIQUE_IDENTIFIER = 0,
    CLIENT_NICKNAME = 1,
};

enum LogTypes {
    LogType_NONE = 0,
    LogType_FILE = 1,
    LogType_CONSOLE = 2,
    LogType_USERLOGGING = 4,
};

// To whom a text message was written.
enum TextMessageTargetMode {
    TextMessageTarget_CLIENT = 1,
    TextMessageTarget_CHANNEL = 2,
    TextMessageTarget_SERVER = 3,
};

// How a client move changes what the receiving client can see of the mover.
enum Visibility {
    ENTER_VISIBILITY = 0,
    RETAIN_VISIBILITY = 1,
    LEAVE_VISIBILITY = 2,
};
