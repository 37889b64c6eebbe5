// The yardstick of the whole-process benchmark: the segmentation of
// orvisk-batch written plainly with OpenCV. Reads a "DSBB" grid, levels it
// through the three seeded substrate points (mean height in a disk of radius
// 4), applies a 3 x 3 median, thresholds at 40 % of the height range, labels
// 4-connected objects with their statistics and sums each object's volume.
// Prints the number of objects that do not touch the border.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

double disk_mean(const cv::Mat& z, int cx, int cy, double radius)
{
    double sum = 0.0;
    int count = 0;
    const int r = static_cast<int>(radius);
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx) {
            const int x = cx + dx, y = cy + dy;
            if (dx * dx + dy * dy > radius * radius || x < 0 || y < 0 || x >= z.cols || y >= z.rows) continue;
            sum += z.at<float>(y, x);
            ++count;
        }
    return count != 0 ? sum / count : 0.0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: cv_segment GRID.grd\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (f == nullptr) return perror(argv[1]), 1;
    unsigned char header[56];
    if (fread(header, 1, 56, f) != 56 || std::memcmp(header, "DSBB", 4) != 0) return fprintf(stderr, "bad grid\n"), 1;
    int16_t nx, ny;
    std::memcpy(&nx, header + 4, 2);
    std::memcpy(&ny, header + 6, 2);
    cv::Mat raw(ny, nx, CV_64F);
    if (fread(raw.ptr<double>(), sizeof(double), static_cast<size_t>(nx) * ny, f) != static_cast<size_t>(nx) * ny)
        return fprintf(stderr, "short grid\n"), 1;
    fclose(f);
    cv::Mat z;
    raw.convertTo(z, CV_32F);
    raw.release();

    const int px[3] = {nx >> 3, nx >> 1, (7 * nx) >> 3};
    const int py[3] = {ny >> 3, (7 * ny) >> 3, ny >> 3};
    double pz[3];
    for (int k = 0; k < 3; ++k) pz[k] = disk_mean(z, px[k], py[k], 4.0);
    const double k = double(px[1] - px[0]) / (px[2] - px[0]);
    const double b = ((pz[1] - pz[0]) + (pz[0] - pz[2]) * k) / ((py[1] - py[0]) + (py[0] - py[2]) * k);
    const double a = ((pz[2] - pz[0]) - (py[2] - py[0]) * b) / (px[2] - px[0]);
    cv::Mat flat(ny, nx, CV_32F);
    for (int y = 0; y < ny; ++y) {
        const float* in = z.ptr<float>(y);
        float* out = flat.ptr<float>(y);
        for (int x = 0; x < nx; ++x) out[x] = static_cast<float>(in[x] - (pz[0] + a * (x - px[0]) + b * (y - py[0])));
    }

    cv::Mat median;
    cv::medianBlur(flat, median, 3);
    double low, high;
    cv::minMaxLoc(median, &low, &high);
    cv::Mat mask = median >= low + (high - low) * 0.4;

    cv::Mat labels, stats, centroids;
    const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 4, CV_32S);
    std::vector<double> volume(static_cast<size_t>(n), 0.0);
    for (int y = 0; y < ny; ++y) {
        const int* l = labels.ptr<int>(y);
        const float* h = flat.ptr<float>(y);
        for (int x = 0; x < nx; ++x)
            if (l[x] != 0) volume[static_cast<size_t>(l[x])] += h[x];
    }
    int kept = 0;
    for (int i = 1; i < n; ++i) {
        const int x0 = stats.at<int>(i, cv::CC_STAT_LEFT), y0 = stats.at<int>(i, cv::CC_STAT_TOP);
        const int x1 = x0 + stats.at<int>(i, cv::CC_STAT_WIDTH), y1 = y0 + stats.at<int>(i, cv::CC_STAT_HEIGHT);
        if (x0 > 0 && y0 > 0 && x1 < nx && y1 < ny && volume[static_cast<size_t>(i)] > 0.0) ++kept;
    }
    printf("%d\n", kept);
    return 0;
}
