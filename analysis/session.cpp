#include "session.h"

#include "Topo/TopoFile.h"
#include "loading.h"
#include "pipeline.h"

int analysis_plane_reserve() { return static_cast<int>(kPipelinePlanes.size()) + 2; }

bool AnalysisSession::load_data(const char* path)
{
    LatticeReserve reserve(analysis_plane_reserve());
    TopoFile topo;
    auto loaded = std::make_unique<BCGrid>();
    if (loaded->loadFile(path, topo) == nullptr || loaded->firstPlane() == nullptr) return false;
    take_data(std::move(loaded));
    return true;
}

void AnalysisSession::take_data(std::unique_ptr<BCGrid> loaded)
{
    prepare_data_planes(*loaded);
    grid = std::move(loaded);
}

bool AnalysisSession::load_template(const char* path, const std::string& name, bool rerun_pipeline)
{
    LatticeReserve reserve(1);
    TopoFile topo;
    auto loaded = std::make_unique<BCGrid>();
    if (loaded->loadFile(path, topo) == nullptr || loaded->firstPlane() == nullptr) return false;
    take_template(std::move(loaded), name);
    if (rerun_pipeline) run_pipeline();
    return true;
}

void AnalysisSession::take_template(std::unique_ptr<BCGrid> loaded, const std::string& name)
{
    loaded->firstPlane()->setName(name);
    templates.push_back(loaded.get());
    owned_templates.push_back(std::move(loaded));
}

void AnalysisSession::seed_substrate_points()
{
    state.substrate_points =
        ::seed_substrate_points(static_cast<unsigned>(grid->num_x), static_cast<unsigned>(grid->num_y));
}

void AnalysisSession::run_pipeline() { ::run_pipeline(grid.get(), settings, state); }
