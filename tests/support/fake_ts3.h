#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "teamspeak/public_errors.h"
#include "ts3_functions.h"

// A recording stand-in for the TeamSpeak client's function table. Every call is logged with its
// arguments (as text); results and out-values are scripted per test. One instance per process,
// since the table holds plain function pointers. Thread-safe.
class FakeTs3 {
public:
    struct Call {
        std::string name;
        std::vector<std::string> args;
    };
    struct Block {
        std::chrono::steady_clock::time_point at;
        std::string device;
        std::vector<int16_t> values;  // the frames handed over, both channels
    };

    static FakeTs3& instance();

    // The table to hand to the code under test; every member points at a recorder.
    TS3Functions table() const;

    // Forgets every call, block and scripted value.
    void reset();

    // Scripted results: a function answers this error code from now on (0 = ERROR_ok).
    void set_result(const std::string& function, unsigned code);
    // Scripted data the getters hand out.
    void set_own_client(uint64 schID, anyID id, uint64 channel);
    void set_unique_id(anyID client, const std::string& uid);
    void set_display_name(anyID client, const std::string& name);
    void set_channel_clients(uint64 channel, std::vector<anyID> clients);
    void set_connection_handler(uint64 schID);  // what guiConnect hands back
    // The text getErrorMessage gives for a code: "error <code>" unless set.
    void set_error_text(unsigned code, const std::string& text);

    std::vector<Call> calls() const;
    std::vector<Call> calls_named(const std::string& name) const;
    std::vector<Block> blocks() const;
    size_t block_count() const;
    // Waits until pred() holds (checked after every recorded call), or the timeout passes.
    bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

    // Called after every recorded host call (not for capture blocks), on the calling thread,
    // outside the lock; null by default, not touched by reset(). Set it before the code under test
    // runs. Used where the log itself cannot be read afterwards, e.g. in a child process.
    void set_observer(std::function<void(const Call&)> observer);

    // Memory handed out by the fake and not yet given back through freeMemory.
    int outstanding_allocations() const;

    // Used by the recorders.
    void record(std::string name, std::vector<std::string> args);
    unsigned result_of(const std::string& name) const;
    void record_block(const char* device, const short* buffer, int frames);
    char* make_text(const std::string& s);
    anyID* make_list(const std::vector<anyID>& ids);
    void release(void* p);

    std::mutex mutex;  // guards everything below; also used by the recorders
    std::map<std::string, unsigned> results;
    std::map<unsigned, std::string> error_texts;
    std::map<anyID, std::string> unique_ids;
    std::map<anyID, std::string> display_names;
    std::map<uint64, std::vector<anyID>> channel_clients;
    std::map<uint64, anyID> own_ids;  // per connection handler
    std::map<std::pair<uint64, anyID>, uint64> client_channels;
    uint64 connection_handler = 1;

private:
    FakeTs3() = default;
    std::vector<Call> log;
    std::vector<Block> captured;
    int allocations = 0;
    std::condition_variable changed;
    std::function<void(const Call&)> observer;  // guarded by mutex; called outside it
};
