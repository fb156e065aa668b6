#pragma once

// The one place where the plugin (liblyrabridge) and the standalone bot (lyrabridge-bot) differ in
// behaviour that shared sources consult. The standalone build defines LYRABRIDGE_STANDALONE.
namespace edition {

#ifdef LYRABRIDGE_STANDALONE
inline constexpr bool standalone = true;
// The downloader the media fetcher runs when the search path has it.
inline constexpr const char* downloader = "youtube-dl";
// What it runs in its place otherwise, with the same arguments: Debian 12's youtube-dl package holds
// no program any more (yt-dlp replaced it, without a wrapper of the old name). Null: no such stand-in.
inline constexpr const char* downloader_fallback = "yt-dlp";
// Whether "[url]...[/url]" (lower case) is unwrapped like "[URL]...[/URL]".
inline constexpr bool unwraps_lower_case_url_markup = false;
#else
inline constexpr bool standalone = false;
inline constexpr const char* downloader = "yt-dlp";
inline constexpr const char* downloader_fallback = nullptr;
inline constexpr bool unwraps_lower_case_url_markup = true;
#endif

}  // namespace edition
