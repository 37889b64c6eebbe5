// Writes the sample files of the reader tests as the fuzzers' seed corpora:
// formats_seeds <seeds folder> creates <folder>/{native,topo,nanoscope,hamburg,gwyddion,nanonis,asd,nid,mdt}/<name>.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "Usage: %s seeds-folder\n", argv[0]);
        return 1;
    }
    namespace fs = std::filesystem;
    // A force curve never loads, so it is a seed but not a sample file.
    auto samples = fixtures::sampleFiles();
    samples.push_back({"curve.001", fixtures::nanoscopeForceCurve()});
    for (const auto& sample : samples) {
        const char first = sample.bytes[0];
        const std::string magic = sample.bytes.substr(0, 4);
        const bool native = magic == "DSAA" || magic == "DSBB" || magic == "KVLA" || magic == "KVLB";
        const auto ends = [&](const char* tail) {
            const std::string t(tail);
            return sample.name.size() > t.size() && sample.name.compare(sample.name.size() - t.size(), t.size(), t) == 0;
        };
        const char* target = ends(".asd")                          ? "asd"
                             : ends(".nid")                        ? "nid"
                             : ends(".mdt")                        ? "mdt"
                             : magic == "GWYP"                      ? "gwyddion"
                             : magic == ":NAN"                    ? "nanonis"
                             : first == '#'                       ? "topo"
                             : native                             ? "native"
                             : sample.name.rfind("image", 0) == 0 ? "hamburg"
                                                                  : "nanoscope";
        const fs::path folder = fs::path(argv[1]) / target;
        fs::create_directories(folder);
        std::ofstream(folder / sample.name, std::ios::binary) << sample.bytes;
        // readFile offers every "\*Fi" file to the Hamburg reader first.
        if (first == '\\' && std::string(target) == "nanoscope") {
            fs::create_directories(fs::path(argv[1]) / "hamburg");
            std::ofstream(fs::path(argv[1]) / "hamburg" / sample.name, std::ios::binary) << sample.bytes;
        }
    }
    return 0;
}
