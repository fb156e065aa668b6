#pragma once

// The one place where the plugin (liblyrabridge) and the standalone bot (lyrabridge-bot) differ in
// behaviour that shared sources consult. The standalone build defines LYRABRIDGE_STANDALONE.
namespace edition {

#ifdef LYRABRIDGE_STANDALONE
inline constexpr bool standalone = true;
// The downloader the media fetcher runs.
inline constexpr const char* downloader = "youtube-dl";
// Whether "[url]...[/url]" (lower case) is unwrapped like "[URL]...[/URL]".
inline constexpr bool unwraps_lower_case_url_markup = false;
#else
inline constexpr bool standalone = false;
inline constexpr const char* downloader = "yt-dlp";
inline constexpr bool unwraps_lower_case_url_markup = true;
#endif

}  // namespace edition
