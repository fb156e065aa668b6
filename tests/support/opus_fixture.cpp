/*
 * Synthesizes a tone, encodes it with libopus and wraps the packets in Ogg pages. An
 * identification header, a comment header and then the audio go through one page writer, which
 * numbers the packets, so the order of calls is the order in the file. Granule positions count 48
 * kHz samples including the encoder's delay, and the last one may fall inside the final frame,
 * which gives an exact length. Smaller helpers build a tagged file on top of this and write raw
 * bytes.
 */
#include "opus_fixture.h"

#include <ogg/ogg.h>
#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {

constexpr int frame_size = 960;  // 20 ms at 48 kHz

// Low byte first, as the Opus headers require whatever the host's byte order: 312 (0x0138) is
// stored as 0x38, 0x01.
void put_le16(std::string& out, uint16_t v)
{
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put_le32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct EncoderDeleter {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

class OggWriter {
public:
    OggWriter(const std::filesystem::path& path) : out(path, std::ios::binary)
    {
        if (!out)
            throw std::runtime_error("cannot create " + path.string());
        // Comes after the check above because a throwing constructor skips the destructor, which
        // is what clears the stream. The serial number only has to differ between streams of one
        // file, and here there is one.
        ogg_stream_init(&stream, 0x4c79726a);
    }
    ~OggWriter() { ogg_stream_clear(&stream); }

    void packet(const unsigned char* data, long size, ogg_int64_t granule, bool bos, bool eos, bool flush)
    {
        ogg_packet p{};
        // The cast is needed only because libogg's field is not const; ogg_stream_packetin copies
        // the bytes, so the caller may reuse its buffer afterwards.
        p.packet = const_cast<unsigned char*>(data);
        p.bytes = size;
        p.b_o_s = bos;
        p.e_o_s = eos;
        p.granulepos = granule;
        p.packetno = packetno++;
        ogg_stream_packetin(&stream, &p);
        ogg_page page;
        if (flush) {
            while (ogg_stream_flush(&stream, &page))
                write(page);
        } else {
            // Gives out a page only once libogg has gathered enough data, so packets may stay
            // queued until a later call; the last packet must therefore be sent with flush.
            while (ogg_stream_pageout(&stream, &page))
                write(page);
        }
    }

private:
    void write(const ogg_page& page)
    {
        out.write(reinterpret_cast<const char*>(page.header), page.header_len);
        out.write(reinterpret_cast<const char*>(page.body), page.body_len);
    }

    std::ofstream out;
    ogg_stream_state stream{};
    ogg_int64_t packetno = 0;
};

}  // namespace

void write_opus_file(const std::filesystem::path& path, const OpusFixture& fx)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());

    int err = 0;
    std::unique_ptr<OpusEncoder, EncoderDeleter> enc(
        opus_encoder_create(48000, fx.channels, OPUS_APPLICATION_AUDIO, &err));
    if (err != OPUS_OK)
        throw std::runtime_error("opus_encoder_create failed");
    opus_encoder_ctl(enc.get(), OPUS_SET_COMPLEXITY(0));
    opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(32000 * fx.channels));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(enc.get(), OPUS_GET_LOOKAHEAD(&lookahead));
    const uint64_t pre_skip = static_cast<uint64_t>(lookahead);

    OggWriter ogg(path);

    std::string head = "OpusHead";
    head.push_back(1);
    head.push_back(static_cast<char>(fx.channels));
    put_le16(head, static_cast<uint16_t>(pre_skip));
    put_le32(head, 48000);
    put_le16(head, 0);
    head.push_back(0);  // mapping family 0
    // These 19 bytes are flushed because Ogg Opus wants the identification header alone on the
    // first page.
    ogg.packet(reinterpret_cast<const unsigned char*>(head.data()), static_cast<long>(head.size()), 0, true, false,
               true);

    std::string tags = "OpusTags";
    put_le32(tags, static_cast<uint32_t>(fx.vendor.size()));
    tags += fx.vendor;
    put_le32(tags, static_cast<uint32_t>(fx.comments.size()));
    for (const auto& c : fx.comments) {
        put_le32(tags, static_cast<uint32_t>(c.size()));
        tags += c;
    }
    // Flushed as well, so that the first audio packet begins a new page.
    ogg.packet(reinterpret_cast<const unsigned char*>(tags.data()), static_cast<long>(tags.size()), 0, false, false,
               true);

    // Encode pre_skip + samples (zero padded to whole frames); the last granule position trims the end.
    const uint64_t total = fx.samples_per_channel;
    const uint64_t needed = pre_skip + total;
    // Rounds up: with a pre-skip of 312 and 48000 samples, needed is 48312 and 51 frames hold
    // 48960, so a last granule of 48312 cuts off 648 samples of padding.
    const uint64_t frames = (needed + frame_size - 1) / frame_size;
    std::vector<opus_int16> pcm(static_cast<size_t>(frame_size) * fx.channels);
    std::vector<unsigned char> packet(4000);
    uint64_t produced = 0;  // samples of real signal fed so far
    for (uint64_t f = 0; f < frames; ++f) {
        for (int i = 0; i < frame_size; ++i) {
            double v = 0;
            if (produced < total && fx.amplitude != 0)
                v = fx.amplitude * std::sin(2 * M_PI * 440.0 * static_cast<double>(produced) / 48000.0);
            for (int c = 0; c < fx.channels; ++c)
                pcm[static_cast<size_t>(i) * fx.channels + c] = static_cast<opus_int16>(v);
            // Counts once per sample time, not per channel; once it reaches total, v stays 0 and
            // the rest is padding.
            if (produced < total)
                ++produced;
        }
        opus_int32 n =
            opus_encode(enc.get(), pcm.data(), frame_size, packet.data(), static_cast<opus_int32>(packet.size()));
        if (n < 0)
            throw std::runtime_error("opus_encode failed");
        const bool last = f + 1 == frames;
        const uint64_t granule = last ? needed : (f + 1) * frame_size;
        ogg.packet(packet.data(), n, static_cast<ogg_int64_t>(granule), false, last, last);
    }
}

void write_tagged_opus(const std::filesystem::path& path, const std::string& title, const std::string& artist,
                       const std::string& album, double seconds)
{
    OpusFixture fx;
    fx.samples_per_channel = static_cast<uint64_t>(seconds * 48000);
    fx.comments = {"TITLE=" + title, "ARTIST=" + artist};
    if (!album.empty())
        fx.comments.push_back("ALBUM=" + album);
    write_opus_file(path, fx);
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Catches a failed open too, since write leaves a stream that did not open in its failed
    // state.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}
