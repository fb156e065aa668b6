#include "tssoundsink.h"

#include <cstdio>

#include "soundsource.h"
#include "teamspeak/public_errors.h"
#include "utils.h"

unsigned int register_custom_device(const TS3Functions& ts3)
{
    using namespace audio_format;
    return ts3.registerCustomDevice(custom_device_id, custom_device_display_name, frames_per_second, channels,
                                    frames_per_second, channels);
}

bool prepare_capture_device(const TS3Functions& ts3, uint64_t schID)
{
    ts3.closeCaptureDevice(schID);
    ts3.closePlaybackDevice(schID);
    const unsigned err = ts3.openCaptureDevice(schID, "custom", custom_device_id);
    if (err == ERROR_ok) {
        for (const char* name : {"denoise", "vad", "agc"})
            ts3.setPreProcessorConfigValue(schID, name, "false");
        utils::print_line(stdout, "Opened capture device.");
        return true;
    }
    // The text is only there when the host could give one; otherwise nothing stands in its place.
    char* text = nullptr;
    std::string reason;
    if (ts3.getErrorMessage(err, &text) == ERROR_ok && text != nullptr) {
        reason = text;
        ts3.freeMemory(text);
    }
    utils::print_line(stdout, "Unable to open capture device: ", reason);
    return false;
}

TSSoundSink::TSSoundSink(const TS3Functions& ts3, uint64_t schID) : ts3(ts3), schID(schID)
{
    prepare_capture_device(ts3, schID);
}

TSSoundSink::~TSSoundSink() = default;

bool TSSoundSink::send_samples(std::span<int16_t> samples)
{
    const int frames = static_cast<int>(samples.size() / audio_format::channels);
    // Less than a frame is nothing to hand over; the ClientLib may refuse a call without frames.
    if (frames == 0)
        return true;
    if (ts3.processCustomCaptureData(custom_device_id, samples.data(), frames) == ERROR_ok)
        return true;
        // The standalone bot reports a refused block on standard output, the plugin on standard error.
#ifdef LYRABRIDGE_STANDALONE
    utils::print_line(stdout, "Sending data failed?");
#else
    utils::print_line(stderr, "Sending data failed?");
#endif
    return false;
}
