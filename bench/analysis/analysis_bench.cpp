// Timings of the analysis steps on synthetic height images with about 300
// objects, and of one object x template search with the default steps.
// Run: analysis_bench (all), or --benchmark_filter=<regex>.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "BCGrid.h"
#include "TempDir.h"
#include "filters.h"
#include "flatten.h"
#include "matching.h"
#include "measurements.h"
#include "movie_drift.h"
#include "pipeline.h"
#include "render.h"
#include "roughness.h"
#include "row_threads.h"
#include "segmentation.h"
#include "template_fit.h"

#ifdef ORVISK_BENCH_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

// A loaded data image: tilted substrate, line offsets, noise and ~300
// Gaussian bumps of 4 to 12 pixels radius; "data" and its de-lined
// "substrate", and the pipeline run once so that every plane exists.
struct Image {
    std::unique_ptr<BCGrid> grid;
    AnalysisState state;
    PipelineSettings settings;

    explicit Image(int size, int per_side = 17, double bump_scale = 1.0)
    {
        grid = std::make_unique<BCGrid>(static_cast<int16_t>(size), static_cast<int16_t>(size), 0.0, 2.0 * (size - 1),
                                        0.0, 2.0 * (size - 1), 1);
        BCPlane* data = grid->addNewPlane("data", "nm", 0);
        std::mt19937 rng(2024);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::normal_distribution<double> noise(0.0, 0.05);
        std::vector<double> heights(static_cast<std::size_t>(size) * size);
        for (int y = 0; y < size; ++y) {
            const double line_offset = noise(rng) * 4;
            for (int x = 0; x < size; ++x)
                heights[static_cast<std::size_t>(y) * size + x] = 0.002 * x + 0.001 * y + line_offset + noise(rng);
        }
        // Spread the bumps over a jittered lattice so that few overlap.
        const double cell = static_cast<double>(size) / per_side;
        for (int i = 0; i < per_side; ++i) {
            for (int j = 0; j < per_side; ++j) {
                const double cx = (i + 0.25 + 0.5 * unit(rng)) * cell;
                const double cy = (j + 0.25 + 0.5 * unit(rng)) * cell;
                const double r = (4 + 8 * unit(rng)) * size / 1024.0 * bump_scale;
                const double h = 2.0 + 3.0 * unit(rng);
                const int reach = static_cast<int>(3 * r);
                for (int x = std::max(0, int(cx) - reach); x < std::min(size, int(cx) + reach); ++x)
                    for (int y = std::max(0, int(cy) - reach); y < std::min(size, int(cy) + reach); ++y) {
                        const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                        heights[static_cast<std::size_t>(y) * size + x] += h * std::exp(-d2 / (2 * r * r));
                    }
            }
        }
        for (int x = 0; x < size; ++x)
            for (int y = 0; y < size; ++y)
                data->setValue(x, y, static_cast<float>(heights[static_cast<std::size_t>(y) * size + x]));
        BCPlane* substrate = grid->addPlaneCopy(data);
        substrate->setName("substrate");
        perform_deline_filter(data, substrate);
        state.substrate_points = seed_substrate_points(size, size);
        settings.height_threshold = 0.3f;
        run_pipeline(grid.get(), settings, state);
    }
};

Image& image(int size, int per_side = 17, double bump_scale = 1.0)
{
    static std::map<std::tuple<int, int, double>, std::unique_ptr<Image>> images;
    auto& slot = images[{size, per_side, bump_scale}];
    if (!slot) slot = std::make_unique<Image>(size, per_side, bump_scale);
    return *slot;
}

// The 32 x 32 bumps at 0.4 times their radii: few touch, so about a
// thousand objects are kept.
constexpr double kApart = 0.4;

void set_pixels(benchmark::State& state, int size)
{
    state.counters["pixels/s"] =
        benchmark::Counter(static_cast<double>(size) * size, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StepChain(benchmark::State& state)
{
    Image& im = image(static_cast<int>(state.range(0)));
    for (auto _ : state) run_pipeline(im.grid.get(), im.settings, im.state);
    state.counters["objects"] = static_cast<double>(im.state.kept_components.size());
    set_pixels(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_StepChain)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

// The step chain on an image of about 1,000 objects (32 x 32 bumps), and
// the object table's shape columns and the image roughness on the same: the
// cost of the measurements beside the chain they follow.
void BM_StepChainThousand(benchmark::State& state)
{
    Image& im = image(static_cast<int>(state.range(0)), 32);
    for (auto _ : state) run_pipeline(im.grid.get(), im.settings, im.state);
    state.counters["objects"] = static_cast<double>(im.state.kept_components.size());
}
BENCHMARK(BM_StepChainThousand)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_StepChainThousandApart(benchmark::State& state)
{
    Image& im = image(static_cast<int>(state.range(0)), 32, kApart);
    for (auto _ : state) run_pipeline(im.grid.get(), im.settings, im.state);
    state.counters["objects"] = static_cast<double>(im.state.kept_components.size());
}
BENCHMARK(BM_StepChainThousandApart)->Arg(2048)->Unit(benchmark::kMillisecond);

// The object measurements and the roughness of a 2048² image with about a
// thousand objects; the OneThread forms run the same work on the calling
// thread alone, so that their CPU time is the whole work, also on a loaded
// machine.
template <bool OneThread, bool Apart = false>
void BM_ShapeColumns(benchmark::State& state)
{
    const analysis_detail::RowHelperChoice threads(!OneThread && AnalysisOptions().row_threads);
    Image& im = image(static_cast<int>(state.range(0)), 32, Apart ? kApart : 1.0);
    const BCPlane* flat = im.grid->getPlaneByName("flat");
    const BCPlane* labels = im.grid->getPlaneByName("thresholded_components");
    const std::vector<ObjectMeasurement> measured = measure_objects(flat, labels, im.state.kept_components);
    for (auto _ : state) benchmark::DoNotOptimize(measure_shapes(flat, labels, measured));
    state.counters["objects"] = static_cast<double>(measured.size());
    double samples = 0, boxes = 0, largest = 0;
    for (const ObjectMeasurement& m : measured) {
        const double box = (m.box_max_x - m.box_min_x + 1.0) * (m.box_max_y - m.box_min_y + 1.0);
        samples += static_cast<double>(m.samples);
        boxes += box;
        largest = std::max(largest, box);
    }
    state.counters["samples"] = samples;
    state.counters["box_samples"] = boxes;
    state.counters["largest_box"] = largest;
}
BENCHMARK_TEMPLATE(BM_ShapeColumns, false)->Name("BM_ShapeColumns")->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ShapeColumns, true)->Name("BM_ShapeColumnsOneThread")->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ShapeColumns, false, true)->Name("BM_ShapeColumnsApart")->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ShapeColumns, true, true)
    ->Name("BM_ShapeColumnsApartOneThread")
    ->Arg(2048)
    ->Unit(benchmark::kMillisecond);

template <bool OneThread>
void BM_Roughness(benchmark::State& state)
{
    const analysis_detail::RowHelperChoice threads(!OneThread && AnalysisOptions().row_threads);
    Image& im = image(static_cast<int>(state.range(0)), 32);
    const BCPlane* flat = im.grid->getPlaneByName("flat");
    const BCPlane* labels = im.grid->getPlaneByName("thresholded_components");
    for (auto _ : state) benchmark::DoNotOptimize(measure_roughness(flat, labels));
    set_pixels(state, static_cast<int>(state.range(0)));
}
BENCHMARK_TEMPLATE(BM_Roughness, false)->Name("BM_Roughness")->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Roughness, true)->Name("BM_RoughnessOneThread")->Arg(2048)->Unit(benchmark::kMillisecond);

// The floor under any pass over a plane: reading n² floats (the size of one
// plane) on one thread, summed in 16 independent lanes so that the loads, not
// the additions, set the pace. Two passes (heights and labels) read twice this.
void BM_StreamRead(benchmark::State& state)
{
    const std::size_t samples = static_cast<std::size_t>(state.range(0)) * static_cast<std::size_t>(state.range(0));
    std::vector<float> plane(samples, 1.0f);
    for (auto _ : state) {
        float lanes[16] = {};
        for (std::size_t i = 0; i + 16 <= samples; i += 16)
            for (int k = 0; k < 16; ++k) lanes[k] += plane[i + static_cast<std::size_t>(k)];
        benchmark::DoNotOptimize(lanes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(samples * sizeof(float)));
}
BENCHMARK(BM_StreamRead)->Arg(2048)->Unit(benchmark::kMillisecond);

// The work of one mouse-motion event while a substrate point is dragged: the
// pipeline run, then the data and Flattened windows' pixel buffers refilled.
void BM_DragStep(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    Image& im = image(size);
    image_buffer data_view(size, size), flattened_view(size, size);
    for (auto _ : state) {
        run_pipeline(im.grid.get(), im.settings, im.state);
        fill_plane_grey(im.grid->getPlaneByName(im.state.source_plane_name), data_view);
        fill_flattened_colours(im.grid->getPlaneByName("flat"), im.grid->getPlaneByName("height_threshold"),
                               im.grid->getPlaneByName("thresholded_components"), flattened_view);
    }
    set_pixels(state, size);
}
BENCHMARK(BM_DragStep)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_Flatten(benchmark::State& state)
{
    Image& im = image(static_cast<int>(state.range(0)));
    for (auto _ : state) calculate_flatten(im.grid.get(), "substrate", "flat", im.state.substrate_points);
    set_pixels(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Flatten)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

// The de-line filter as a file load runs it, from "data" into "substrate":
// F 0 the fast form, 1 the plain one.
void BM_DelineFilter(benchmark::State& state)
{
    Image& im = image(static_cast<int>(state.range(0)));
    const StepForm form = state.range(1) == 0 ? StepForm::fast : StepForm::plain;
    BCPlane* data = im.grid->getPlaneByName("data");
    BCPlane* substrate = im.grid->getPlaneByName("substrate");
    for (auto _ : state) perform_deline_filter(data, substrate, form);
    set_pixels(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_DelineFilter)->ArgsProduct({{1024, 2048}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MedianFilter(benchmark::State& state)
{
    Image& im = image(static_cast<int>(state.range(0)));
    for (auto _ : state) calculate_median_filter(im.grid.get(), "flat", "median_filter");
    set_pixels(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_MedianFilter)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_HeightThreshold(benchmark::State& state)
{
    Image& im = image(static_cast<int>(state.range(0)));
    BCPlane* source = im.grid->getPlaneByName("median_filter");
    for (auto _ : state) {
        source->minmax_stale = 1;  // as after the median filter of every run
        calculate_height_threshold(im.grid.get(), "median_filter", "height_threshold", im.settings.height_threshold);
    }
    set_pixels(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_HeightThreshold)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_ConnectedComponents(benchmark::State& state)
{
    Image& im = image(static_cast<int>(state.range(0)));
    for (auto _ : state)
        calculate_connected_components(im.grid.get(), "height_threshold", "connected_components", 0.0f);
    set_pixels(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ConnectedComponents)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_ComponentVolumes(benchmark::State& state)
{
    Image& im = image(static_cast<int>(state.range(0)));
    for (auto _ : state)
        calculate_component_volumes(im.grid.get(), "flat", "connected_components", im.state.component_list);
    set_pixels(state, static_cast<int>(state.range(0)));
    double object_samples = 0;
    const BCPlane* labels = im.grid->getPlaneByName("connected_components");
    for (int x = 0; x < labels->num_x; ++x)
        for (int y = 0; y < labels->num_y; ++y) object_samples += labels->value(x, y) >= 0;
    state.counters["object_share"] = object_samples / (double(labels->num_x) * labels->num_y);
}
BENCHMARK(BM_ComponentVolumes)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_VolumeFilter(benchmark::State& state)
{
    Image& im = image(static_cast<int>(state.range(0)));
    for (auto _ : state)
        calculate_thresholded_components(im.grid.get(), "connected_components", im.state.component_list, 0.2, 0.8,
                                         "thresholded_components", im.state.kept_components);
    set_pixels(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_VolumeFilter)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_Dilation(benchmark::State& state)
{
    Image& im = image(1024);
    for (auto _ : state) {
        state.PauseTiming();
        calculate_height_threshold(im.grid.get(), "median_filter", "height_threshold", im.settings.height_threshold);
        state.ResumeTiming();
        calculate_connected_components(im.grid.get(), "height_threshold", "connected_components",
                                       static_cast<float>(state.range(0)));
    }
}
BENCHMARK(BM_Dilation)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// A movie frame's drift on one thread: the frame prepared (levelled, objects
// filled in, windowed, transformed) and its shift against the frame before
// (estimated, then again with both frames' objects filled in both), as a
// worker does once a frame. 256 x 256 samples of textured stage with 20
// particles, moved by a fraction of a sample.
void BM_FrameDrift(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::mt19937 engine(3);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::vector<std::pair<double, double>> particles;
    for (int i = 0; i < 20; ++i) particles.push_back({uniform(engine) * n, uniform(engine) * n});
    auto render = [&](double dx, double dy) {
        std::vector<float> frame(static_cast<std::size_t>(n) * n);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                double h = 0.3 * std::sin((x - dx) * 0.11) * std::cos((y - dy) * 0.07) + 0.05 * uniform(engine);
                for (const auto& p : particles) {
                    const double r2 = (x - p.first - dx) * (x - p.first - dx) + (y - p.second - dy) * (y - p.second - dy);
                    if (r2 < 100) h += 5 * std::exp(-r2 / 18);
                }
                frame[static_cast<std::size_t>(y) * n + x] = static_cast<float>(h);
            }
        return frame;
    };
    const std::vector<float> first = render(0, 0), second = render(0.3, -0.2);
    PreparedFrame earlier = prepare_frame(first, n, n), later;
    for (auto _ : state) {
        prepare_frame(second, n, n, later);
        benchmark::DoNotOptimize(estimate_frame_shift_jointly(earlier, later));
    }
}
BENCHMARK(BM_FrameDrift)->Arg(256)->Unit(benchmark::kMillisecond);

// One object and a 40 x 40 template (a bump cut from the same kind of data)
// with the default steps: 36 angles x 65 positions x 1600 samples.
struct FitCase {
    std::unique_ptr<BCGrid> data;
    std::unique_ptr<BCGrid> templ;
    double x = 0, y = 0;

    // `object_size`: the object's size over the template's.
    explicit FitCase(double object_size = 1.0)
    {
        const int size = 256;
        data = std::make_unique<BCGrid>(size, size, 0.0, size - 1.0, 0.0, size - 1.0, 1);
        BCPlane* subset = data->addNewPlane("subset", "nm", 0);
        templ = std::make_unique<BCGrid>(40, 40, 0.0, 39.0, 0.0, 39.0, 1);
        BCPlane* t = templ->addNewPlane("t", "nm", 0);
        auto bump = [](double dx, double dy) { return 3.0 * std::exp(-(dx * dx / 60 + dy * dy / 25)); };
        for (int i = 0; i < 40; ++i)
            for (int j = 0; j < 40; ++j) t->setValue(i, j, static_cast<float>(bump(i - 19.5, j - 19.5)));
        for (int xx = 100; xx < 156; ++xx)
            for (int yy = 100; yy < 156; ++yy)
                subset->setValue(xx, yy,
                                 static_cast<float>(
                                     bump((0.8 * (xx - 128) + 0.6 * (yy - 128)) / object_size,
                                          (-0.6 * (xx - 128) + 0.8 * (yy - 128)) / object_size)));
        height_weighted_centroid(x, y, subset);
    }
};

FitCase& fit_case()
{
    static FitCase c;
    return c;
}

void BM_SearchBestFit(benchmark::State& state)
{
    FitCase& c = fit_case();
    double ox, oy, oa;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            search_best_fit(c.data->firstPlane(), c.x, c.y, c.templ->firstPlane(), 5.0, 10.0, ox, oy, oa));
    }
    // (1 + 4 * 4 * 4) positions per angle, 36 angles, 1600 samples each.
    state.counters["samples/s"] = benchmark::Counter(36.0 * 65 * 1600, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SearchBestFit)->Unit(benchmark::kMillisecond);

// The same search through search_scaled_fit: Arg 0 the summed error, 1 the
// normalised score; Arg 1 sizes (one size 1) or 7 (0.85 .. 1.15 in 0.05);
// Arg 2 the object's size in percent of the template's (115: another size
// than the middle one wins, so two sizes get the full search).
// The budgets: normalised at most 1.2 x sum, 7 sizes at most 3 x one.
void BM_ScoredFit(benchmark::State& state)
{
    static FitCase larger(1.15);
    FitCase& c = state.range(2) == 115 ? larger : fit_case();
    const FitScore score = state.range(0) == 1 ? FitScore::normalised : FitScore::sum;
    const FitScoring scoring{score, plane_energy(c.data->firstPlane())};
    const ScaleRange sizes = state.range(1) == 7 ? ScaleRange{0.85, 1.15, 0.05} : ScaleRange{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            search_scaled_fit(c.data->firstPlane(), c.x, c.y, c.templ->firstPlane(), 5.0, 10.0, scoring, sizes));
    }
}
BENCHMARK(BM_ScoredFit)
    ->Args({0, 1, 100})
    ->Args({1, 1, 100})
    ->Args({1, 7, 100})
    ->Args({1, 1, 115})
    ->Args({1, 7, 115})
    ->Unit(benchmark::kMillisecond);

// A host that only lets the run go on, with a chosen number of threads.
class QuietHost : public MatchingHost {
public:
    explicit QuietHost(unsigned threads) : threads_(threads) {}
    void set_component_progress(int, int) override {}
    void set_template_progress(int, int) override {}
    void publish_progress() override {}
    void process_pending_events() override {}
    bool cancel_requested() override { return false; }
    double pixel_step() override { return 5.0; }
    double angle_step() override { return 10.0; }
    bool refine() override { return false; }
    bool track_progress() override { return true; }
    bool done_tracking_progress() override { return true; }
    void reset_save() override {}
    void rerun_pipeline() override {}
    void fatal_exit() override {}
    bool verbose() const override { return false; }
    unsigned matching_threads() const override { return threads_; }

private:
    unsigned threads_;
};

// The matching run over every kept object of a 512 x 512 image against the
// 40 x 40 template at the default steps, on 1 and on 2 threads.
void BM_Matching(benchmark::State& state)
{
    Image& im = image(512);
    BCGrid& templ = *fit_case().templ;
    templ.min_x = templ.min_y = 0.0;
    templ.max_x = templ.max_y = 78.0;  // the image's 2 nm per pixel
    const std::vector<BCGrid*> templates{&templ};
    QuietHost host(static_cast<unsigned>(state.range(0)));
    // A regular file: the report refuses to replace a device such as /dev/null.
    const TempDir dir;
    const std::string report = dir.file("report.csv");
    for (auto _ : state) write_matching_report(report.c_str(), im.grid.get(), im.state, templates, host);
    state.counters["objects"] = static_cast<double>(im.state.kept_components.size());
}
BENCHMARK(BM_Matching)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef ORVISK_BENCH_OPENCV

cv::Mat as_mat(const BCPlane* plane)
{
    cv::Mat m(plane->num_y, plane->num_x, CV_32F);
    for (int y = 0; y < plane->num_y; ++y)
        for (int x = 0; x < plane->num_x; ++x) m.at<float>(y, x) = plane->value(x, y);
    return m;
}

void BM_OpenCV_MedianBlur3(benchmark::State& state)
{
    Image& im = image(static_cast<int>(state.range(0)));
    const cv::Mat src = as_mat(im.grid->getPlaneByName("flat"));
    cv::Mat dst;
    for (auto _ : state) cv::medianBlur(src, dst, 3);
    set_pixels(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_OpenCV_MedianBlur3)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

void BM_OpenCV_ConnectedComponents4(benchmark::State& state)
{
    Image& im = image(static_cast<int>(state.range(0)));
    cv::Mat mask;
    as_mat(im.grid->getPlaneByName("height_threshold")).convertTo(mask, CV_8U);
    cv::Mat labels;
    for (auto _ : state) benchmark::DoNotOptimize(cv::connectedComponents(mask, labels, 4, CV_32S));
    set_pixels(state, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_OpenCV_ConnectedComponents4)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

// The same search with OpenCV: per angle, rotate the template about its
// centroid and slide it over the object's neighbourhood (TM_SQDIFF at every
// offset within the template's half extents).
void BM_OpenCV_RotatedMatch(benchmark::State& state)
{
    FitCase& c = fit_case();
    const cv::Mat data = as_mat(c.data->firstPlane());
    const cv::Mat templ = as_mat(c.templ->firstPlane());
    const cv::Rect roi(static_cast<int>(c.x) - 40, static_cast<int>(c.y) - 40, 80, 80);
    const cv::Mat region = data(roi);
    cv::Mat rotated, result;
    for (auto _ : state) {
        double best = 1e300;
        for (int k = 0; k < 36; ++k) {
            const cv::Mat m = cv::getRotationMatrix2D(cv::Point2f(19.5f, 19.5f), k * 10.0, 1.0);
            cv::warpAffine(templ, rotated, m, templ.size(), cv::INTER_NEAREST);
            cv::matchTemplate(region, rotated, result, cv::TM_SQDIFF);
            double lo;
            cv::minMaxLoc(result, &lo);
            best = std::min(best, lo);
        }
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_OpenCV_RotatedMatch)->Unit(benchmark::kMillisecond);

#endif

// Prints, after the usual table, our time over OpenCV's for each pair that ran.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // A single run, or the median of repetitions.
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            else if (run.aggregate_name == "median")
                times_[run.run_name.str()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const std::pair<const char*, const char*> pairs[] = {
            {"BM_MedianFilter/1024", "BM_OpenCV_MedianBlur3/1024"},
            {"BM_MedianFilter/2048", "BM_OpenCV_MedianBlur3/2048"},
            {"BM_ConnectedComponents/1024", "BM_OpenCV_ConnectedComponents4/1024"},
            {"BM_ConnectedComponents/2048", "BM_OpenCV_ConnectedComponents4/2048"},
            {"BM_SearchBestFit", "BM_OpenCV_RotatedMatch"},
        };
        for (const auto& p : pairs) {
            auto ours = times_.find(p.first), theirs = times_.find(p.second);
            if (ours == times_.end() || theirs == times_.end()) continue;
            printf("%-30s / %-38s = %6.2f\n", p.first, p.second, ours->second / theirs->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
