#pragma once

#include "ts3_functions.h"

// The ClientLib in the shape of the TeamSpeak client's function table. The controller, the user
// manager and the streamer's capture sink reach TeamSpeak only through a TS3Functions table; the
// standalone bot hands them this one, so that each call they make goes straight to the ClientLib
// function of the same name (ts3client_getClientID for getClientID, and so on).
//
// Members without a ClientLib counterpart: getClientDisplayName reads the nickname
// (CLIENT_NICKNAME); requestClientEditDescription and guiConnect answer ERROR_not_implemented, as the
// standalone bot neither edits its description nor connects through a client's GUI.
//
// Only in the standalone edition (LYRABRIDGE_STANDALONE), which links the ClientLib. The table is
// built on first use and never changes afterwards; any thread.
const TS3Functions& clientlib_functions();
