#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "soundsink.h"
#include "soundsource.h"

#ifdef LYRABRIDGE_STANDALONE
#include "ts3_functions.h"
#endif

// The end-of-track callback: runs on the streaming thread with the streamer's lock held, so it must
// not call the streamer.
using FinishedCallback = std::function<void()>;

// How the streaming thread paces its blocks. The plugin sends 50 ms blocks with a cubic volume law;
// the standalone bot hands 20 ms blocks to the ClientLib with a linear law, and a block the
// ClientLib refuses ends streaming without an end-of-track report. Under both, a late step is
// reported and the stream goes on: the late blocks follow one another without sleeping until the
// deadlines, which keep their fixed period, have caught up with the clock.
struct StreamPacing {
    enum class VolumeLaw { cubic, linear };

    size_t block_values;                       // values per full block (both channels): whole frames,
                                               // at most max_block_values
    std::chrono::milliseconds period;          // one block per period
    std::chrono::milliseconds first_deadline;  // offset of the first deadline from the end of the prefill
    VolumeLaw volume_law;
    bool end_on_refused_block;         // a block a sink refuses ends the thread;
                                       // the sinks are then called without the streamer's lock
    const char* missed_deadline_line;  // written to standard error for each late step

    static constexpr size_t max_block_values = audio_format::values_per_second * 50 / 1000;  // 50 ms: 4800
};

inline constexpr StreamPacing plugin_pacing{StreamPacing::max_block_values,
                                            std::chrono::milliseconds(50),
                                            std::chrono::milliseconds(38),
                                            StreamPacing::VolumeLaw::cubic,
                                            false,
                                            "Warning; missed deadline"};
inline constexpr StreamPacing clientlib_pacing{audio_format::values_per_second * 20 / 1000,
                                               std::chrono::milliseconds(20),
                                               std::chrono::milliseconds(14),
                                               StreamPacing::VolumeLaw::linear,
                                               true,
                                               "Error; missed deadline"};

// Scales values in place by the volume under the given law: each product is truncated toward zero
// and clamped to the 16-bit range. A volume that is negative or not a number counts as 0, one
// above max_volume as max_volume. Any thread; never throws.
void apply_volume(std::span<int16_t> values, double volume, StreamPacing::VolumeLaw law);

// Paces the samples of one SoundSource out to every sink in fixed blocks, 5 s read ahead.
// All public operations run on the controller's loop thread, except the destructor, which runs on
// the thread that destroys the controller after the loop thread has ended. The streamer owns its
// streaming thread: stop() and the destructor join it.
//
// No operation waits on a source's producer: the streaming thread may wait inside a read for a
// pipe's producer with the streamer's lock held, so tell() does not take that lock while a
// streaming thread exists, and every operation that stops the thread cuts such a wait short.
// The streaming thread itself waits for a producer only when it has nothing left to send: while
// the buffer holds audio, a refill takes what the source has at hand and asks for the rest later.
// With nothing left, a refill waits for the next block's worth only, takes what else has come, and
// asks for the rest later as well; the pace starts afresh from there. A resume goes on in the same
// way from what the pause kept; only a new source and a seek wait for the whole prefill first.
//
// Every block is whole frames (left and right), which is what the sinks take, so that the channels
// stay in place whatever amounts a source hands out; a lone value at the very end of a track,
// which has no partner, is dropped.
class SoundStreamer {
public:
    static constexpr size_t prefill_values = 5 * audio_format::values_per_second;  // 5 s read ahead: 480000
    static constexpr int chunk_ms = 50;  // the plugin's period (plugin_pacing)
    static constexpr size_t max_samples_per_chunk = StreamPacing::max_block_values;  // a full plugin block
    static constexpr double max_volume = 100.0;

    // volume: the controller's volume fraction, read once per block by the streaming thread.
    explicit SoundStreamer(std::atomic<double>& volume, StreamPacing pacing = plugin_pacing);
#ifdef LYRABRIDGE_STANDALONE
    // The standalone bot's streamer: opens the ClientLib's custom capture device for schID and
    // hands every block to it, paced as clientlib_pacing.
    SoundStreamer(uint64_t schID, std::atomic<double>& volume);
#endif
    ~SoundStreamer();

    SoundStreamer(const SoundStreamer&) = delete;
    SoundStreamer& operator=(const SoundStreamer&) = delete;

    // Appends a sink (not owned); every block reaches the sinks in the order they were added.
    // Only before the first start.
    void add_sink(SoundSink* sink);
    // Only before the first start.
    void set_finished_callback(FinishedCallback c);

    // Stops, empties the buffer, takes src as the source and streams it. Returns within one step,
    // as stop() does.
    void start(std::unique_ptr<SoundSource> src);
    // Ends and joins the streaming thread; keeps the source and the buffer. Returns within one
    // step: a sleep or a wait for a pipe's producer (in the prefill or in a refill) is cut short.
    void stop();
    // Pauses while streaming (or ended), resumes while idle. Nothing without a source. A resume
    // reads up to the prefill's worth behind what is buffered without waiting for a producer; with
    // nothing buffered it waits for the next block's worth only, as a refill does, unless a seek
    // came in between.
    void playpause();
    // Empties the buffer and seeks the source; streams again when it was streaming, and otherwise
    // at the next resume, waiting for the whole prefill from the new position either way. Passes
    // the source's exception on (the streamer is then idle with an empty buffer).
    void seek_to(const std::chrono::seconds& secs);
    // The position of the next value to be sent, in whole seconds (0 without a source): the
    // source's position minus the whole seconds buffered. Without a streaming thread it is
    // computed now; with one it is the value the thread published when it last finished the
    // prefill or a refill (or ended), so it never waits for a step or for a producer. Passes on
    // the exception of the source's tell behind that value.
    std::chrono::seconds tell();
    // The position of the next value to be sent, exactly, in values; computed and published as
    // tell() is. Passes on the exception of the source's position read.
    int64_t tell_values();
    // As seek_to, to an exact position in values (as tell_values gives it).
    void seek_to_values(int64_t values);
    // True from a start or a resume until stop() or a pause, also after the track ran out: whether
    // seek_to streams again afterwards. Loop thread; never throws.
    bool streaming() const
    {
        return running.load();
    }

    // Steps that ended after their deadline since construction. Any thread.
    uint64_t missed_deadlines() const
    {
        return missed.load(std::memory_order_relaxed);
    }

private:
    // What tell() answers while a streaming thread exists: a position, or the failure of the
    // source's tell that stood in its place.
    struct Told {
        std::chrono::seconds position{0};
        int64_t values = 0;
        std::exception_ptr error;
    };

    // Starts the streaming thread; whole_prefill_next says what its prefill waits for.
    void start();
    void stream_loop(bool whole_prefill);
    void stream_steps(bool whole_prefill);
    // The position from the source and the buffer. Caller holds lock; throws what the source's
    // tell throws.
    std::chrono::seconds position_locked();
    int64_t position_values_locked();
    // What a streaming thread published, or its failure rethrown.
    Told published();
    // seek_to's frame, with the source's own seek in between.
    template <typename Seek>
    void seek_with(Seek&& seek);
    // Stores position_locked() (or its failure) in told. Caller holds lock; never throws.
    void publish_position() noexcept;

    std::thread stream_thread;            // owned; joined by stop()
    std::mutex lock;                      // guards buffer, sinks and the source while streaming
    std::unique_ptr<SoundSource> source;  // replaced on the loop thread only while no thread runs;
                                          // used by the streaming thread under lock
    std::deque<int16_t> buffer;           // guarded by lock
    std::atomic<bool> running{false};     // written by the loop thread, read by the streaming thread
    std::atomic<double>& volume;          // atomic: written by the loop thread, read once per block
    std::vector<SoundSink*> sinks;        // guarded by lock; not owned; fixed while a thread runs
    FinishedCallback callback;            // set before any streaming thread exists
    // Loop thread only: whether the next streaming thread waits for the whole prefill from a live
    // source (after a new source or a seek) or, with nothing buffered, for the next block's worth
    // only (a resume).
    bool whole_prefill_next = true;
    const StreamPacing pacing;
    std::mutex wake_lock;  // pairs with wake: stop() cuts the pacing sleep short
    std::condition_variable wake;
    std::atomic<uint64_t> missed{0};  // written by the streaming thread, read anywhere
    std::mutex told_lock;             // guards told; taken after lock, never held while waiting
    Told told;                        // guarded by told_lock; written with lock held, by the
                                      // loop thread before it starts a streaming thread and by
                                      // the streaming thread; read by tell() without lock
#ifdef LYRABRIDGE_STANDALONE
    std::unique_ptr<SoundSink> capture_sink;  // the ClientLib's capture device; owned
#endif
};

#ifdef LYRABRIDGE_STANDALONE
// The ClientLib's functions in the shape of the host's table; provided by the standalone program.
const TS3Functions& clientlib_functions();
#endif
