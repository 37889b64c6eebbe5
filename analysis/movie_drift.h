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
// least-squares plane, its objects (samples 1.5 robust standard deviations
// above its median, and their edges) filled in by the stage around them, and
// windowed (Hann); the cross-power spectrum, divided by the square root of
// its magnitude, is weighted by a Gaussian of 0.06 cycles per sample. From
// the integer peak of its inverse, Newton steps on the correlation's gradient
// (evaluated off the sample grid from the spectrum) find the maximum to a
// small fraction of a sample; where the surface has no single smooth maximum
// there, a search over a grid of positions 0.1, 0.01 and 0.001 samples apart
// does.
// Returns zero shift for frames under 4 x 4.
FrameShift estimate_frame_shift(const std::vector<float>& earlier, const std::vector<float>& later, int nx, int ny);

// One frame made ready for the estimate above (levelled, objects filled in,
// windowed, transformed), so that a frame compared with the one before and the
// one after is prepared once.
struct PreparedFrame {
    int nx = 0, ny = 0;
    std::vector<std::complex<double>> spectrum;  // ny rows of nx / 2 + 1
    std::vector<double> levelled;                // the samples less their plane, before the fill
    std::vector<char> objects;                   // the samples filled in
};
PreparedFrame prepare_frame(const std::vector<float>& frame, int nx, int ny);
// The same into `ready`, whose storage is reused (a worker recycles the frame
// it no longer needs, so no fresh memory is touched frame after frame).
void prepare_frame(const std::vector<float>& frame, int nx, int ny, PreparedFrame& ready);
// The same as estimate_frame_shift of the frames the two were prepared from.
FrameShift estimate_frame_shift(const PreparedFrame& earlier, const PreparedFrame& later);

// The estimate above made again with each frame's objects filled in both
// frames (the other's mask moved by the first estimate, to the fraction of a
// sample): what appears, vanishes or moves on the stage between the two is
// then the same smooth stage in both.
FrameShift estimate_frame_shift_jointly(const PreparedFrame& earlier, const PreparedFrame& later);

#endif
