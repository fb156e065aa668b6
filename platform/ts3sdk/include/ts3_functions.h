// The host's function table, as far as the bot calls it (stand-in; see
// teamspeak/public_definitions.h). The vendor's table has many more members;
// code here only ever names members, so it builds against either.
#pragma once

#include "plugin_definitions.h"
#include "teamspeak/public_definitions.h"

// Function pointers through which the controller reaches the client library without naming its
// functions directly. Calls return an error code and hand results back through pointer arguments.
// In the bot the table is a global, so its members start out null; main must assign
// clientlib_functions() to it before constructing Lyrabridge.
struct TS3Functions {
    // Releases memory the library allocated, such as the text from getErrorMessage; free or delete
    // must not be used on it.
    unsigned int (*freeMemory)(void* pointer);
    unsigned int (*getErrorMessage)(unsigned int errorCode, char** error);

    unsigned int (*registerCustomDevice)(const char* deviceID, const char* deviceDisplayName, int capFrequency,
                                         int capChannels, int playFrequency, int playChannels);
    unsigned int (*unregisterCustomDevice)(const char* deviceID);
    // The length counts samples, not bytes: 480 mono samples occupy 960 bytes of 16-bit data.
    unsigned int (*processCustomCaptureData)(const char* deviceName, const short* buffer, int samples);

    unsigned int (*openCaptureDevice)(uint64 serverConnectionHandlerID, const char* modeID, const char* captureDevice);
    unsigned int (*closeCaptureDevice)(uint64 serverConnectionHandlerID);
    unsigned int (*closePlaybackDevice)(uint64 serverConnectionHandlerID);
    unsigned int (*setPreProcessorConfigValue)(uint64 serverConnectionHandlerID, const char* ident, const char* value);

    unsigned int (*stopConnection)(uint64 serverConnectionHandlerID, const char* quitMessage);
    unsigned int (*requestSendChannelTextMsg)(uint64 serverConnectionHandlerID, const char* message,
                                              uint64 targetChannelID, const char* returnCode);
    unsigned int (*requestClientEditDescription)(uint64 serverConnectionHandlerID, anyID clientID,
                                                 const char* clientDescription, const char* returnCode);

    unsigned int (*getClientID)(uint64 serverConnectionHandlerID, anyID* result);
    // Here flag takes a ClientProperties value such as CLIENT_NICKNAME; on success the string
    // belongs to the caller until passed to freeMemory.
    unsigned int (*getClientVariableAsString)(uint64 serverConnectionHandlerID, anyID clientID, size_t flag,
                                              char** result);
    unsigned int (*getChannelOfClient)(uint64 serverConnectionHandlerID, anyID clientID, uint64* result);
    // On success the result is a library-allocated array ended by a zero ID, to be released with
    // freeMemory.
    unsigned int (*getChannelClientList)(uint64 serverConnectionHandlerID, uint64 channelID, anyID** result);
    // Unlike getClientVariableAsString, this fills the caller's own buffer of max bytes, so
    // nothing is freed afterwards.
    unsigned int (*getClientDisplayName)(uint64 scHandlerID, anyID clientID, char* result, size_t max);

    unsigned int (*guiConnect)(enum PluginConnectTab connectTab, const char* serverLabel, const char* serverAddress,
                               const char* serverPassword, const char* nickname, const char* channel,
                               const char* channelPassword, const char* captureProfile, const char* playbackProfile,
                               const char* hotkeyProfile, const char* soundProfile, const char* userIdentity,
                               const char* oneTimeKey, const char* phoneticName, uint64* scHandlerID);
};
