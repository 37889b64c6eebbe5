// Choice of the fit's error kernel: the AVX2 form (where the processor has
// it) or the plain one. Both give the same errors; the plain one is the only
// one on other processors, so the tests run both.
#ifndef ORVISK_ANALYSIS_FIT_KERNEL_H
#define ORVISK_ANALYSIS_FIT_KERNEL_H

namespace analysis_detail {

void use_vector_fit_kernel(bool enabled);

}  // namespace analysis_detail

#endif
