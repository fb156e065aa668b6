/*
 * Fills a TS3Functions table with client library functions, in standalone builds only, so that
 * callers of the table reach the library directly. Three entries are local instead: one builds the
 * display name from the nickname variable, and two just return ERROR_not_implemented. The table is
 * made on first use and then shared read-only.
 */
#ifdef LYRABRIDGE_STANDALONE

#include "clientlib_functions.h"

#include <clientlib.h>

#include <algorithm>
#include <cstring>

namespace {

unsigned int getClientDisplayName(uint64 schID, anyID clientID, char* result, size_t max)
{
    // A max of 0 must stop here, since max - 1 below would wrap to a huge size.
    if (result == nullptr || max == 0)
        return ERROR_parameter_invalid;
    char* name = nullptr;
    if (unsigned int error = ts3client_getClientVariableAsString(schID, clientID, CLIENT_NICKNAME, &name))
        return error;
    // Leaves room for the terminator: with max 5, "Robert" is cut to "Robe" plus the zero byte.
    size_t n = std::min(std::strlen(name), max - 1);
    std::memcpy(result, name, n);
    result[n] = '\0';
    // The library allocated the string, so its own free function releases it, after the copy.
    ts3client_freeMemory(name);
    return ERROR_ok;
}

unsigned int requestClientEditDescription(uint64, anyID, const char*, const char*)
{
    return ERROR_not_implemented;
}

unsigned int guiConnect(PluginConnectTab, const char*, const char*, const char*, const char*, const char*, const char*,
                        const char*, const char*, const char*, const char*, const char*, const char*, const char*,
                        uint64*)
{
    return ERROR_not_implemented;
}

TS3Functions make_table()
{
    // Value-initialized: an entry not assigned below stays null and must not be called.
    TS3Functions t{};
    t.freeMemory = ts3client_freeMemory;
    t.getErrorMessage = ts3client_getErrorMessage;
    t.registerCustomDevice = ts3client_registerCustomDevice;
    t.unregisterCustomDevice = ts3client_unregisterCustomDevice;
    t.processCustomCaptureData = ts3client_processCustomCaptureData;
    t.openCaptureDevice = ts3client_openCaptureDevice;
    t.closeCaptureDevice = ts3client_closeCaptureDevice;
    t.closePlaybackDevice = ts3client_closePlaybackDevice;
    t.setPreProcessorConfigValue = ts3client_setPreProcessorConfigValue;
    t.stopConnection = ts3client_stopConnection;
    t.requestSendChannelTextMsg = ts3client_requestSendChannelTextMsg;
    t.requestClientEditDescription = requestClientEditDescription;
    t.getClientID = ts3client_getClientID;
    t.getClientVariableAsString = ts3client_getClientVariableAsString;
    t.getChannelOfClient = ts3client_getChannelOfClient;
    t.getChannelClientList = ts3client_getChannelClientList;
    t.getClientDisplayName = getClientDisplayName;
    t.guiConnect = guiConnect;
    return t;
}

}  // namespace

const TS3Functions& clientlib_functions()
{
    static const TS3Functions table = make_table();
    return table;
}

#endif  // LYRABRIDGE_STANDALONE
