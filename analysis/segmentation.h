// Height threshold, connected-component labelling with optional dilation,
// component volumes and the normalised-volume filter.
//
// Label values: 0, 1, 2, ... objects (in x-outer, y-inner scan order of their
// first sample); -1 border region; -2 removed while dilating; -3 background;
// -4 rejected by the volume filter.
#ifndef ORVISK_ANALYSIS_SEGMENTATION_H
#define ORVISK_ANALYSIS_SEGMENTATION_H

#include <string>
#include <vector>

#include "BCGrid.h"
#include "analysis_types.h"

constexpr double kBorderLabel = -1.0;
constexpr double kRemovedLabel = -2.0;
constexpr double kBackgroundLabel = -3.0;
constexpr double kRejectedLabel = -4.0;

// Every step below runs its fast form unless asked for the plain one (see
// StepForm); the steps that keep working buffers between calls take them from
// `scratch`, or use their own for the call when it is null.

// Mask 1.0 where the source height is >= min + (max - min) * height_threshold,
// else 0.0; 0.0 at the samples the grid marks blank.
void calculate_height_threshold(BCGrid* grid, std::string source_name, std::string destination_name,
                                float height_threshold, StepForm form = StepForm::fast);

// Mask 1.0 where the source height is >= `threshold` (a height, as the
// threshold modes give it), else 0.0; the destination is found or created as
// by calculate_height_threshold.
void calculate_height_threshold_at(BCGrid* grid, const std::string& source_name, const std::string& destination_name,
                                   double threshold, StepForm form = StepForm::fast);

// Labels the connected objects of the mask (4-connected unless told
// otherwise) that keep clear of the outermost rows and columns, then grows them for ceil(dilation) iterations (dilation
// also writes grown samples into the mask). The plain form is flood_fill_label
// from every border sample and every unlabelled object sample in scan order,
// then per growth iteration dilate_component for every label.
void calculate_connected_components(BCGrid* grid, std::string mask_name, std::string label_name, float dilation,
                                    StepForm form = StepForm::fast, AnalysisScratch* scratch = nullptr,
                                    Connectivity connectivity = Connectivity::four);

// Sets (x, y) to the label, then spreads it through connected (4-connected
// unless told otherwise) non-zero mask samples whose label differs.
void flood_fill_label(BCPlane* mask, BCPlane* labels, int x, int y, double label,
                      Connectivity connectivity = Connectivity::four);

// One growth layer of the object with the given label, or its removal (and the
// removal of every object it would touch) on contact. `boundary` is the
// snapshot of samples with a differently labelled 4-neighbour.
void dilate_component(BCPlane* mask, BCPlane* labels, const std::vector<pixel_position>& boundary, double label);

// Every sample equal to old_value becomes new_value.
void relabel_plane(BCPlane* plane, double old_value, double new_value);

// One record per object label, in first-met scan order, volume = sum of
// height / (samplesPerUnitX * samplesPerUnitY), summed in x-outer, y-inner
// order. The list is emptied first.
void calculate_component_volumes(BCGrid* grid, std::string height_name, std::string label_name,
                                 std::vector<component_record>& component_list, StepForm form = StepForm::fast,
                                 AnalysisScratch* scratch = nullptr);

// Copies the label plane to the output plane (recreated on every call) with the
// objects outside [vmin + (vmax - vmin) * lower, vmin + (vmax - vmin) * upper]
// set to -4 (in the plain form: an addPlaneCopy relabelled by relabel_plane);
// the others are copied to kept_components.
void calculate_thresholded_components(BCGrid* grid, std::string label_name,
                                      const std::vector<component_record>& component_list, double lower_fraction,
                                      double upper_fraction, std::string output_name,
                                      std::vector<component_record>& kept_components, StepForm form = StepForm::fast);

#endif
