// The shift of one movie frame against another by phase correlation, to a
// fraction of a sample: the whole image moving with the stage, whatever the
// objects on it do.
#ifndef ORVISK_ANALYSIS_MOVIE_DRIFT_H
#define ORVISK_ANALYSIS_MOVIE_DRIFT_H

#include <complex>
#include <vector>

struct FrameShift {
    double dx = 0.0, dy = 0.0;  // samples; `later` shows what `earlier` showed at (x - dx, y - dy)
    double peak = 0.0;          // height of the correlation peak, 0 .. 1 (1: a pure shift)
};

// Two frames of nx x ny samples, x fastest from y = 0. Each is levelled by its
// least-squares plane, cut one robust standard deviation above its median
// (objects moving on their own then count little) and windowed (Hann); the whitened cross-power
// spectrum is weighted by a Gaussian of 0.02 cycles per sample. The integer
// peak is refined by evaluating the correlation off the sample grid (three
// passes of 21 x 21 positions, 0.1, 0.01 and 0.001 samples apart).
// Returns zero shift for frames under 4 x 4.
FrameShift estimate_frame_shift(const std::vector<float>& earlier, const std::vector<float>& later, int nx, int ny);

// One frame made ready for the estimate above (levelled, objects filled in,
// windowed, transformed), so that a frame compared with the one before and the
// one after is prepared once.
struct PreparedFrame {
    int nx = 0, ny = 0;
    std::vector<std::complex<double>> spectrum;  // ny rows of nx / 2 + 1
};
PreparedFrame prepare_frame(const std::vector<float>& frame, int nx, int ny);
// The same as estimate_frame_shift of the frames the two were prepared from.
FrameShift estimate_frame_shift(const PreparedFrame& earlier, const PreparedFrame& later);

#endif
