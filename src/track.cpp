/*
 * Holds one playable item as descriptive text, a path, a length and two optional callbacks, where
 * the length is read from the Opus file, given by the caller or left at 0, depending on how the
 * track is built.
 */
#include "track.h"

#include <utility>

#include "opusutils.h"

Track::Track()
    : TrackInfo{
          .artist = "<unknown>",
          .album = "",
          .title = "<unknown>",
#ifdef LYRABRIDGE_STANDALONE
          .source = "<unknown>",
#endif
          .duration_secs = 0,
      },
      path("/dev/null")
{}

Track::Track(std::filesystem::path path) : Track()
{
    this->path = std::move(path);
    // Read whatever the extension is; the member is used because the parameter has been moved
    // from.
    duration_secs = opus_utils::get_duration_secs(this->path.string());
}

Track Track::with_length(std::filesystem::path path, double duration_secs)
{
    Track track;
    track.path = std::move(path);
    track.duration_secs = duration_secs;
    return track;
}

// The extension test below is case-sensitive: a.opus gets its length read, a.OPUS keeps 0.
Track::Track(std::string artist, std::string album, std::string title, std::filesystem::path path,
             std::function<void()> on_track_end, std::function<void(const TrackInfo&)> on_track_start)
    : TrackInfo{
          .artist = std::move(artist),
          .album = std::move(album),
          .title = std::move(title),
#ifdef LYRABRIDGE_STANDALONE
          .source = "",
#endif
          .duration_secs = 0,
      },
      path(std::move(path)), pre_callback(std::move(on_track_start)), post_callback(std::move(on_track_end))
{
    // Only Opus files have a length we can read; pipes and raw PCM play until they run dry.
    if (this->path.extension() == std::filesystem::path(".opus"))
        duration_secs = opus_utils::get_duration_secs(this->path.string());
}

void Track::pre_play() const
{
    // Calling an empty std::function would throw, so a track built without callbacks skips the
    // call.
    if (pre_callback)
        pre_callback(*this);
}

void Track::played() const
{
    if (post_callback)
        post_callback();
}
