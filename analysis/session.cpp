#include "session.h"

#include "Topo/TopoFile.h"
#include "loading.h"
#include "pipeline.h"
#include "row_threads.h"

int analysis_plane_reserve() { return static_cast<int>(kPipelinePlanes.size()) + 2; }

namespace {

// A fresh grid of the file, its readers' messages sent to `said` (printed
// when null), refused for its size unless `planes` planes of it fit in
// memory; null when the file cannot be read or holds no plane.
std::unique_ptr<BCGrid> read_grid(const char* path, readerkit::Messages* said, int planes)
{
    LatticeReserve reserve(planes);
    TopoFile topo;
    auto loaded = std::make_unique<BCGrid>();
    readerkit::Messages& sink = said != nullptr ? *said : loaded->messages();
    BCGrid::MessagesTo to(*loaded, sink);
    if (loaded->loadFile(path, topo) == nullptr || loaded->firstPlane() == nullptr) return nullptr;
    return loaded;
}

}  // namespace

bool AnalysisSession::load_data(const char* path, readerkit::Messages* said)
{
    std::unique_ptr<BCGrid> loaded = read_grid(path, said, analysis_plane_reserve());
    if (!loaded) return false;
    take_data(std::move(loaded));
    return true;
}

void AnalysisSession::take_data(std::unique_ptr<BCGrid> loaded)
{
    data_channel = loaded->firstPlane()->name();
    // The de-line filter at load runs in the run's form and on its threads.
    const analysis_detail::RowHelperChoice threads(state.options.row_threads);
    prepare_data_planes(*loaded, state.options.form);
    grid = std::move(loaded);
}

bool AnalysisSession::load_template(const char* path, const std::string& name, bool rerun_pipeline,
                                    readerkit::Messages* said)
{
    std::unique_ptr<BCGrid> loaded = read_grid(path, said, 1);
    if (!loaded) return false;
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
