#pragma once

#include <cstdint>

#include "soundsink.h"
#include "ts3_functions.h"

// The custom capture device that the plugin (and the standalone bot) registers.
#ifndef PLUGIN_CUSTOM_DEVICE_NAME
#define PLUGIN_CUSTOM_DEVICE_NAME "lyrabridge"
#endif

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
    // not handed over.
    bool send_samples(std::span<int16_t> samples) override;
    ~TSSoundSink() override;  // the capture device stays open

private:
    const TS3Functions& ts3;
    uint64_t schID;
};
