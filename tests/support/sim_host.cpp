/*
 * Loads a plugin library with dlopen, looks up its fifteen exports by name and keeps them as typed
 * function pointers, through which the wrapper methods call into the plugin. load() fills the
 * handle and the pointers; unload() clears the handle but leaves the pointers stale, so no wrapper
 * may run between the two. The event methods pass fixed values for the arguments a test cannot
 * choose. Two static helpers need no SimHost: one lists a library file's dynamic symbols, the
 * other searches the process's memory map.
 */
#include "sim_host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

const char* const SimHost::export_names[15] = {
    "ts3plugin_name",
    "ts3plugin_version",
    "ts3plugin_apiVersion",
    "ts3plugin_author",
    "ts3plugin_description",
    "ts3plugin_setFunctionPointers",
    "ts3plugin_init",
    "ts3plugin_shutdown",
    "ts3plugin_onConnectStatusChangeEvent",
    "ts3plugin_onClientMoveEvent",
    "ts3plugin_onClientMoveMovedEvent",
    "ts3plugin_onClientKickFromChannelEvent",
    "ts3plugin_onClientKickFromServerEvent",
    "ts3plugin_onTextMessageEvent",
    "ts3plugin_onChannelSubscribeEvent",
};

namespace {

// Throws for a missing export, so a pointer stored by load() is never null. The cast is unchecked,
// as a C symbol carries no type: Fn must match the plugin's own signature.
template <typename Fn>
Fn need(void* handle, const char* name)
{
    void* p = dlsym(handle, name);
    if (!p)
        throw std::runtime_error(std::string("plugin lacks ") + name);
    return reinterpret_cast<Fn>(p);
}

}  // namespace

SimHost::SimHost(const std::string& library_path) : path(library_path)
{
    load();
}

void SimHost::load()
{
    // RTLD_NOW makes an unresolved function fail here instead of at its first call.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() clears the message it returns, so it is read only once.
        const char* error = dlerror();
        throw std::runtime_error("cannot load " + path + ": " + (error ? error : "?"));
    }
    name_fn = need<StrFn>(handle, "ts3plugin_name");
    version_fn = need<StrFn>(handle, "ts3plugin_version");
    api_version_fn = need<IntFn>(handle, "ts3plugin_apiVersion");
    author_fn = need<StrFn>(handle, "ts3plugin_author");
    description_fn = need<StrFn>(handle, "ts3plugin_description");
    set_fn = need<SetFn>(handle, "ts3plugin_setFunctionPointers");
    init_fn = need<IntFn>(handle, "ts3plugin_init");
    shutdown_fn = need<VoidFn>(handle, "ts3plugin_shutdown");
    status_fn = need<StatusFn>(handle, "ts3plugin_onConnectStatusChangeEvent");
    self_move_fn = need<SelfMoveFn>(handle, "ts3plugin_onClientMoveEvent");
    moved_fn = need<OtherMoveFn>(handle, "ts3plugin_onClientMoveMovedEvent");
    kick_channel_fn = need<OtherMoveFn>(handle, "ts3plugin_onClientKickFromChannelEvent");
    kick_server_fn = need<OtherMoveFn>(handle, "ts3plugin_onClientKickFromServerEvent");
    text_fn = need<TextFn>(handle, "ts3plugin_onTextMessageEvent");
    subscribe_fn = need<SubscribeFn>(handle, "ts3plugin_onChannelSubscribeEvent");
}

std::vector<std::string> SimHost::exported_symbols(const std::string& library_path)
{
    std::string command = "nm -D --defined-only --format=posix '" + library_path + "'";
    FILE* nm = popen(command.c_str(), "r");
    if (!nm)
        throw std::runtime_error("cannot run nm");
    std::vector<std::string> names;
    char line[4096];
    while (std::fgets(line, sizeof line, nm)) {
        std::string entry = line;
        // The posix format puts the name first: "ts3plugin_init T 1a20 5c" yields
        // "ts3plugin_init".
        names.push_back(entry.substr(0, entry.find(' ')));
    }
    // popen succeeds even when the shell finds no nm; that failure shows only in the exit status
    // here.
    if (pclose(nm) != 0)
        throw std::runtime_error("nm failed on " + library_path);
    return names;
}

void* SimHost::symbol(const char* name) const
{
    return dlsym(handle, name);
}

void SimHost::unload()
{
    // The member is cleared before dlclose, so a second unload() does nothing, even after a failed
    // one.
    void* loaded = handle;
    handle = nullptr;
    if (loaded != nullptr && dlclose(loaded) != 0) {
        const char* error = dlerror();
        throw std::runtime_error("cannot unload " + path + ": " + (error ? error : "?"));
    }
}

bool SimHost::mapped(const std::string& library_path)
{
    // Each line of the map ends with the mapped file's path, marked when the file has been removed.
    std::ifstream maps("/proc/self/maps");
    const std::string removed = " (deleted)";
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() >= removed.size() && line.compare(line.size() - removed.size(), removed.size(), removed) == 0)
            line.resize(line.size() - removed.size());
        // The match must end the line and follow a space, so a longer path with the same ending
        // does not count: for /tmp/a.so, a line ending in /x/tmp/a.so has an x before the match.
        // The strict size comparison guarantees that this preceding character exists.
        if (line.size() > library_path.size() &&
            line.compare(line.size() - library_path.size(), library_path.size(), library_path) == 0 &&
            line[line.size() - library_path.size() - 1] == ' ')
            return true;
    }
    return false;
}

std::string SimHost::name() const
{
    // The returned string is a copy, so it stays valid after unload().
    return name_fn();
}
std::string SimHost::version() const
{
    return version_fn();
}
std::string SimHost::author() const
{
    return author_fn();
}
std::string SimHost::description() const
{
    return description_fn();
}
int SimHost::api_version() const
{
    return api_version_fn();
}

void SimHost::set_function_pointers()
{
    // SetFn takes the table by value, so the plugin receives a copy.
    set_fn(host().table());
}
void SimHost::set_function_pointers(const TS3Functions& table)
{
    set_fn(table);
}
int SimHost::init()
{
    return init_fn();
}
void SimHost::shutdown()
{
    shutdown_fn();
}

void SimHost::connect_status(uint64 sch, int status, unsigned error)
{
    status_fn(sch, status, error);
}

void SimHost::self_move(uint64 sch, anyID client, uint64 from, uint64 to)
{
    self_move_fn(sch, client, from, to, 0, "");
}

void SimHost::moved(uint64 sch, anyID client, uint64 from, uint64 to, anyID mover)
{
    moved_fn(sch, client, from, to, 0, mover, "mover", "mover-uid=", "");
}

void SimHost::kicked_from_channel(uint64 sch, anyID client, uint64 from, uint64 to, anyID kicker)
{
    kick_channel_fn(sch, client, from, to, 0, kicker, "kicker", "kicker-uid=", "out");
}

void SimHost::kicked_from_server(uint64 sch, anyID client, uint64 from, uint64 to, anyID kicker)
{
    kick_server_fn(sch, client, from, to, 0, kicker, "kicker", "kicker-uid=", "out");
}

int SimHost::text_message(uint64 sch, anyID from, const std::string& message, anyID target_mode, anyID to,
                          const std::string& from_name, const std::string& from_uid)
{
    // The export wants the target mode and the receiver before the sender, unlike this method's
    // own order. All three are anyID, so the compiler would not notice a swap.
    return text_fn(sch, target_mode, to, from, from_name.c_str(), from_uid.c_str(), message.c_str(), 0);
}

void SimHost::channel_subscribe(uint64 sch, uint64 channel)
{
    subscribe_fn(sch, channel);
}
