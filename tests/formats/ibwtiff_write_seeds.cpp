// Writes small files of each family as the fuzzers' seed corpora:
// formats_ibwtiff_seeds <seeds folder> creates <folder>/{igor,jpk,park}/<name>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ibwtiff_fixtures.h"

// Builds small Igor, JPK and Park files in memory, once per byte order, and writes them below the
// folder given as the single argument. Names and bytes are first gathered in one list, and the
// last loop does all the disk work. A wrong argument count prints the usage and returns 1 before
// anything is built.
int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: %s seeds-folder\n", argv[0]);
        return 1;
    }
    namespace fs = std::filesystem;
    std::vector<std::pair<std::string, std::string>> files;  // target/name, bytes
    for (bool big : {false, true}) {
        // The suffix keeps the two byte orders from overwriting each other's files.
        const std::string order = big ? "-big" : "-little";
        ibwfix::Wave wave;
        wave.big = big;
        wave.dims[2] = 2;
        wave.samples = {1e-9, 2e-9, 3e-9, 4e-9, 5e-9, 6e-9, 10, 20, 30, 40, 50, 60};
        wave.labels = {"HeightTrace", "PhaseTrace"};
        wave.note = "FastScanSize: 3e-07\rSlowScanSize: 2e-07\rUserIn0Unit: V\r";
        files.push_back({"igor/layers" + order + ".ibw", ibwfix::igorWave5(wave)});
        // The wave is reused, so this file keeps the dims, samples, labels and note set above.
        wave.type = 0x10;
        wave.extended_units = "nm";
        files.push_back({"igor/int16" + order + ".ibw", ibwfix::igorWave5(wave)});
        files.push_back({"igor/version2" + order + ".ibw", ibwfix::igorWave2(big, {5, 4, 3, 2, 1})});

        ibwfix::JpkScan jpk;
        jpk.big = big;
        ibwfix::JpkChannel channel;
        channel.id = "height";
        channel.title = "Height";
        channel.raw = {1, 2, 3, -4, -5, -6};
        ibwfix::JpkChannel amplitude = channel;
        amplitude.bits = 16;
        amplitude.retrace = 1;
        jpk.channels = {channel, amplitude};
        files.push_back({"jpk/two-channels" + order + ".jpk", ibwfix::jpkFile(jpk)});

        ibwfix::ParkScan park;
        park.big_tiff_order = big;
        park.raw = {1, 2, 3, 4, 5, 6};
        files.push_back({"park/float" + order + ".tiff", ibwfix::parkFile(park)});
        park.version = 1;
        files.push_back({"park/version1" + order + ".tiff", ibwfix::parkFile(park)});
    }
    for (const auto& [name, bytes] : files) {
        const fs::path path = fs::path(argv[1]) / name;
        // The name carries the family folder, so this creates igor, jpk or park on first use and
        // does nothing when it is already there.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    return 0;
}
