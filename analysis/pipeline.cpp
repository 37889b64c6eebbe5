#include "pipeline.h"

std::vector<SubstratePoint> seed_substrate_points(unsigned, unsigned) { return {}; }
void run_pipeline(BCGrid*, const PipelineSettings&, AnalysisState&) {}
