/*
 * Turns the getopt_long codes and argument texts of the movie options into fields of MovieOptions.
 * movie_long_options() gives the table that maps each long name to a MovieOption code;
 * take_movie_option() switches on that code, checks the text and stores the result. A refused
 * value leaves its field as it was and puts one line in `error`. Options are taken one at a time,
 * so a repeated one overwrites the earlier value.
 */
#include "movie_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

enum MovieOption {
    kFrames = kFirstMovieOption,
    kDrift,
    kTrack,
    kTracks,
    kTrackMaxStep,
    kTrackGap,
    kTrackEdgeGap,
    kTrackReach,
    kTrackMaxHeightChange
};

bool parse_long(const std::string& text, long& out)
{
    // strtol would return 0 for empty text with `end` on the terminator, and that would pass as a
    // valid zero.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow through errno but never clears it, so a stale error would refuse a
    // good number.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = value;
    return true;
}

// "A:B[:STEP]", "A:" (to the end) or "A" (that frame).
bool parse_frames(const std::string& text, MovieOptions& movie)
{
    const std::size_t colon = text.find(':');
    long first = 0, last = 0, step = 1;
    if (colon == std::string::npos) {
        if (!parse_long(text, first)) return false;
        last = first;
    } else {
        // For "2:10:4" the colons are at 1 and 4, so b is the 2 characters from index 2, "10", and
        // the step is 4.
        const std::size_t second = text.find(':', colon + 1);
        const std::string b =
            text.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
        // Only the end may be empty, which keeps last at 0; ":9" and "2:9:" fail in parse_long.
        if (!parse_long(text.substr(0, colon), first) || (!b.empty() && !parse_long(b, last))) return false;
        if (second != std::string::npos && !parse_long(text.substr(second + 1), step)) return false;
    }
    if (first < 1 || step < 1 || (last != 0 && last < first)) return false;
    movie.first = first;
    movie.last = last;
    movie.step = step;
    movie.frames_given = true;
    return true;
}

}  // namespace

const std::vector<option>& movie_long_options()
{
    static const std::vector<option> options = {
        {"frames", required_argument, nullptr, kFrames},
        {"drift", no_argument, nullptr, kDrift},
        {"track", required_argument, nullptr, kTrack},
        {"tracks", required_argument, nullptr, kTracks},
        {"track-max-step", required_argument, nullptr, kTrackMaxStep},
        {"track-gap", required_argument, nullptr, kTrackGap},
        {"track-edge-gap", required_argument, nullptr, kTrackEdgeGap},
        {"track-reach", required_argument, nullptr, kTrackReach},
        {"track-max-height-change", required_argument, nullptr, kTrackMaxHeightChange},
    };
    return options;
}

bool take_movie_option(int c, const char* value, MovieOptions& movie, std::string& error)
{
    // getopt_long gives a null argument for --drift, and a string can't be built from null.
    const std::string text = value != nullptr ? value : "";
    long number = 0;
    switch (c) {
        case kFrames:
            if (parse_frames(text, movie)) return true;
            error = "--frames: expected A:B[:STEP], A: or A with frames from 1, not \"" + text + "\"";
            return false;
        case kDrift:
            movie.drift = true;
            return true;
        case kTrack:
        case kTracks:
            // An empty name would look like an option not given, since given() tests these strings
            // for emptiness.
            if (text.empty()) {
                error = std::string(c == kTrack ? "--track" : "--tracks") + ": the file name is empty";
                return false;
            }
            (c == kTrack ? movie.track : movie.tracks) = text;
            return true;
        case kTrackMaxStep:
        case kTrackMaxHeightChange: {
            char* end = nullptr;
            const double length = std::strtod(text.c_str(), &end);
            // Written as !(length > 0.0) so that NaN is refused too; isfinite stops "inf" and an
            // overflow such as 1e999. Zero is refused because the fields use it for "no limit".
            if (text.empty() || *end != '\0' || !(length > 0.0) || !std::isfinite(length)) {
                error = std::string(c == kTrackMaxStep ? "--track-max-step" : "--track-max-height-change") +
                        ": expected a length in nm above 0, not \"" + text + "\"";
                return false;
            }
            (c == kTrackMaxStep ? movie.max_step_nm : movie.max_height_change_nm) = length;
            return true;
        }
        case kTrackGap:
        case kTrackEdgeGap:
            // Both gaps count frames a track may miss.
            if (!parse_long(text, number) || number < 0 || number > 1000) {
                error = std::string(c == kTrackGap ? "--track-gap" : "--track-edge-gap") +
                        ": expected 0 .. 1000 frames, not \"" + text + "\"";
                return false;
            }
            (c == kTrackGap ? movie.gap : movie.edge_gap) = static_cast<int>(number);
            return true;
        case kTrackReach:
            if (text != "linear" && text != "diffusive") {
                error = "--track-reach: expected linear or diffusive, not \"" + text + "\"";
                return false;
            }
            movie.diffusive = text == "diffusive";
            return true;
        default:
            error = "unknown movie option";
            return false;
    }
}
