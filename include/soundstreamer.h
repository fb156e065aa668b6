#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "soundsink.h"
#include "soundsource.h"

// The end-of-track callback: runs on the streaming thread with the streamer's lock held, so it must
// not call the streamer.
using FinishedCallback = std::function<void()>;

// How the streaming thread paces its blocks. The plugin sends 50 ms blocks with a cubic volume law
// and catches up after a stall; the standalone bot hands 20 ms blocks to the ClientLib with a linear
// law, and a refused block or a late step ends streaming without an end-of-track report.
struct StreamPacing {
    enum class VolumeLaw { cubic, linear };

    size_t block_values;                        // values per full block (both channels)
    std::chrono::milliseconds period;           // one block per period
    std::chrono::milliseconds first_deadline;   // offset of the first deadline from the end of the prefill
    VolumeLaw volume_law;
    bool end_on_failure;                        // a refused block or a late step ends the thread
};

inline constexpr StreamPacing plugin_pacing{4800, std::chrono::milliseconds(50), std::chrono::milliseconds(38),
                                            StreamPacing::VolumeLaw::cubic, false};
inline constexpr StreamPacing clientlib_pacing{1920, std::chrono::milliseconds(20), std::chrono::milliseconds(14),
                                               StreamPacing::VolumeLaw::linear, true};

// Paces the samples of one SoundSource out to every sink in fixed blocks, 5 s read ahead.
// All public operations run on the controller's loop thread, except the destructor, which runs on
// the thread that destroys the controller after the loop thread has ended. The streamer owns its
// streaming thread and joins it in stop() and in its destructor.
class SoundStreamer {
public:
    // volume: the controller's volume fraction, read once per block by the streaming thread.
    explicit SoundStreamer(std::atomic<double>& volume, StreamPacing pacing = plugin_pacing);
    ~SoundStreamer();

    SoundStreamer(const SoundStreamer&) = delete;
    SoundStreamer& operator=(const SoundStreamer&) = delete;

    // Appends a sink (not owned); every block reaches the sinks in the order they were added.
    void add_sink(SoundSink* sink);
    void set_finished_callback(FinishedCallback c);

    // Stops, empties the buffer, takes src as the source and streams it.
    void start(std::unique_ptr<SoundSource> src);
    // Ends and joins the streaming thread; keeps the source and the buffer.
    void stop();
    // Pauses while streaming (or ended), resumes while idle.
    void playpause();
    // Empties the buffer and seeks the source; streams again when it was streaming.
    void seek_to(const std::chrono::seconds& secs);
    // The position of the next value to be sent, in whole seconds.
    std::chrono::seconds tell();

private:
    void start();
    void stream_loop();

    std::thread stream_thread;                // owned; joined by stop()
    std::mutex lock;                          // guards buffer, sinks and the source while streaming
    std::unique_ptr<SoundSource> source;      // loop thread; used by the streaming thread under lock
    std::deque<int16_t> buffer;               // guarded by lock
    std::atomic<bool> running{false};         // written by the loop thread, read by the streaming thread
    std::atomic<double>& volume;              // atomic: written by the loop thread, read per block
    std::vector<SoundSink*> sinks;            // guarded by lock; not owned
    FinishedCallback callback;                // set before any streaming thread exists
    const StreamPacing pacing;
};
