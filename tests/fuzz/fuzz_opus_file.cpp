// Arbitrary bytes as an Opus file: its length is read and it is indexed from a music folder.
// Neither may crash, hang or leak on any content; failures must stay opus_error.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "library.h"
#include "opus_fixture.h"
#include "opusutils.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {
TempDir* work = nullptr;

// With an empty corpus folder, starts it from real files, so that the fuzzer begins inside the
// Ogg Opus parser instead of at its first check.
void seed_corpus(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-')
            continue;
        std::error_code ec;
        if (!fs::is_directory(argv[i], ec) || !fs::is_empty(argv[i], ec))
            return;
        OpusFixture tagged;
        tagged.samples_per_channel = 1920;
        tagged.comments = {"TITLE=Song", "Artist=Band", "album=", "no equals", "title=a=b"};
        write_opus_file(fs::path(argv[i]) / "seed-tagged.opus", tagged);
        OpusFixture mono;
        mono.channels = 1;
        mono.samples_per_channel = 960;
        mono.amplitude = 0;
        write_opus_file(fs::path(argv[i]) / "seed-mono.opus", mono);
        return;
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    seed_corpus(*argc, *argv);
    work = new TempDir(true);  // the library reads "data" below the working folder
    fs::create_directories(work->path() / "data");
    std::cout.setstate(std::ios::failbit);  // "Indexing library..." on every run is noise
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path file = work->path() / "data" / "input.opus";
    write_bytes(file, std::string(reinterpret_cast<const char*>(data), size));
    try {
        double secs = opus_utils::get_duration_secs(file.string());
        if (!(secs >= 0))
            __builtin_trap();
    } catch (const opus_utils::opus_error&) {}
    Library lib;
    lib.index();
    if (lib.indexed().size() > 1)
        __builtin_trap();
    return 0;
}
