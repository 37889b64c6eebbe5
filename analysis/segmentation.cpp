#include "segmentation.h"

void calculate_height_threshold(BCGrid*, std::string, std::string, float) {}
void calculate_connected_components(BCGrid*, std::string, std::string, float) {}
void flood_fill_label(BCPlane*, BCPlane*, int, int, double) {}
void dilate_component(BCPlane*, BCPlane*, const std::vector<pixel_position>&, double) {}
void relabel_plane(BCPlane*, double, double) {}
void calculate_component_volumes(BCGrid*, std::string, std::string, std::vector<component_record>& l) { l.clear(); }
void calculate_thresholded_components(BCGrid*, std::string, const std::vector<component_record>&, double,
                                      double, std::string, std::vector<component_record>& k) { k.clear(); }
