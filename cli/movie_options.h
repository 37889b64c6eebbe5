// The movie options of orvisk-batch: which frames, drift, tracking.
#ifndef ORVISK_CLI_MOVIE_OPTIONS_H
#define ORVISK_CLI_MOVIE_OPTIONS_H

#include <getopt.h>

#include <string>
#include <vector>

struct MovieOptions {
    long first = 1;  // frames count from 1, as the file numbers them
    long last = 0;   // 0: to the last frame
    long step = 1;
    bool frames_given = false;
    bool drift = false;
    std::string track;         // one row per object per frame with its Track_ID
    std::string tracks;        // one row per track
    double max_step_nm = 0.0;  // 0: no limit
    int gap = 0;
    int edge_gap = 0;        // frames a track last seen at the image border may miss; 0: as gap
    bool diffusive = false;  // a gap's reach grows with the square root of the frames spanned
    double max_height_change_nm = 0.0;  // 0: no limit
    bool given() const
    {
        return frames_given || drift || !track.empty() || !tracks.empty() || max_step_nm > 0.0 || gap > 0 ||
               edge_gap > 0 || diffusive || max_height_change_nm > 0.0;
    }
};

// The movie options' getopt values start here (above every other option's).
constexpr int kFirstMovieOption = 5000;

// The movie options for getopt_long, without the terminating entry.
const std::vector<option>& movie_long_options();

// Takes one movie option; false with one line in `error` on a bad value.
bool take_movie_option(int c, const char* value, MovieOptions& movie, std::string& error);

#endif
