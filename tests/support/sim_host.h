#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_ts3.h"
#include "ts3_functions.h"

// A simulated TeamSpeak 3 client for the plugin tests: loads a built plugin library with dlopen the
// way the client does (local symbols, everything bound at load), hands it the recording FakeTs3
// table and calls its exports as the client would. What the plugin asks of the host is scripted on
// and recorded by FakeTs3::instance().
//
// The suites' plugin stays loaded for the rest of the process: the plugin's threads are all joined
// by ts3plugin_shutdown, but the libraries linked into it may keep state that dlclose would cut
// away. One SimHost per library per process. A test of a client that unloads the plugin and loads it
// again calls unload() and load() itself, on a copy of the library of its own: a file that another
// handle keeps open is never really unloaded.
class SimHost {
public:
    // Loads the library. Throws std::runtime_error when it cannot be loaded or lacks one of the
    // fifteen exports.
    explicit SimHost(const std::string& library_path);
    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    static FakeTs3& host() { return FakeTs3::instance(); }

    // The fifteen exports every plugin of ours has.
    static const char* const export_names[15];

    // The names of the symbols a library file defines in its dynamic symbol table (nm -D).
    // Throws std::runtime_error when nm cannot be run.
    static std::vector<std::string> exported_symbols(const std::string& library_path);

    // A symbol of the library, or null.
    void* symbol(const char* name) const;

    // Unloads the library with dlclose, as the client does after ts3plugin_shutdown; no export may
    // be called until load(). Throws std::runtime_error when dlclose fails.
    void unload();
    // Loads the library again from the same path. Throws as the constructor does.
    void load();
    // Whether any part of the file at `library_path` is mapped into this process right now: false
    // once dlclose has really unloaded it.
    static bool mapped(const std::string& library_path);

    std::string name() const;
    std::string version() const;
    std::string author() const;
    std::string description() const;
    int api_version() const;

    // Hands the plugin the FakeTs3 table (or any other table).
    void set_function_pointers();
    void set_function_pointers(const TS3Functions& table);
    int init();
    void shutdown();

    void connect_status(uint64 sch, int status, unsigned error = 0);
    void self_move(uint64 sch, anyID client, uint64 from, uint64 to);
    void moved(uint64 sch, anyID client, uint64 from, uint64 to, anyID mover = 1);
    void kicked_from_channel(uint64 sch, anyID client, uint64 from, uint64 to, anyID kicker = 1);
    void kicked_from_server(uint64 sch, anyID client, uint64 from, uint64 to, anyID kicker = 1);
    // targetMode: 1 private, 2 channel, 3 server (the plugin reads none of them).
    int text_message(uint64 sch, anyID from, const std::string& message, anyID target_mode = 2, anyID to = 0,
                     const std::string& from_name = "someone", const std::string& from_uid = "uid=");
    void channel_subscribe(uint64 sch, uint64 channel);

private:
    std::string path;
    void* handle = nullptr;

    using StrFn = const char* (*)();
    using IntFn = int (*)();
    using VoidFn = void (*)();
    using SetFn = void (*)(const TS3Functions);
    using StatusFn = void (*)(uint64, int, unsigned int);
    using SelfMoveFn = void (*)(uint64, anyID, uint64, uint64, int, const char*);
    using OtherMoveFn = void (*)(uint64, anyID, uint64, uint64, int, anyID, const char*, const char*, const char*);
    using TextFn = int (*)(uint64, anyID, anyID, anyID, const char*, const char*, const char*, int);
    using SubscribeFn = void (*)(uint64, uint64);

    StrFn name_fn, version_fn, author_fn, description_fn;
    IntFn api_version_fn, init_fn;
    VoidFn shutdown_fn;
    SetFn set_fn;
    StatusFn status_fn;
    SelfMoveFn self_move_fn;
    OtherMoveFn moved_fn, kick_channel_fn, kick_server_fn;
    TextFn text_fn;
    SubscribeFn subscribe_fn;
};
