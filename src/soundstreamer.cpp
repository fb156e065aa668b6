#include "soundstreamer.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "opusutils.h"
#include "utils.h"

#ifdef LYRABRIDGE_STANDALONE
#include "tssoundsink.h"
#endif

using namespace std::chrono;

namespace {

// Values per second as an unsigned count, for the buffer's size.
constexpr size_t values_per_second = audio_format::values_per_second;
constexpr size_t channels = audio_format::channels;

// n rounded down to whole frames.
constexpr size_t whole_frames(size_t n)
{
    return n - n % channels;
}

static_assert(plugin_pacing.block_values == SoundStreamer::max_samples_per_chunk);
static_assert(plugin_pacing.period == std::chrono::milliseconds(SoundStreamer::chunk_ms));
static_assert(SoundStreamer::max_samples_per_chunk == values_per_second * SoundStreamer::chunk_ms / 1000);

double effective_gain(double volume, StreamPacing::VolumeLaw law)
{
    if (!(volume > 0.0))  // negative, zero or NaN
        return 0.0;
    volume = std::min(volume, SoundStreamer::max_volume);
    return law == StreamPacing::VolumeLaw::cubic ? std::pow(volume, 3.0) : volume;
}

// A copy of the failure in e that shares nothing with it (the standard exceptions share their
// text between copies). Never throws but std::bad_alloc.
std::exception_ptr unshared_copy(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const opus_utils::opus_error& x) {
        return std::make_exception_ptr(opus_utils::opus_error(std::string(x.opus_method), x.opus_err));
    } catch (const std::exception& x) {
        return std::make_exception_ptr(std::runtime_error(std::string(x.what())));
    } catch (...) {
        return std::current_exception();
    }
}

}  // namespace

void apply_volume(std::span<int16_t> values, double volume, StreamPacing::VolumeLaw law)
{
    const double gain = effective_gain(volume, law);
    if (gain == 1.0)
        return;
    for (auto& v : values) {
        // Truncate toward zero, then clamp: a product beyond 16 bits saturates instead of wrapping.
        double p = std::trunc(static_cast<double>(v) * gain);
        p = std::clamp(p, -32768.0, 32767.0);
        v = static_cast<int16_t>(p);
    }
}

SoundStreamer::SoundStreamer(std::atomic<double>& volume, StreamPacing pacing) : volume(volume), pacing(pacing)
{
    // A block is whole frames.
    if (this->pacing.block_values == 0 || this->pacing.block_values > StreamPacing::max_block_values ||
        this->pacing.block_values % channels != 0)
        throw std::invalid_argument("block size out of range");
}

#ifdef LYRABRIDGE_STANDALONE
SoundStreamer::SoundStreamer(uint64_t schID, std::atomic<double>& volume) : SoundStreamer(volume, clientlib_pacing)
{
    // The ClientLib's table has the host table's shape, so the capture device is driven by the same
    // sink; its refusal of a block ends the streaming thread under clientlib_pacing.
    capture_sink = std::make_unique<TSSoundSink>(clientlib_functions(), schID);
    sinks.push_back(capture_sink.get());
}
#endif

SoundStreamer::~SoundStreamer()
{
    stop();
}

void SoundStreamer::add_sink(SoundSink* sink)
{
    std::lock_guard<std::mutex> g(lock);
    sinks.push_back(sink);
}

void SoundStreamer::set_finished_callback(FinishedCallback c)
{
    callback = std::move(c);
}

void SoundStreamer::start(std::unique_ptr<SoundSource> src)
{
    stop();
    {
        std::lock_guard<std::mutex> g(lock);
        buffer.clear();
        source = std::move(src);  // the previous source is destroyed here, no thread running
    }
    whole_prefill_next = true;
    start();
}

void SoundStreamer::start()
{
    if (!source)
        return;
    {
        // Until the thread publishes after its prefill, tell() answers with the position now.
        std::lock_guard<std::mutex> g(lock);
        publish_position();
    }
    source->allow_waits();
    running = true;
    stream_thread = std::thread(&SoundStreamer::stream_loop, this, std::exchange(whole_prefill_next, false));
}

void SoundStreamer::stop()
{
    if (!stream_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(wake_lock);
        running = false;
    }
    wake.notify_all();
    // A refill may be waiting for a pipe's producer with both locks held; this reaches it without
    // a lock and makes it return with what it has.
    if (source)
        source->abort_waits();
    stream_thread.join();
}

void SoundStreamer::playpause()
{
    if (running)
        stop();
    else
        start();
}

template <typename Seek>
void SoundStreamer::seek_with(Seek&& seek)
{
    const bool was_streaming = stream_thread.joinable();
    stop();
    {
        std::lock_guard<std::mutex> g(lock);
        buffer.clear();
    }
    if (!source)
        return;
    // Play from the new position begins 5 s ahead, whether it begins now or at the next resume
    // (the controller seeks a playing track while paused, so the two must not differ).
    whole_prefill_next = true;
    seek();
    if (was_streaming)
        start();
}

void SoundStreamer::seek_to(const seconds& secs)
{
    seek_with([&] { source->seek_to(secs); });
}

void SoundStreamer::seek_to_values(int64_t values)
{
    seek_with([&] { source->seek_to_values(values); });
}

SoundStreamer::Told SoundStreamer::published()
{
    // The streaming thread may be waiting for a pipe's producer with the lock held; take what it
    // published instead of queueing behind it. A failure is copied whole under told_lock, so that
    // the caller never shares an exception object with the streaming thread, which releases its
    // own when it next publishes.
    Told now;
    {
        std::lock_guard<std::mutex> g(told_lock);
        now.position = told.position;
        now.values = told.values;
        if (told.error)
            now.error = unshared_copy(told.error);
    }
    if (now.error)
        std::rethrow_exception(now.error);
    return now;
}

seconds SoundStreamer::tell()
{
    if (!stream_thread.joinable()) {
        // Nobody else holds the lock now: no thread, no wait.
        std::lock_guard<std::mutex> g(lock);
        return position_locked();
    }
    return published().position;
}

int64_t SoundStreamer::tell_values()
{
    if (!stream_thread.joinable()) {
        std::lock_guard<std::mutex> g(lock);
        return position_values_locked();
    }
    return published().values;
}

seconds SoundStreamer::position_locked()
{
    if (!source)
        return seconds(0);
    const auto buffered = static_cast<seconds::rep>(buffer.size() / values_per_second);
    return source->tell() - seconds(buffered);
}

int64_t SoundStreamer::position_values_locked()
{
    if (!source)
        return 0;
    return source->tell_values() - static_cast<int64_t>(buffer.size());
}

void SoundStreamer::publish_position() noexcept
{
    try {
        Told now;
        try {
            now.position = position_locked();
            now.values = position_values_locked();
        } catch (...) {
            // The source cannot tell now; tell() passes that on, as it would have asked itself.
            now.error = std::current_exception();
        }
        std::lock_guard<std::mutex> g(told_lock);
        told = std::move(now);
    } catch (...) {
        // Only the mutex can fail here; the previous position stays.
    }
}

void SoundStreamer::stream_loop(bool whole_prefill)
{
    // Nothing may leave the streaming thread: an exception here would end the host process.
    try {
        stream_steps(whole_prefill);
    } catch (const std::exception& e) {
        utils::print_line(stderr, "Streaming stopped: ", e.what());
    } catch (...) {
        utils::print_line(stderr, "Streaming stopped: unknown error");
    }
    // However the thread ends (track over, refused block, late step, stop), tell() goes on with the
    // position where it stopped, as if it were computed from the buffer and the source.
    try {
        std::lock_guard<std::mutex> g(lock);
        publish_position();
    } catch (...) {
        utils::print_line(stderr, "Streaming stopped: the position could not be kept");
    }
}

void SoundStreamer::stream_steps(bool whole_prefill)
{
    std::vector<int16_t> samples(pacing.block_values);  // the block being sent; the sinks see a span of it
    const bool live = source->live();
    // Values a read of a live source was asked for and did not get yet; later refills ask for them
    // again, so that the buffer climbs back to its size once the producer has caught up.
    size_t owed = 0;

    // Appends up to `want` values to the buffer; caller holds lock. With audio still buffered it
    // takes only what the source has at hand, so that a producer never holds up the pace. With
    // nothing left to send (not even a whole frame) it waits for the producer (stop() cuts that
    // wait short) until `wait_for` values have come, then takes what else has come by then and
    // asks for the rest later. True when it had to wait.
    auto fill = [&](size_t want, size_t wait_for) {
        const size_t had = buffer.size();
        const bool starved = had < channels;
        if (starved) {
            const size_t first = std::min(want, wait_for);
            source->insert_samples(first, buffer);
            if (buffer.size() - had == first && want > first)
                source->insert_samples_now(want - first, buffer);
        } else {
            source->insert_samples_now(want, buffer);
        }
        const size_t got = buffer.size() - had;
        owed = live ? std::min(want - std::min(want, got), prefill_values) : 0;
        return starved && live;
    };
    // A refill with nothing left to send waits for the next block's worth only: waiting for all
    // that is owed (up to the whole prefill) would keep the listener in silence for seconds while
    // a producer back from a long pause is already writing.
    const size_t next_block = pacing.block_values;

    {
        std::lock_guard<std::mutex> g(lock);
        // A new source or a seek waits for the whole prefill, so that play begins 5 s ahead of a
        // live producer. A resume goes on from what the pause kept, as a refill would have: with
        // audio buffered it takes what the producer has written meanwhile, and with nothing left
        // (a pause during a producer's silence) it waits for the next block's worth only, so that
        // the producer is heard as soon as it is back, not once it has written 5 s more. A file
        // never keeps a read waiting, and is read in one piece as ever.
        fill(prefill_values, whole_prefill || !live ? prefill_values : next_block);
        publish_position();
    }
    auto next = steady_clock::now() + pacing.first_deadline;

    while (running) {
        size_t sz;
        bool waited_for_partner = false;
        {
            std::lock_guard<std::mutex> g(lock);
            // Whole frames only: a block that ended between the left and the right value would
            // make the sinks, which take whole frames, drop the left one and swap the channels of
            // everything after it. A value whose partner has not come yet stays in the buffer;
            // from a live source it is waited for, as an empty buffer would be.
            sz = whole_frames(std::min(buffer.size(), pacing.block_values));
            while (sz == 0 && !buffer.empty() && live && running) {
                const size_t had = buffer.size();
                fill(std::max(owed, channels), next_block);
                waited_for_partner = true;
                if (buffer.size() == had)
                    break;  // nothing more: the real end of the track
                sz = whole_frames(std::min(buffer.size(), pacing.block_values));
            }
            if (waited_for_partner && !running)
                return;  // the wait was cut short by a stop, not ended by the source
            if (sz == 0) {
                // A lone value at the real end of the track has no partner to make a frame with:
                // it is dropped, as the sinks would drop it, instead of going out as a block of no
                // frames, which the ClientLib may refuse and so end the thread without the
                // end-of-track report. The source ran dry and everything read has been sent: the
                // track is over. The thread stays joinable and running stays true until the
                // controller stops us.
                buffer.clear();
                if (callback)
                    callback();
                return;
            }
            std::copy_n(buffer.begin(), sz, samples.begin());
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(sz));
        }

        const std::span<int16_t> block(samples.data(), sz);
        apply_volume(block, volume.load(std::memory_order_relaxed), pacing.volume_law);

        if (pacing.end_on_refused_block) {
            // The sinks are fixed while a thread runs, so they are safe to walk without the lock.
            for (SoundSink* sink : sinks)
                if (!sink->send_samples(block))
                    return;  // refused: the track stays current and silent
        } else {
            std::lock_guard<std::mutex> g(lock);
            for (SoundSink* sink : sinks)
                sink->send_samples(block);
        }

        bool waited;
        {
            std::lock_guard<std::mutex> g(lock);
            waited = fill(sz + owed, next_block);
            publish_position();
        }
        // A stop may have cut the refill's wait for a producer short; that step was not late.
        if (!running)
            return;

        const auto now = steady_clock::now();
        if ((waited || waited_for_partner) && now > next) {
            // Everything had been sent and the producer kept us waiting: the pace starts afresh
            // with the audio that came, instead of rushing it out to catch up with the clock.
            next = now;
        } else if (now > next) {
            missed.fetch_add(1, std::memory_order_relaxed);
            utils::print_line(stderr, pacing.missed_deadline_line);
        }

        {
            std::unique_lock<std::mutex> w(wake_lock);
            wake.wait_until(w, next, [this] { return !running; });
        }
        next += pacing.period;
    }
}
