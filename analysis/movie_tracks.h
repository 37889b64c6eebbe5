// Linking the objects of a movie's frames into tracks: each frame's objects
// are assigned to the tracks alive at the frame by an optimal assignment of
// squared distances (Hungarian method), no link longer than the maximum step,
// a track missing from up to `gap` frames still taking its object back.
#ifndef ORVISK_ANALYSIS_MOVIE_TRACKS_H
#define ORVISK_ANALYSIS_MOVIE_TRACKS_H

#include <cstddef>
#include <limits>
#include <vector>

#include "analysis_types.h"

class BCPlane;

// The assignment of least total cost of rows to columns (rows <= columns or
// not): for each row its column, or -1. Costs at or above `forbidden` are
// never chosen. O(n^3).
std::vector<int> optimal_assignment(const std::vector<std::vector<double>>& cost, double forbidden);

struct TrackPoint {
    double x = 0.0, y = 0.0;  // drift-corrected, in nm
    bool at_edge = false;     // touches the border zone of the frame as stored
    double height = std::numeric_limits<double>::quiet_NaN();  // highest point in nm; NaN: not known
};

struct TrackingSettings {
    double max_step = 0.0;  // nm per frame of gap + 1; <= 0: no limit
    int gap = 0;            // frames a track may miss and go on
    // Frames a track last seen at the image border may miss (its object may
    // have left the view or touch the border, where objects are not kept):
    // beyond `gap` it takes back only an object at the border, no farther than
    // max_step x the square root of the frames spanned (as diffusion spreads),
    // whichever reach links within the gap.
    // At most `gap` counts.
    int edge_gap = 0;
    // The reach of a link over a gap: max_step x the frames spanned (linear,
    // for objects that travel), or x the square root of the frames spanned
    // (diffusive, for objects that wander).
    bool diffusive = false;
    // No link between objects whose highest points differ by more than this
    // (nm; <= 0: no limit): a particle that vanishes is not taken over by
    // another of another height appearing near it. Sightings at the border,
    // whose height is cut off, are not held to it.
    double max_height_change = 0.0;
};

// The pieces of the frame's border region (the objects the labelling leaves
// out because they touch the outermost rows or columns): the plain centre of
// each connected piece, in samples (x, y), pieces in the order their first
// border sample is met going round the frame.
std::vector<TrackPoint> border_pieces(const BCPlane& labels, Connectivity connectivity);

// Tracks objects frame after frame; the Track_ID (from 1) of each object of
// each frame, in the order given.
class MovieTracker {
public:
    explicit MovieTracker(TrackingSettings settings) : settings_(settings) {}
    // The objects of the next frame (frame numbers rise; a skipped number is a
    // gap). `sightings` are where objects not kept were seen at the border
    // (border_pieces): a track may take one to go on as seen there, so that a
    // particle touching the border keeps its track; a sighting starts no track
    // and has no Track_ID.
    std::vector<long> add_frame(long frame, const std::vector<TrackPoint>& objects,
                                const std::vector<TrackPoint>& sightings = {});
    long track_count() const { return next_id_ - 1; }

private:
    struct Alive {
        long id;
        long last_frame;
        TrackPoint last;
        double height;  // the highest point of the last object linked (not a sighting)
    };
    TrackingSettings settings_;
    std::vector<Alive> alive_;
    long next_id_ = 1;
};

#endif
