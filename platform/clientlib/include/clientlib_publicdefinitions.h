// Lyrabridge's own declaration of the TeamSpeak 3 ClientLib's event-callback table, as far as the
// standalone bot fills it. It stands in for the vendor's header, which is not part of this tree;
// configure with -DLYRABRIDGE_CLIENTLIB_DIR=<sdk folder> to build against the vendor's SDK instead.
//
// The vendor's table has many more entries. Code here only ever names the entries below and
// zero-fills the rest, so it builds against either declaration.
#pragma once

#include "teamspeak/public_definitions.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ClientUIFunctions {
    void (*onConnectStatusChangeEvent)(uint64 serverConnectionHandlerID, int newStatus, unsigned int errorNumber);
    void (*onClientMoveEvent)(uint64 serverConnectionHandlerID, anyID clientID, uint64 oldChannelID,
                              uint64 newChannelID, int visibility, const char* moveMessage);
    void (*onClientMoveMovedEvent)(uint64 serverConnectionHandlerID, anyID clientID, uint64 oldChannelID,
                                   uint64 newChannelID, int visibility, anyID moverID, const char* moverName,
                                   const char* moverUniqueIdentifier, const char* moveMessage);
    void (*onClientKickFromChannelEvent)(uint64 serverConnectionHandlerID, anyID clientID, uint64 oldChannelID,
                                         uint64 newChannelID, int visibility, anyID kickerID, const char* kickerName,
                                         const char* kickerUniqueIdentifier, const char* kickMessage);
    void (*onClientKickFromServerEvent)(uint64 serverConnectionHandlerID, anyID clientID, uint64 oldChannelID,
                                        uint64 newChannelID, int visibility, anyID kickerID, const char* kickerName,
                                        const char* kickerUniqueIdentifier, const char* kickMessage);
    void (*onTextMessageEvent)(uint64 serverConnectionHandlerID, anyID targetMode, anyID toID, anyID fromID,
                               const char* fromName, const char* fromUniqueIdentifier, const char* message);
    void (*onChannelSubscribeEvent)(uint64 serverConnectionHandlerID, uint64 channelID);
};

// The table of seldom-used callbacks; the bot never gives one.
struct ClientUIFunctionsRare;

#ifdef __cplusplus
}
#endif
