// Lyrabridge's own declarations of the TeamSpeak 3 ClientLib functions that the standalone bot
// calls (and that our stand-in library in ../standin provides). They stand in for the vendor's
// header, which is not part of this tree; configure with -DLYRABRIDGE_CLIENTLIB_DIR=<sdk folder> to
// build against the vendor's SDK and library instead.
//
// Every function returns an error code of teamspeak/public_errors.h, ERROR_ok (0) on success. Texts
// and lists handed out through an out parameter belong to the caller, who gives them back with
// ts3client_freeMemory.
#pragma once

#include <stddef.h>

#include "clientlib_publicdefinitions.h"
#include "teamspeak/public_definitions.h"
#include "teamspeak/public_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

// Library lifetime. After initClientLib succeeded the library calls the table's callbacks from
// threads of its own.
unsigned int ts3client_initClientLib(const struct ClientUIFunctions* functionPointers,
                                     const struct ClientUIFunctionsRare* functionRarePointers, int usedLogTypes,
                                     const char* logFileFolder, const char* resourcesFolder);
unsigned int ts3client_destroyClientLib(void);

unsigned int ts3client_getErrorMessage(unsigned int errorCode, char** error);
unsigned int ts3client_freeMemory(void* pointer);

unsigned int ts3client_createIdentity(char** result);

// Server connections. startConnection only requests the connection; its outcome arrives through
// onConnectStatusChangeEvent. defaultChannelArray is a channel path ended by a null entry.
unsigned int ts3client_spawnNewServerConnectionHandler(int port, uint64* result);
unsigned int ts3client_startConnection(uint64 serverConnectionHandlerID, const char* identity, const char* ip,
                                       unsigned int port, const char* nickname, const char** defaultChannelArray,
                                       const char* defaultChannelPassword, const char* serverPassword);
unsigned int ts3client_stopConnection(uint64 serverConnectionHandlerID, const char* quitMessage);

// What the library knows of the server.
unsigned int ts3client_getClientID(uint64 serverConnectionHandlerID, anyID* result);
unsigned int ts3client_getChannelOfClient(uint64 serverConnectionHandlerID, anyID clientID, uint64* result);
unsigned int ts3client_getClientVariableAsString(uint64 serverConnectionHandlerID, anyID clientID, size_t flag,
                                                 char** result);
// Client ids ended by a 0 entry.
unsigned int ts3client_getChannelClientList(uint64 serverConnectionHandlerID, uint64 channelID, anyID** result);

unsigned int ts3client_requestSendChannelTextMsg(uint64 serverConnectionHandlerID, const char* message,
                                                 uint64 targetChannelID, const char* returnCode);

// Sound devices. A custom device is fed by the program through processCustomCaptureData with
// interleaved 16-bit values; samples counts frames (one value per channel).
unsigned int ts3client_registerCustomDevice(const char* deviceID, const char* deviceDisplayName, int capFrequency,
                                            int capChannels, int playFrequency, int playChannels);
unsigned int ts3client_unregisterCustomDevice(const char* deviceID);
unsigned int ts3client_openCaptureDevice(uint64 serverConnectionHandlerID, const char* modeID,
                                         const char* captureDevice);
unsigned int ts3client_closeCaptureDevice(uint64 serverConnectionHandlerID);
unsigned int ts3client_closePlaybackDevice(uint64 serverConnectionHandlerID);
unsigned int ts3client_setPreProcessorConfigValue(uint64 serverConnectionHandlerID, const char* ident,
                                                  const char* value);
unsigned int ts3client_processCustomCaptureData(const char* deviceName, const short* buffer, int samples);

#ifdef __cplusplus
}
#endif
