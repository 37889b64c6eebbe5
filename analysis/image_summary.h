// The per-image summary: one row a file, written whether the file gave
// objects, none, or could not be read: its lattice and scale, the settings
// the run used, counts, density and coverage of the kept objects, the mean
// and median of their sizes, how many took each template, and the roughness
// of the levelled image with and without its objects.
#ifndef ORVISK_ANALYSIS_IMAGE_SUMMARY_H
#define ORVISK_ANALYSIS_IMAGE_SUMMARY_H

#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "measurements.h"
#include "roughness.h"

struct ImageSummary {
    std::string file;
    std::string status = "done";  // "done", "no objects" or "failed"
    std::string reason;           // why it failed
    bool analysed = false;        // false: only file, status and reason are known
    int num_x = 0, num_y = 0;
    double pixel_x = 0, pixel_y = 0;  // sample spacing, nm
    double scan_x = 0, scan_y = 0;    // extent of the lattice, nm
    bool calibrated = true;
    std::string channel, level, threshold_mode, height_unit;
    double threshold = std::numeric_limits<double>::quiet_NaN();  // height thresholded at
    std::size_t found = 0, kept = 0;
    double density = 0;   // kept objects per square micrometre
    double coverage = 0;  // fraction of the image's area the kept objects cover
    double mean_area = 0, median_area = 0;
    double mean_height = 0, median_height = 0;  // of the objects' highest samples
    double mean_volume = 0, median_volume = 0;
    std::vector<std::size_t> template_counts;  // kept objects whose Match is each template
    ImageRoughness roughness;
};

// Fills the object statistics of `summary` from the measured kept objects and
// their matches (the Match rule of the object table decides the counts);
// `image_area` is the lattice's area in nm^2.
void summarise_objects(ImageSummary& summary, const std::vector<ObjectMeasurement>& objects,
                       const std::vector<ObjectMatch>& matches, const ObjectTableOptions& table,
                       std::size_t template_count, double image_area);

// The whole summary of an analysed image after its last pipeline run: the
// lattice and scale of `grid`, the settings used, the objects (measured, with
// their matches) and the roughness of its levelled plane "flat".
ImageSummary summarise_image(const std::string& file, BCGrid& grid, const PipelineSettings& settings,
                             const AnalysisState& state, const std::string& channel,
                             const std::vector<ObjectMeasurement>& objects, std::size_t template_count);

// The header: fixed columns, a Count_<template> column for each template name,
// then the roughness columns.
void write_summary_header(FILE* file, const std::vector<std::string>& template_names);

// One row; a file not analysed leaves every number empty.
void write_summary_row(FILE* file, const ImageSummary& summary, std::size_t template_count);

#endif
