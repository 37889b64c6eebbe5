// orvisk-batch on a movie (.asd): every frame (or --frames A:B[:STEP]) read
// one at a time and analysed as an image, several frames at a time, the
// object table's rows in frame order with Frame and Time_s in front; with
// --drift each frame's shift against the one before, with --track and
// --tracks the objects linked from frame to frame.
#ifndef ORVISK_CLI_BATCH_MOVIE_H
#define ORVISK_CLI_BATCH_MOVIE_H

#include <getopt.h>

#include <string>
#include <vector>

struct MovieOptions {
    long first = 1;   // frames count from 1, as the file numbers them
    long last = 0;    // 0: to the last frame
    long step = 1;
    bool frames_given = false;
    bool drift = false;
    std::string track;   // one row per object per frame with its Track_ID
    std::string tracks;  // one row per track
    double max_step_nm = 0.0;  // 0: no limit
    int gap = 0;
    bool given() const
    {
        return frames_given || drift || !track.empty() || !tracks.empty() || max_step_nm > 0.0 || gap > 0;
    }
};

// The movie options' getopt values start here (above every other option's).
constexpr int kFirstMovieOption = 5000;

// The movie options for getopt_long, without the terminating entry.
const std::vector<option>& movie_long_options();

// Takes one movie option; false with one line in `error` on a bad value.
bool take_movie_option(int c, const char* value, MovieOptions& movie, std::string& error);

// True when the data file is to be analysed as a movie (a .asd file).
bool is_movie_file(const std::string& path);

struct BatchOptions;

// Analyses the movie: the exit status (0, 1 after a line naming the problem).
int run_movie(const BatchOptions& options, const std::string& path);

#endif
