#pragma once

#include <cstdint>

#include "soundsink.h"
#include "ts3_functions.h"

// Hands every block to the TeamSpeak custom capture device "lyrabridge".
class TSSoundSink : public SoundSink {
public:
    // Opens the custom capture device for schID (prints what happened; never throws).
    TSSoundSink(const TS3Functions& ts3, uint64_t schID);
    bool send_samples(std::span<int16_t> samples) override;
    ~TSSoundSink() override;

private:
    const TS3Functions& ts3;
    uint64_t schID;
};
