#!/usr/bin/python3
"""Scores orvisk-batch's drift and tracking on a movie of known truth.

    tools/movie-accuracy.py TRUTH.csv OBJECTS.csv TRACK.csv [--pixel NM] [--radius NM]

TRUTH.csv is orvisk-make-sample --movie's movie-truth.csv; OBJECTS.csv the
--objects table of a run with --drift; TRACK.csv its --track table.

Each detected object is matched to the nearest true particle of its frame
within --radius nm (default 6), one to one. Then:
  drift     per frame, the error of the frame-to-frame shift in pixels (the
            larger of x and y): mean, largest, share within 0.1 pixel;
  links     every pair of consecutive frames in which one true particle was
            detected both times: right when the run gave both detections the
            same Track_ID (share of right links);
  broken    true particles whose detections carry more than one Track_ID;
  merged    Track_IDs whose detections belong to more than one true particle;
both as shares of the particles (tracks) with at least two detections.
"""
import argparse
import csv
import math
from collections import defaultdict


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("truth")
    parser.add_argument("objects")
    parser.add_argument("track")
    parser.add_argument("--pixel", type=float, default=2.0)
    parser.add_argument("--radius", type=float, default=6.0)
    args = parser.parse_args()

    truth = defaultdict(list)  # frame -> [(id, x, y)]
    true_drift = {}
    for row in csv.DictReader(open(args.truth)):
        frame = int(row["Frame"])
        truth[frame].append((int(row["Particle_ID"]), float(row["X_nm"]), float(row["Y_nm"])))
        true_drift[frame] = (float(row["Drift_x_nm"]), float(row["Drift_y_nm"]))
    run_drift = {}
    for row in csv.DictReader(open(args.objects)):
        run_drift[int(row["Frame"])] = (float(row["Drift_x_nm"]), float(row["Drift_y_nm"]))
    detections = defaultdict(list)  # frame -> [(track, x, y)]
    for row in csv.DictReader(open(args.track)):
        detections[int(row["Frame"])].append((int(row["Track_ID"]), float(row["X_nm"]), float(row["Y_nm"])))

    errors = []
    frames = sorted(set(run_drift) & set(true_drift))
    for before, after in zip(frames, frames[1:]):
        ex = (run_drift[after][0] - run_drift[before][0]) - (true_drift[after][0] - true_drift[before][0])
        ey = (run_drift[after][1] - run_drift[before][1]) - (true_drift[after][1] - true_drift[before][1])
        errors.append(max(abs(ex), abs(ey)) / args.pixel)
    if errors:
        print("drift: %d frame steps, mean error %.3f px, largest %.3f px, %.1f %% within 0.1 px"
              % (len(errors), sum(errors) / len(errors), max(errors), 100.0 * sum(e <= 0.1 for e in errors) / len(errors)))

    # Detections matched to particles, closest pairs first.
    track_of = {}  # (frame, particle) -> track
    matched = unmatched = 0
    for frame in sorted(detections):
        pairs = []
        for d, (track, x, y) in enumerate(detections[frame]):
            for pid, tx, ty in truth.get(frame, []):
                distance = math.hypot(x - tx, y - ty)
                if distance <= args.radius:
                    pairs.append((distance, d, pid, track))
        used_d, used_p = set(), set()
        for distance, d, pid, track in sorted(pairs):
            if d in used_d or pid in used_p:
                continue
            used_d.add(d)
            used_p.add(pid)
            track_of[(frame, pid)] = track
        matched += len(used_d)
        unmatched += len(detections[frame]) - len(used_d)
    print("detections: %d matched to a particle, %d not" % (matched, unmatched))

    right = total = 0
    frames_of = defaultdict(list)
    for (frame, pid) in track_of:
        frames_of[pid].append(frame)
    for pid, seen in frames_of.items():
        seen.sort()
        for a, b in zip(seen, seen[1:]):
            if b == a + 1:
                total += 1
                right += track_of[(a, pid)] == track_of[(b, pid)]
    tracks_of_particle = {pid: {track_of[(f, pid)] for f in seen} for pid, seen in frames_of.items() if len(seen) > 1}
    particles_of_track = defaultdict(set)
    for (frame, pid), track in track_of.items():
        particles_of_track[track].add(pid)
    long_tracks = [t for t, ps in particles_of_track.items() if sum(1 for (f, p), tt in track_of.items() if tt == t) > 1]
    broken = sum(1 for ts in tracks_of_particle.values() if len(ts) > 1)
    merged = sum(1 for t in long_tracks if len(particles_of_track[t]) > 1)
    if total:
        print("links: %d of %d right (%.2f %%)" % (right, total, 100.0 * right / total))
    if tracks_of_particle:
        print("broken: %d of %d particles (%.2f %%)" % (broken, len(tracks_of_particle), 100.0 * broken / len(tracks_of_particle)))
    if long_tracks:
        print("merged: %d of %d tracks (%.2f %%)" % (merged, len(long_tracks), 100.0 * merged / len(long_tracks)))


if __name__ == "__main__":
    main()
