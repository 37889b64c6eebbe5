/*
 * Prepares a loaded grid's two starting planes and cuts template names out of paths.
 */
#include "loading.h"

#include "filters.h"

void prepare_data_planes(BCGrid& grid, StepForm form)
{
    BCPlane* data = grid.firstPlane();
    data->setName("data");
    BCPlane* substrate = grid.addPlaneLike(data);
    substrate->setName("substrate");
    perform_deline_filter(data, substrate, form);
}

std::string template_name_of(const std::string& path)
{
    const std::size_t cut = path.find_last_of("/\\");
    // "a/b.txt" gives "b.txt"; a path ending in a separator gives an empty name.
    return cut == std::string::npos ? path : path.substr(cut + 1);
}
