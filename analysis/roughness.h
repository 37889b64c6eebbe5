// Areal roughness of a levelled image on the ISO 25178 height parameters,
// over the whole image and over its substrate alone (objects masked).
#ifndef ORVISK_ANALYSIS_ROUGHNESS_H
#define ORVISK_ANALYSIS_ROUGHNESS_H

#include <cstddef>

#include "BCPlane.h"
#include "analysis_types.h"

// The height parameters of a set of samples, each from the heights less
// their mean z: Sa = mean |z|, Sq = sqrt(mean z^2), Sp = max z, Sv = -min z,
// Sz = Sp + Sv, Ssk = mean z^3 / Sq^3, Sku = mean z^4 / Sq^4. With no
// samples every value is 0; with Sq = 0, Ssk and Sku are 0.
struct Roughness {
    std::size_t samples = 0;
    double mean = 0;
    double sa = 0, sq = 0, sp = 0, sv = 0, sz = 0, ssk = 0, sku = 0;
};

struct ImageRoughness {
    Roughness whole;      // every sample of the lattice
    Roughness substrate;  // the samples outside every object, kept or not
};

// Roughness of `heights`; the substrate is where `labels` holds the
// background or the dilation's removed label (no label plane: the whole image).
// The fast form and the plain one give the same bits.
ImageRoughness measure_roughness(const BCPlane* heights, const BCPlane* labels, StepForm form = default_step_form());

namespace analysis_detail {

// The row kernels: the fast form takes the widest the processor has. Each
// gives the plain one's bits; tests compare them.
enum class RoughnessKernel { avx512, avx2, plain };

// measure_roughness with the kernel asked for, or the next narrower one the
// processor has.
ImageRoughness measure_roughness_with(const BCPlane* heights, const BCPlane* labels, RoughnessKernel kernel);

}  // namespace analysis_detail

#endif
