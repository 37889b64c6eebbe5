// orvisk-batch on a movie (.asd): every frame (or --frames A:B[:STEP]) read
// one at a time and analysed as an image, several frames at a time, the
// object table's rows in frame order with Frame and Time_s in front; with
// --drift each frame's shift against the one before, with --track and
// --tracks the objects linked from frame to frame.
#ifndef ORVISK_CLI_BATCH_MOVIE_H
#define ORVISK_CLI_BATCH_MOVIE_H

#include <string>

#include "movie_options.h"

// True when the data file is to be analysed as a movie (a .asd file).
bool is_movie_file(const std::string& path);

struct BatchOptions;

// Analyses the movie: the exit status (0, 1 after a line naming the problem).
int run_movie(const BatchOptions& options, const std::string& path);

#endif
