// The yardstick of the whole-process benchmark: the segmentation of
// orvisk-batch written tightly with OpenCV, the same work: reads a "DSBB"
// grid of doubles into floats, aligns the rows (each line shifted so that the
// median step between successive smoothed lines is zero, as orvisk-batch does
// at load), levels through the three seeded substrate points (mean height in
// a disk of radius 4), applies a 3 x 3 median, thresholds at 40 % of the
// height range, labels 4-connected objects and sums each object's volume.
// Prints the number of objects that do not touch the border. Rows go through
// raw pointers; the line alignment runs on every core (cv::parallel_for_).
//
// With "--match T" it then does the work of orvisk-batch's matching with T
// templates of 40 x 40 samples at the default steps, on every core: for each
// kept object (its heights, zero elsewhere, around its height-weighted
// centroid) and each template, the template rotated by warpAffine to the 36
// angles 0, 10, ... 350, and at each angle the sum of squared differences at
// the 65 offsets of the 5-sample step (the centre and +-5 .. +-20 in x and y).
// The templates are Gaussian bumps (the work does not depend on their shape).
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The first-order low-pass run forward and backward five times, half power
// at one cycle per ten samples: orvisk's line smoothing.
struct Smoother {
    double c, gain_a, gain_b;
    Smoother()
    {
        const int sections = 10;
        const double tau = 10.0 * std::sqrt(std::pow(2.0, 1.0 / sections) - 1.0) / (2.0 * 3.1415926535898);
        c = std::exp(-1.0 / tau);
        const double q = tau * (1.0 - c);
        gain_a = 1.0 - q;
        gain_b = q - c;
    }
    void run(double* v, int n) const
    {
        for (int pass = 0; pass < 5; ++pass) {
            double prev = v[0], out = (v[0] + v[1]) / 2;
            v[0] = out;
            for (int k = 1; k < n; ++k) {
                const double in = v[k];
                out = gain_a * in + c * out + gain_b * prev;
                prev = in;
                v[k] = out;
            }
            prev = v[n - 1];
            out = (v[n - 1] + v[n - 2]) / 2;
            v[n - 1] = out;
            for (int k = n - 2; k >= 0; --k) {
                const double in = v[k];
                out = gain_a * in + c * out + gain_b * prev;
                prev = in;
                v[k] = out;
            }
        }
    }
};

// Median step between each line and the one before (steps[0] = 0), rows split
// over the threads; each stripe smooths the line before its first.
std::vector<double> line_steps(const cv::Mat& z)
{
    const int w = z.cols, h = z.rows;
    std::vector<double> steps(static_cast<size_t>(h), 0.0);
    const Smoother s;
    cv::parallel_for_(cv::Range(1, h), [&](const cv::Range& r) {
        std::vector<double> previous(w), current(w), diff(w);
        const float* in = z.ptr<float>(r.start - 1);
        for (int x = 0; x < w; ++x) previous[x] = in[x];
        s.run(previous.data(), w);
        for (int y = r.start; y < r.end; ++y) {
            in = z.ptr<float>(y);
            for (int x = 0; x < w; ++x) current[x] = in[x];
            s.run(current.data(), w);
            for (int x = 0; x < w; ++x) diff[x] = current[x] - previous[x];
            std::nth_element(diff.begin(), diff.begin() + w / 2, diff.end());
            steps[y] = diff[w / 2];
            previous.swap(current);
        }
    });
    return steps;
}

double disk_mean(const cv::Mat& z, int cx, int cy, double radius)
{
    double sum = 0.0;
    int count = 0;
    const int r = static_cast<int>(radius);
    for (int dy = -r; dy <= r; ++dy) {
        const int y = cy + dy;
        if (y < 0 || y >= z.rows) continue;
        const float* row = z.ptr<float>(y);
        for (int dx = -r; dx <= r; ++dx) {
            const int x = cx + dx;
            if (dx * dx + dy * dy > radius * radius || x < 0 || x >= z.cols) continue;
            sum += row[x];
            ++count;
        }
    }
    return count != 0 ? sum / count : 0.0;
}

// Best (smallest) summed squared difference of each template over the kept
// objects; returns their sum so that nothing is optimised away.
double match_objects(const cv::Mat& flat, const cv::Mat& labels, const std::vector<int>& kept, int templates)
{
    constexpr int kSide = 40, kHalf = kSide / 2, kStep = 5;
    std::vector<cv::Mat> rotated;  // template t at angle a: rotated[t * 36 + a]
    for (int t = 0; t < templates; ++t) {
        cv::Mat templ(kSide, kSide, CV_32F);
        const double r = 6.0 + t;
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                const double dx = x - kHalf + 0.5, dy = y - kHalf + 0.5;
                templ.at<float>(y, x) = static_cast<float>(4.0 * std::exp(-(dx * dx + dy * dy * (1.0 + 0.3 * t)) / (2 * r * r)));
            }
        for (int a = 0; a < 36; ++a) {
            const cv::Mat turn = cv::getRotationMatrix2D(cv::Point2f(kHalf, kHalf), 10.0 * a, 1.0);
            cv::Mat out;
            cv::warpAffine(templ, out, turn, templ.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
            rotated.push_back(out);
        }
    }
    // The object's heights in a frame that every offset stays inside.
    const int pad = kHalf + 4 * kStep;
    cv::Mat padded;
    cv::copyMakeBorder(flat, padded, pad, pad, pad, pad, cv::BORDER_CONSTANT, 0);
    cv::Mat padded_labels;
    cv::copyMakeBorder(labels, padded_labels, pad, pad, pad, pad, cv::BORDER_CONSTANT, 0);
    std::vector<double> best(kept.size(), 0.0);
    cv::parallel_for_(cv::Range(0, static_cast<int>(kept.size())), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            const int label = kept[static_cast<size_t>(i)];
            // Height-weighted centroid and the object's box.
            double sx = 0.0, sy = 0.0, sum = 0.0;
            int x0 = padded.cols, x1 = -1, y0 = padded.rows, y1 = -1;
            for (int y = 0; y < padded.rows; ++y) {
                const int* l = padded_labels.ptr<int>(y);
                const float* h = padded.ptr<float>(y);
                for (int x = 0; x < padded.cols; ++x)
                    if (l[x] == label) {
                        sx += x * double(h[x]);
                        sy += y * double(h[x]);
                        sum += h[x];
                        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = y;
                    }
            }
            if (sum == 0.0) continue;
            const int cx = static_cast<int>(sx / sum), cy = static_cast<int>(sy / sum);
            // The object alone, around its centroid.
            const int span = kHalf + 4 * kStep;
            cv::Mat object = cv::Mat::zeros(2 * span, 2 * span, CV_32F);
            for (int y = std::max(y0, cy - span); y <= std::min(y1, cy + span - 1); ++y) {
                const int* l = padded_labels.ptr<int>(y);
                const float* h = padded.ptr<float>(y);
                float* out = object.ptr<float>(y - (cy - span));
                for (int x = std::max(x0, cx - span); x <= std::min(x1, cx + span - 1); ++x)
                    if (l[x] == label) out[x - (cx - span)] = h[x];
            }
            double total = 0.0;
            for (int t = 0; t < templates; ++t) {
                double fit = 1e300;
                for (int a = 0; a < 36; ++a) {
                    const cv::Mat& r = rotated[static_cast<size_t>(t * 36 + a)];
                    for (int u = -4; u <= 4; ++u)
                        for (int v = -4; v <= 4; ++v) {
                            if ((u == 0) != (v == 0)) continue;  // the centre and the +-u, +-v corners
                            const cv::Rect at(span - kHalf + u * kStep, span - kHalf + v * kStep, kSide, kSide);
                            fit = std::min(fit, cv::norm(object(at), r, cv::NORM_L2SQR));
                        }
                }
                total += fit;
            }
            best[static_cast<size_t>(i)] = total;
        }
    });
    double all = 0.0;
    for (double b : best) all += b;
    return all;
}

}  // namespace

int main(int argc, char** argv)
{
    int templates = 0;
    if (argc == 4 && std::strcmp(argv[1], "--match") == 0) {
        templates = std::atoi(argv[2]);
        argv += 2;
        argc -= 2;
    }
    if (argc != 2 || templates < 0) {
        fprintf(stderr, "usage: cv_segment [--match T] GRID.grd\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (f == nullptr) return perror(argv[1]), 1;
    unsigned char header[56];
    if (fread(header, 1, 56, f) != 56 || std::memcmp(header, "DSBB", 4) != 0) return fprintf(stderr, "bad grid\n"), 1;
    int16_t nx, ny;
    std::memcpy(&nx, header + 4, 2);
    std::memcpy(&ny, header + 6, 2);
    if (nx < 2 || ny < 2) return fprintf(stderr, "bad grid\n"), 1;
    // The doubles are read a block of rows at a time straight into floats.
    cv::Mat z(ny, nx, CV_32F);
    {
        const int block = std::max(1, (1 << 17) / nx);
        std::vector<double> buffer(static_cast<size_t>(block) * nx);
        for (int y0 = 0; y0 < ny; y0 += block) {
            const int rows = std::min(block, ny - y0);
            const size_t count = static_cast<size_t>(rows) * nx;
            if (fread(buffer.data(), sizeof(double), count, f) != count) return fprintf(stderr, "short grid\n"), 1;
            for (int j = 0; j < rows; ++j) {
                float* out = z.ptr<float>(y0 + j);
                const double* in = buffer.data() + static_cast<size_t>(j) * nx;
                for (int x = 0; x < nx; ++x) out[x] = static_cast<float>(in[x]);
            }
        }
    }
    fclose(f);

    // Row alignment, then the levelling through the three points, in place.
    std::vector<double> offsets = line_steps(z);
    for (int y = 1; y < ny; ++y) offsets[y] += offsets[y - 1];
    cv::parallel_for_(cv::Range(0, ny), [&](const cv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
            float* row = z.ptr<float>(y);
            const double offset = offsets[y];
            for (int x = 0; x < nx; ++x) row[x] = static_cast<float>(row[x] - offset);
        }
    });
    const int px[3] = {nx >> 3, nx >> 1, (7 * nx) >> 3};
    const int py[3] = {ny >> 3, (7 * ny) >> 3, ny >> 3};
    double pz[3];
    for (int k = 0; k < 3; ++k) pz[k] = disk_mean(z, px[k], py[k], 4.0);
    const double k = double(px[1] - px[0]) / (px[2] - px[0]);
    const double b = ((pz[1] - pz[0]) + (pz[0] - pz[2]) * k) / ((py[1] - py[0]) + (py[0] - py[2]) * k);
    const double a = ((pz[2] - pz[0]) - (py[2] - py[0]) * b) / (px[2] - px[0]);
    cv::parallel_for_(cv::Range(0, ny), [&](const cv::Range& r) {
        for (int y = r.start; y < r.end; ++y) {
            float* row = z.ptr<float>(y);
            const double base = pz[0] - a * px[0] + b * (y - py[0]);
            for (int x = 0; x < nx; ++x) row[x] = static_cast<float>(row[x] - (base + a * x));
        }
    });
    const cv::Mat& flat = z;

    cv::Mat median;
    cv::medianBlur(flat, median, 3);
    double low, high;
    cv::minMaxLoc(median, &low, &high);
    cv::Mat mask;
    cv::compare(median, low + (high - low) * 0.4, mask, cv::CMP_GE);
    median.release();

    cv::Mat labels;
    const int n = cv::connectedComponents(mask, labels, 4, CV_32S);
    mask.release();
    // Volumes and border contact in one pass over the labels.
    std::vector<double> volume(static_cast<size_t>(n), 0.0);
    std::vector<char> border(static_cast<size_t>(n), 0);
    for (int y = 0; y < ny; ++y) {
        const int* l = labels.ptr<int>(y);
        const float* h = flat.ptr<float>(y);
        for (int x = 0; x < nx; ++x)
            if (l[x] != 0) volume[static_cast<size_t>(l[x])] += h[x];
        if (y == 0 || y == ny - 1)
            for (int x = 0; x < nx; ++x) border[static_cast<size_t>(l[x])] = 1;
        border[static_cast<size_t>(l[0])] = border[static_cast<size_t>(l[nx - 1])] = 1;
    }
    std::vector<int> kept;
    for (int i = 1; i < n; ++i)
        if (!border[static_cast<size_t>(i)] && volume[static_cast<size_t>(i)] > 0.0) kept.push_back(i);
    if (templates > 0) fprintf(stderr, "%g\n", match_objects(flat, labels, kept, templates));
    printf("%zu\n", kept.size());
    return 0;
}
