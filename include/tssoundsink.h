#pragma once

#include <cstdint>

#include "soundsink.h"
#include "ts3_functions.h"

// The custom capture device that the plugin (and the standalone bot) registers and the sink feeds:
// its identifier for the host, and the name the host shows for it.
inline constexpr const char* custom_device_id = "lyrabridge";
inline constexpr const char* custom_device_display_name = "Lyrabridge Source";

// Registers the custom device with the host, capturing and playing back in the audio format
// (audio_format, soundsource.h). Works on any table of the host's shape. Returns the host's error
// code, ERROR_ok on success; prints nothing and never throws.
unsigned int register_custom_device(const TS3Functions& ts3);

// Makes the custom device the capture device of connection schID, with the client's noise
// suppression, voice gate and gain control off, and prints the outcome on standard output.
// Works on any table of the host's shape: the plugin passes the client's, the standalone bot the
// ClientLib's. True when the device was opened. Never throws.
bool prepare_capture_device(const TS3Functions& ts3, uint64_t schID);

// Hands every block to the custom capture device. Called on the streaming thread; no state changes
// after construction.
class TSSoundSink : public SoundSink {
public:
    // Prepares the capture device for schID (prints what happened; never throws). The table must
    // outlive the sink.
    TSSoundSink(const TS3Functions& ts3, uint64_t schID);
    // False (and "Sending data failed?") when the host refuses the block. An unpaired last value is
    // not handed over; a span without a whole frame is not handed over at all (true).
    bool send_samples(std::span<int16_t> samples) override;
    ~TSSoundSink() override;  // the capture device stays open

private:
    const TS3Functions& ts3;
    uint64_t schID;
};
