/*
 * Fills a TS3Functions table with free functions that log each call and answer from values a test
 * has set. The table holds plain function pointers with no object argument, so the functions reach
 * their state through the single FakeTs3 instance. A typical one records the call, asks
 * result_of() for the scripted code, and fills its output from the maps. One mutex guards the log,
 * the maps and the allocation count, since the code under test may call from other threads;
 * recording and freeing also signal the condition variable that wait_for() sleeps on.
 */
#include "fake_ts3.h"

#include <cstdlib>
#include <cstring>

namespace {

// A null argument is logged as "<null>", so that a test can tell it from an empty string.
std::string str(const char* s)
{
    return s ? std::string(s) : std::string("<null>");
}
// Arguments are widened to unsigned 64 bits: a negative int wraps, so -1 is logged as
// 18446744073709551615.
std::string num(uint64_t v)
{
    return std::to_string(v);
}

FakeTs3& fake()
{
    return FakeTs3::instance();
}

unsigned freeMemory(void* p)
{
    fake().release(p);
    return 0;
}

// Hands out the text set for the code, or a made-up one: code 5 with no text set gives "error 5".
// When a failure is scripted, the output pointer is left unwritten and nothing is allocated.
unsigned getErrorMessage(unsigned code, char** error)
{
    fake().record("getErrorMessage", {num(code)});
    unsigned r = fake().result_of("getErrorMessage");
    if (r != 0)
        return r;
    std::string text;
    {
        // The lock ends with this block because make_text() takes the same non-recursive mutex.
        std::lock_guard<std::mutex> g(fake().mutex);
        auto it = fake().error_texts.find(code);
        text = it != fake().error_texts.end() ? it->second : "error " + num(code);
    }
    *error = fake().make_text(text);
    return 0;
}

unsigned registerCustomDevice(const char* id, const char* name, int capFreq, int capCh, int playFreq, int playCh)
{
    fake().record("registerCustomDevice", {str(id), str(name), num(capFreq), num(capCh), num(playFreq), num(playCh)});
    return fake().result_of("registerCustomDevice");
}

unsigned unregisterCustomDevice(const char* id)
{
    fake().record("unregisterCustomDevice", {str(id)});
    return fake().result_of("unregisterCustomDevice");
}

// Goes through record_block(), which keeps the samples as well; unlike record(), that does not
// call the observer.
unsigned processCustomCaptureData(const char* device, const short* buffer, int samples)
{
    fake().record_block(device, buffer, samples);
    return fake().result_of("processCustomCaptureData");
}

unsigned openCaptureDevice(uint64 sch, const char* mode, const char* device)
{
    fake().record("openCaptureDevice", {num(sch), str(mode), str(device)});
    return fake().result_of("openCaptureDevice");
}

unsigned closeCaptureDevice(uint64 sch)
{
    fake().record("closeCaptureDevice", {num(sch)});
    return fake().result_of("closeCaptureDevice");
}

unsigned closePlaybackDevice(uint64 sch)
{
    fake().record("closePlaybackDevice", {num(sch)});
    return fake().result_of("closePlaybackDevice");
}

unsigned setPreProcessorConfigValue(uint64 sch, const char* ident, const char* value)
{
    fake().record("setPreProcessorConfigValue", {num(sch), str(ident), str(value)});
    return fake().result_of("setPreProcessorConfigValue");
}

unsigned stopConnection(uint64 sch, const char* quit)
{
    fake().record("stopConnection", {num(sch), str(quit)});
    return fake().result_of("stopConnection");
}

unsigned requestSendChannelTextMsg(uint64 sch, const char* msg, uint64 channel, const char* returnCode)
{
    fake().record("requestSendChannelTextMsg", {num(sch), str(msg), num(channel), str(returnCode)});
    return fake().result_of("requestSendChannelTextMsg");
}

unsigned requestClientEditDescription(uint64 sch, anyID client, const char* desc, const char* returnCode)
{
    fake().record("requestClientEditDescription", {num(sch), num(client), str(desc), str(returnCode)});
    return fake().result_of("requestClientEditDescription");
}

// A connection without an own client set still succeeds, with id 0.
unsigned getClientID(uint64 sch, anyID* result)
{
    fake().record("getClientID", {num(sch)});
    unsigned r = fake().result_of("getClientID");
    if (r == 0) {
        std::lock_guard<std::mutex> g(fake().mutex);
        auto it = fake().own_ids.find(sch);
        *result = it != fake().own_ids.end() ? it->second : 0;
    }
    return r;
}

// Any flag other than CLIENT_UNIQUE_IDENTIFIER is answered with the display name. A client missing
// from the chosen map gives ERROR_client_invalid_id, even though the scripted result was 0.
unsigned getClientVariableAsString(uint64 sch, anyID client, size_t flag, char** result)
{
    fake().record("getClientVariableAsString", {num(sch), num(client), num(flag)});
    unsigned r = fake().result_of("getClientVariableAsString");
    if (r != 0)
        return r;
    std::string value;
    {
        std::lock_guard<std::mutex> g(fake().mutex);
        const auto& m = flag == CLIENT_UNIQUE_IDENTIFIER ? fake().unique_ids : fake().display_names;
        auto it = m.find(client);
        if (it == m.end())
            return ERROR_client_invalid_id;
        value = it->second;
    }
    *result = fake().make_text(value);
    return 0;
}

// Looks the channel up by connection and client together, because client ids are only distinct
// within a connection; an unknown pair succeeds with channel 0.
unsigned getChannelOfClient(uint64 sch, anyID client, uint64* result)
{
    fake().record("getChannelOfClient", {num(sch), num(client)});
    unsigned r = fake().result_of("getChannelOfClient");
    if (r == 0) {
        std::lock_guard<std::mutex> g(fake().mutex);
        auto it = fake().client_channels.find({sch, client});
        *result = it != fake().client_channels.end() ? it->second : 0;
    }
    return r;
}

// The list depends on the channel alone, not on the connection. An unknown channel succeeds with a
// list that holds just the terminating 0, which the caller still has to free.
unsigned getChannelClientList(uint64 sch, uint64 channel, anyID** result)
{
    fake().record("getChannelClientList", {num(sch), num(channel)});
    unsigned r = fake().result_of("getChannelClientList");
    if (r != 0)
        return r;
    std::vector<anyID> ids;
    {
        std::lock_guard<std::mutex> g(fake().mutex);
        auto it = fake().channel_clients.find(channel);
        if (it != fake().channel_clients.end())
            ids = it->second;
    }
    *result = fake().make_list(ids);
    return 0;
}

unsigned getClientDisplayName(uint64 sch, anyID client, char* result, size_t max)
{
    fake().record("getClientDisplayName", {num(sch), num(client), num(max)});
    unsigned r = fake().result_of("getClientDisplayName");
    if (r != 0)
        return r;
    std::lock_guard<std::mutex> g(fake().mutex);
    auto it = fake().display_names.find(client);
    if (it == fake().display_names.end())
        return ERROR_client_invalid_id;
    // strncpy writes no terminator when the name fills the buffer, so the last byte is set by
    // hand: "Alice" with max 4 becomes "Ali". max must be at least 1.
    std::strncpy(result, it->second.c_str(), max);
    result[max - 1] = '\0';
    return 0;
}

// The handler is written even when a failing result is scripted. The log holds the 14 input
// arguments in order, without the output pointer.
unsigned guiConnect(PluginConnectTab tab, const char* label, const char* address, const char* password,
                    const char* nickname, const char* channel, const char* channelPassword, const char* capture,
                    const char* playback, const char* hotkey, const char* sound, const char* identity,
                    const char* oneTimeKey, const char* phonetic, uint64* handler)
{
    fake().record("guiConnect", {num(tab), str(label), str(address), str(password), str(nickname), str(channel),
                                 str(channelPassword), str(capture), str(playback), str(hotkey), str(sound),
                                 str(identity), str(oneTimeKey), str(phonetic)});
    {
        std::lock_guard<std::mutex> g(fake().mutex);
        *handler = fake().connection_handler;
    }
    return fake().result_of("guiConnect");
}

}  // namespace

FakeTs3& FakeTs3::instance()
{
    static FakeTs3 inst;
    return inst;
}

TS3Functions FakeTs3::table() const
{
    // Value-initialised, so entries not assigned below are null; code under test that starts to
    // use another function needs a fake for it here.
    TS3Functions t{};
    t.freeMemory = freeMemory;
    t.getErrorMessage = getErrorMessage;
    t.registerCustomDevice = registerCustomDevice;
    t.unregisterCustomDevice = unregisterCustomDevice;
    t.processCustomCaptureData = processCustomCaptureData;
    t.openCaptureDevice = openCaptureDevice;
    t.closeCaptureDevice = closeCaptureDevice;
    t.closePlaybackDevice = closePlaybackDevice;
    t.setPreProcessorConfigValue = setPreProcessorConfigValue;
    t.stopConnection = stopConnection;
    t.requestSendChannelTextMsg = requestSendChannelTextMsg;
    t.requestClientEditDescription = requestClientEditDescription;
    t.getClientID = getClientID;
    t.getClientVariableAsString = getClientVariableAsString;
    t.getChannelOfClient = getChannelOfClient;
    t.getChannelClientList = getChannelClientList;
    t.getClientDisplayName = getClientDisplayName;
    t.guiConnect = guiConnect;
    return t;
}

// Returns the scripted answers and the logs to their defaults. The allocation count stays, as
// memory handed out earlier can still come back through freeMemory, and so does the observer.
void FakeTs3::reset()
{
    std::lock_guard<std::mutex> g(mutex);
    results.clear();
    error_texts.clear();
    unique_ids.clear();
    display_names.clear();
    channel_clients.clear();
    own_ids.clear();
    client_channels.clear();
    connection_handler = 1;
    log.clear();
    captured.clear();
}

// The code holds for every later call of that function until it is set again or reset() clears it.
void FakeTs3::set_result(const std::string& function, unsigned code)
{
    std::lock_guard<std::mutex> g(mutex);
    results[function] = code;
}

// Feeds two lookups at once: after (1, 5, 7), getClientID on connection 1 gives 5 and
// getChannelOfClient for client 5 there gives 7.
void FakeTs3::set_own_client(uint64 schID, anyID id, uint64 channel)
{
    std::lock_guard<std::mutex> g(mutex);
    own_ids[schID] = id;
    client_channels[{schID, id}] = channel;
}

void FakeTs3::set_unique_id(anyID client, const std::string& uid)
{
    std::lock_guard<std::mutex> g(mutex);
    unique_ids[client] = uid;
}

void FakeTs3::set_display_name(anyID client, const std::string& name)
{
    std::lock_guard<std::mutex> g(mutex);
    display_names[client] = name;
}

void FakeTs3::set_channel_clients(uint64 channel, std::vector<anyID> clients)
{
    std::lock_guard<std::mutex> g(mutex);
    channel_clients[channel] = std::move(clients);
}

void FakeTs3::set_connection_handler(uint64 schID)
{
    std::lock_guard<std::mutex> g(mutex);
    connection_handler = schID;
}

void FakeTs3::set_error_text(unsigned code, const std::string& text)
{
    std::lock_guard<std::mutex> g(mutex);
    error_texts[code] = text;
}

// Returns a copy, so the caller can go through it without the lock while other threads keep
// logging.
std::vector<FakeTs3::Call> FakeTs3::calls() const
{
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(mutex));
    return log;
}

std::vector<FakeTs3::Call> FakeTs3::calls_named(const std::string& name) const
{
    std::vector<Call> out;
    for (auto& c : calls())
        if (c.name == name)
            out.push_back(c);
    return out;
}

std::vector<FakeTs3::Block> FakeTs3::blocks() const
{
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(mutex));
    return captured;
}

size_t FakeTs3::block_count() const
{
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(mutex));
    return captured.size();
}

// pred runs without the mutex held, so it may call calls(), block_count() and the other locking
// methods. Once the deadline has passed it is asked one last time, and that answer is returned.
bool FakeTs3::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        std::unique_lock<std::mutex> g(mutex);
        // Sleeps at most 20 ms at a time: a signal sent between the pred check and this wait is
        // missed, and the setters send none. With a 50 ms timeout and no signals, pred is asked
        // again after about 20, 40 and 50 ms.
        if (changed.wait_until(g, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(20))) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            g.unlock();
            return pred();
        }
    }
    return true;
}

int FakeTs3::outstanding_allocations() const
{
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(mutex));
    return allocations;
}

void FakeTs3::set_observer(std::function<void(const Call&)> fn)
{
    std::lock_guard<std::mutex> g(mutex);
    observer = std::move(fn);
}

// The fakes call this before result_of(), so an observer can still change the result of the very
// call it is told about.
void FakeTs3::record(std::string name, std::vector<std::string> args)
{
    Call call{std::move(name), std::move(args)};
    std::function<void(const Call&)> notify;
    {
        std::lock_guard<std::mutex> g(mutex);
        log.push_back(call);
        // The observer is copied under the lock but called after it is released; called inside, it
        // would deadlock as soon as it used a locking method of this object.
        notify = observer;
    }
    if (notify)
        notify(call);
    changed.notify_all();
}

// Functions without a scripted code return 0, which the fakes above treat as success.
unsigned FakeTs3::result_of(const std::string& name) const
{
    std::lock_guard<std::mutex> g(const_cast<std::mutex&>(mutex));
    auto it = results.find(name);
    return it != results.end() ? it->second : 0;
}

// frames counts stereo frames, two samples each: 960 frames copy 1920 values. The copy is needed
// because the caller may reuse its buffer after the call. The block's time is taken on entry,
// before any wait for the lock.
void FakeTs3::record_block(const char* device, const short* buffer, int frames)
{
    Block b{std::chrono::steady_clock::now(), str(device),
            std::vector<int16_t>(buffer, buffer + static_cast<size_t>(frames) * 2)};
    {
        std::lock_guard<std::mutex> g(mutex);
        // Logged before the move below, which empties b.device.
        log.push_back({"processCustomCaptureData", {b.device, num(static_cast<uint64_t>(frames))}});
        captured.push_back(std::move(b));
    }
    changed.notify_all();
}

// Allocates with malloc to match the free in release(), and counts the block until freeMemory
// brings it back.
char* FakeTs3::make_text(const std::string& s)
{
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    std::lock_guard<std::mutex> g(mutex);
    ++allocations;
    return p;
}

anyID* FakeTs3::make_list(const std::vector<anyID>& ids)
{
    // One extra element for the 0 that ends the list: ids 3 and 4 are stored as 3, 4, 0.
    anyID* p = static_cast<anyID*>(std::malloc((ids.size() + 1) * sizeof(anyID)));
    for (size_t i = 0; i < ids.size(); ++i)
        p[i] = ids[i];
    p[ids.size()] = 0;
    std::lock_guard<std::mutex> g(mutex);
    ++allocations;
    return p;
}

// A null pointer is logged but not counted, so the balance in outstanding_allocations() stays
// right; free accepts null. The signal at the end lets wait_for() notice that the count has
// dropped.
void FakeTs3::release(void* p)
{
    {
        std::lock_guard<std::mutex> g(mutex);
        log.push_back({"freeMemory", {}});
        if (p)
            --allocations;
    }
    std::free(p);
    changed.notify_all();
}
