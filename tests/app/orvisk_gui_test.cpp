// The whole interactive program under an X server: each test runs the built
// orvisk in a temporary directory beside a copy of the widget script and a
// control script that sources the real orvisk.tcl, replaces its file dialogs
// and drives the program through its Tcl variables. Mouse input comes from
// xdotool, pictures from xwd. Every test has its own Xvfb, so that windows of
// tests running side by side never cover each other.
//
// Protocol with the control script: the test creates a file "go-<step>" when
// the script may run step <step>; the script answers by writing files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <magick/MagickCore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Asd.h"
#include "TempDir.h"

namespace {

using namespace std::chrono_literals;

// ---- Synthetic data -------------------------------------------------------

// 80 x 60 samples on a tilted substrate: three Gaussian objects of different
// volumes inside, one touching the left border. With the start-up triangle
// (10, 7), (40, 52), (70, 7) every substrate disk lies on bare substrate.
constexpr int kWidth = 80;
constexpr int kHeight = 60;
struct Bump {
    double x, y, sigma, height;
};
// All heights are 10, so the volume 2 pi sigma^2 height follows sigma alone: about 304 for A, 565
// for B and 425 for C. The order matters: tests take entries 0 to 2 as the inner objects, and the
// movie draws the first 4, 2 or 1 entries.
const Bump kBumps[] = {
    {22, 24, 2.2, 10},  // A, smallest
    {56, 22, 3.0, 10},  // B, largest
    {40, 38, 2.6, 10},  // C
    {0, 30, 2.5, 10},   // on the border
};

double substrate(int x, int y) { return 0.05 * x + 0.03 * y; }

// `copies` scenes side by side along x.
std::string data_file_text(int copies = 1)
{
    const int width = kWidth * copies;
    std::ostringstream out;
    // Five header lines: the tag, the sample counts, then the x, y and z ranges. The x range ends
    // at width - 1, which puts samples 1 nm apart, so positions in nm and in samples agree. The
    // cursor test relies on the five lines to find a row again in this text.
    out << "DSAA\n" << width << " " << kHeight << "\n0 " << width - 1 << "\n0 " << kHeight - 1 << "\n0 15\n";
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < width; ++x) {
            double h = substrate(x, y);
            for (const Bump& b : kBumps) {
                // The objects repeat with each copy while the substrate keeps rising over the full
                // width. In a second copy the border object is centred on x = 80, so it begins
                // there and lies inside the image.
                const double dx = x % kWidth - b.x;
                const double r2 = dx * dx + (y - b.y) * (y - b.y);
                h += b.height * std::exp(-r2 / (2 * b.sigma * b.sigma));
            }
            out << h << (x + 1 < width ? " " : "\n");
        }
    }
    return out.str();
}

// A movie of three frames of the scene: all four objects, then A and B, then A alone.
std::string movie_file_bytes()
{
    AsdWriteSpec spec;
    spec.nx = kWidth;
    spec.ny = kHeight;
    spec.range_x_nm = kWidth;
    spec.range_y_nm = kHeight;
    spec.frames = 3;
    spec.frame_time_ms = 100.0f;
    std::string bytes = asdVersion1Header(spec);
    for (int number = 1; number <= 3; ++number) {
        const int bumps = number == 1 ? 4 : 3 - number + 1;  // 4, 2, 1
        std::vector<float> heights;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                double h = substrate(x, y);
                // Taking a prefix of kBumps makes frame 2 hold A and B and frame 3 hold A alone,
                // with no border object after frame 1.
                for (int b = 0; b < bumps; ++b) {
                    const Bump& bump = kBumps[b];
                    const double r2 = (x - bump.x) * (x - bump.x) + (y - bump.y) * (y - bump.y);
                    h += bump.height * std::exp(-r2 / (2 * bump.sigma * bump.sigma));
                }
                heights.push_back(static_cast<float>(h));
            }
        bytes += asdVersion1Frame(spec, number, heights);
    }
    return bytes;
}

// A 9 x 9 Gaussian template in the native text grid format.
std::string template_file_text(double sigma)
{
    std::ostringstream out;
    // The sizes and ranges come first, then a blank line and one line of three numbers per sample,
    // the height last. The peak of 10 sits at (4, 4), and the template is symmetric, so swapping x
    // and y would not change it.
    out << "KVLA\n9 9\n0 8\n0 8\n0 0\n\n";
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x)
            out << "0 0 " << 10 * std::exp(-((x - 4) * (x - 4) + (y - 4) * (y - 4)) / (2 * sigma * sigma)) << "\n";
    return out.str();
}

// ---- Processes --------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& args, const std::string& cwd, const std::string& out,
            const std::string& err, int extra_fd = -1)
{
    const pid_t pid = fork();
    // The parent returns at once with the child's pid, or -1 when fork failed; everything below
    // runs in the child.
    if (pid != 0) return pid;
    // The directory changes before the output files are opened, so relative names for them would
    // be taken from cwd. The callers pass absolute paths.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // Descriptor 3 is the number that the Xvfb command line names after -displayfd.
    if (extra_fd >= 0) dup2(extra_fd, 3);
    std::vector<char*> argv;
    // execvp wants pointers to non-const characters but does not write through them. They point
    // into args, which outlives the call, and the list must end with a null pointer.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and the stdio buffers
    // inherited from the test process, which would otherwise run or be flushed a second time.
    _exit(127);
}

// Exit status, or -1000 after killing a process that outlived the timeout.
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    // With WNOHANG, waitpid returns 0 as long as the child runs, so the loop polls every 20 ms and
    // leaves once the child has been reaped.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            // The second, blocking wait collects the killed child so that no zombie stays behind.
            waitpid(pid, &status, 0);
            return -1000;
        }
        std::this_thread::sleep_for(20ms);
    }
    // Exit statuses lie in 0 to 255, so death by a signal is kept apart as a number below -1000:
    // signal 11 gives -1011.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
}

// Returns what the command wrote to standard output. Its exit status is dropped, and a command
// that cannot be started gives an empty string, which callers polling for a text treat as not
// there yet.
std::string run_output(const std::string& command)
{
    std::string result;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) result.append(buffer, n);
        pclose(p);
    }
    return result;
}

// Polls the condition every 50 ms until it holds or the time is up. The condition is tried before
// the clock is looked at, so it runs at least once. Its own running time is not cut short, and
// callers use it for side effects too, such as storing the last picture.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20000ms)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A private X server for one test.
class XServer {
public:
    // Lets Xvfb choose a free display number itself, which keeps tests running side by side from
    // clashing, and reads that number from a pipe. If any step fails, display_ stays empty and
    // ok() reports false.
    XServer()
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"}, "", "/dev/null",
                     "/dev/null", fds[1]);
        // The parent must drop its copy of the write end. Otherwise read() would not see the end
        // of the pipe if Xvfb died, and the constructor would hang.
        close(fds[1]);
        char buffer[32] = {};
        ssize_t got = 0;
        // The number may arrive in pieces, so reading goes on until a newline, the end of the pipe
        // or an error. Stopping at 31 bytes leaves the final zero that atoi needs.
        while (got < 31) {
            const ssize_t n = read(fds[0], buffer + got, 31 - got);
            if (n <= 0 || std::memchr(buffer, '\n', got + n)) {
                if (n > 0) got += n;
                break;
            }
            got += n;
        }
        close(fds[0]);
        const int number = std::atoi(buffer);
        if (got > 0) {
            display_ = ":" + std::to_string(number);
            // Set in the test process itself, so that the program, xdotool and xwd, all started
            // later, inherit the display. For an answer of "99" and a newline this is ":99".
            setenv("DISPLAY", display_.c_str(), 1);
        }
    }
    ~XServer()
    {
        if (pid_ > 0) {
            // SIGTERM gives the server the chance to shut down in order and remove its lock file
            // and socket; the wait then reaps it.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return !display_.empty(); }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// ---- Pictures -----------------------------------------------------------------

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
    bool grey() const { return r == g && g == b; }
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << "(" << c.r << "," << c.g << "," << c.b << ")"; }
const Rgb kRed{255, 0, 0};

// A window's picture, addressed in grid coordinates (y = 0 the bottom row).
class Shot {
public:
    Shot() = default;
    Shot(std::vector<unsigned char> rgb, int w, int h) : rgb_(std::move(rgb)), w_(w), h_(h) {}
    int width() const { return w_; }
    int height() const { return h_; }
    bool empty() const { return rgb_.empty(); }
    Rgb at(int x, int y) const
    {
        // No real colour equals -1, so probes such as near_red can reach over the edge of the
        // picture without a check of their own.
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return {-1, -1, -1};
        // The bytes are stored from the top row down, three per pixel, so y is turned round. In an
        // 80 x 60 picture (5, 5) is stored row 54, byte (54 * 80 + 5) * 3 = 12975.
        const size_t i = (static_cast<size_t>(h_ - 1 - y) * w_ + x) * 3;
        return {rgb_[i], rgb_[i + 1], rgb_[i + 2]};
    }
    bool operator==(const Shot& o) const { return rgb_ == o.rgb_; }

private:
    std::vector<unsigned char> rgb_;
    int w_ = 0;
    int h_ = 0;
};

// Decodes a window dump into 8-bit RGB. A file that cannot be read gives an empty Shot, which
// capture_until takes as a reason to try again.
Shot read_xwd(const std::string& path)
{
    ExceptionInfo* ex = AcquireExceptionInfo();
    ImageInfo* info = AcquireImageInfo();
    // The xwd: prefix names the format explicitly instead of leaving it to be guessed from the
    // file.
    CopyMagickString(info->filename, ("xwd:" + path).c_str(), MaxTextExtent);
    Image* image = ReadImage(info, ex);
    Shot shot;
    if (image != nullptr) {
        std::vector<unsigned char> rgb(image->columns * image->rows * 3);
        ExportImagePixels(image, 0, 0, image->columns, image->rows, "RGB", CharPixel, rgb.data(), ex);
        shot = Shot(std::move(rgb), static_cast<int>(image->columns), static_cast<int>(image->rows));
        DestroyImageList(image);
    }
    DestroyImageInfo(info);
    DestroyExceptionInfo(ex);
    return shot;
}

std::string window_id(const std::string& title)
{
    // The anchors demand the whole title, because xdotool matches a pattern anywhere in it. The
    // title is used as a pattern, so the dot in "bump.kvla" stands for any character.
    std::string out = run_output("xdotool search --name '^" + title + "$' 2>/dev/null");
    const std::string::size_type end = out.find('\n');
    // If several windows match, the first one listed is taken; if none does, the result is empty.
    return end == std::string::npos ? out : out.substr(0, end);
}

// A cross lies on the corner between samples (x - 1, y - 1) and (x, y); the
// lit row and column may be either side of that corner.
bool near_red(const Shot& s, int x, int y)
{
    // Accepts red anywhere in the 3 x 3 block around the sample, which covers both sides of the
    // corner.
    for (int dx = -1; dx <= 1; ++dx)
        for (int dy = -1; dy <= 1; ++dy)
            if (s.at(x + dx, y + dy) == kRed) return true;
    return false;
}

bool cross_at(const Shot& s, int x, int y)
{
    // Walks six samples along each arm. For a cross at (10, 7) it probes columns 7 to 12 in row 6
    // and rows 4 to 9 in column 9. Both arms must be red, so a single red line does not pass as a
    // cross.
    for (int i = -3; i <= 2; ++i) {
        if (!near_red(s, x + i, y - 1) || !near_red(s, x - 1, y + i)) return false;
    }
    return true;
}

// ---- The program ------------------------------------------------------------

// The program runs from a directory whose name holds a space, brackets and a
// dollar sign: the scripts beside it must reach Tcl's source as plain words.
class RunDir {
public:
    // tmp_ is declared before path_ and so is constructed first; path_ is built from it.
    RunDir() : path_(tmp_.path() + "/run [dir] $x") { std::filesystem::create_directory(path_); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string write(const std::string& name, const std::string& bytes) const
    {
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before its path is handed out.
        std::ofstream(file(name), std::ios::binary) << bytes;
        return file(name);
    }

private:
    TempDir tmp_;
    std::string path_;
};

// Fixture for one run of the program. A test calls start() with its Tcl steps, waits for windows
// by title, releases steps with go(), reads the files they write, and ends with finish() and
// expect_clean_exit(). Since the program works on its own schedule, results are awaited by polling
// rather than read once. The X server and the directory are members, so each test gets fresh ones.
class OrviskTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Skipping here keeps the test body from running; TearDown still runs and finds pid_ at
        // -1.
        if (!x_.ok()) GTEST_SKIP() << "no Xvfb";
        MagickCoreGenesis("orvisk_gui_tests", MagickFalse);
        data_path_ = dir_.write("data.dsaa", data_file_text());
        dir_.write("bump.kvla", template_file_text(2.5));
        dir_.write("narrow.kvla", template_file_text(1.5));
        // The program looks for its scripts beside itself first, so a copy is run from the
        // directory that holds the test's control script.
        std::filesystem::copy_file(ORVISK_BINARY, dir_.file("orvisk"));
        std::filesystem::permissions(dir_.file("orvisk"), std::filesystem::perms::owner_all);
        std::filesystem::copy_file(std::string(ORVISK_SCRIPTS) + "/vell_widgets.tcl", dir_.file("vell_widgets.tcl"));
    }

    void TearDown() override
    {
        // Catches a program left running when an assertion ended the test early. Whoever reaps the
        // process sets pid_ back to -1, so that no signal goes to a pid the system may have
        // reused.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The control script: the real orvisk.tcl, dialogs answered from the test,
    // the control window out of the image windows' way, and a safety quit.
    void start(const std::string& test_script, std::vector<std::string> args = {"data.dsaa"})
    {
        std::ostringstream tcl;
        // Braces keep Tcl from substituting the brackets and the dollar sign in the directory
        // name. The real script is sourced before the replacements because the later definition of
        // a procedure wins. In test_write, the rename makes a file appear under its final name
        // only when complete, so a waiting test cannot read half of it.
        tcl << "set test_dir {" << dir_.path() << "}\n"
            << "source {" << ORVISK_SCRIPTS << "/orvisk.tcl}\n"
            << R"(
proc test_file {name} { return [file join $::test_dir $name] }
proc test_write {name text} {
    set f [open [test_file $name.tmp] w]; puts -nonewline $f $text; close $f
    file rename -force [test_file $name.tmp] [test_file $name]
}
proc test_when {step script} {
    if {[file exists [test_file go-$step]]} {
        uplevel #0 $script
    } else {
        after 30 [list test_when $step $script]
    }
}
set test_opened {}
set test_saved {}
proc ::orvisk::choose_open_file {title types multiple} { return $::test_opened }
proc ::orvisk::choose_save_file {title types extension initial} {
    lappend ::test_save_asked $title
    return $::test_saved
}
proc ::orvisk::show_message {icon title text} { test_write message $text }
after idle {wm geometry . +700+400}
after 45000 {set quit 1}
test_when quit {set quit 1}
)" << test_script
            << "\n";
        // Stored under the real script's name, so the program loads this one, which then sources
        // the real one by its full path.
        dir_.write("orvisk.tcl", tcl.str());
        std::vector<std::string> argv{program_.empty() ? dir_.file("orvisk") : program_};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = spawn(argv, dir_.path(), dir_.file("stdout.txt"), dir_.file("stderr.txt"));
    }

    // An empty file is the whole signal. test_when looks for it every 30 ms and does not arm
    // itself again, so a step runs once unless its script registers it anew.
    void go(const std::string& step) { dir_.write("go-" + step, ""); }

    bool wait_for_file(const std::string& name, std::chrono::milliseconds timeout = 20000ms)
    {
        return wait_until([&] { return std::filesystem::exists(dir_.file(name)); }, timeout);
    }

    std::string file_text(const std::string& name) { return readWholeFile(dir_.file(name)); }

    // Asks the program to quit through the control script and returns its exit status. Only for a
    // program that is still expected to run: tests where it ends by itself call wait_for_exit
    // directly, so that this request cannot hide a failure to exit.
    int finish(std::chrono::milliseconds timeout = 20000ms)
    {
        go("quit");
        const int status = wait_for_exit(pid_, timeout);
        pid_ = -1;
        return status;
    }

    // Waits up to 20 s for a window with this title and returns its id, or an empty string on
    // timeout. Besides giving the id, the call shows that the program has come far enough to open
    // the window.
    std::string window(const std::string& title)
    {
        std::string id;
        wait_until([&] { return !(id = window_id(title)).empty(); });
        return id;
    }

    Shot capture(const std::string& id)
    {
        const std::string path = dir_.file("shot.xwd");
        // The quotes are needed because the path holds a space, brackets and a dollar sign. If xwd
        // fails, for instance because the window has gone, the picture is empty.
        if (std::system(("xwd -silent -id " + id + " > '" + path + "' 2>/dev/null").c_str()) != 0) return {};
        return read_xwd(path);
    }

    // Captures until the picture satisfies the condition.
    Shot capture_until(const std::string& id, const std::function<bool(const Shot&)>& condition)
    {
        Shot shot;
        // On timeout the picture from the last try is returned, not an error. Callers therefore
        // check the wanted property again, and a failure then reports what was really seen.
        wait_until([&] {
            shot = capture(id);
            return !shot.empty() && condition(shot);
        });
        return shot;
    }

    void expect_clean_exit(int status)
    {
        // On failure the message carries the program's standard error, the best hint at what went
        // wrong.
        EXPECT_EQ(status, 0) << file_text("stderr.txt");
        EXPECT_EQ(file_text("stdout.txt"), "Cleanly Exiting\n");
    }

    XServer x_;
    RunDir dir_;
    std::string program_;  // the copy of orvisk to run, when not the one in dir_
    std::string data_path_;
    pid_t pid_ = -1;
};

// Sample (5, 5) is bare substrate, drawn dark blue once the flattened image has been thresholded.
// Tests use it as the sign that the first analysis has been painted.
bool flattened_ready(const Shot& s) { return s.at(5, 5) == (Rgb{0, 0, 64}); }

// ---- Start-up and exit --------------------------------------------------------

TEST_F(OrviskTest, DataWindowShowsImageAndCrossesAtSeededPoints)
{
    start("");
    const std::string data = window("Original or Substrate-Fit Image");
    ASSERT_FALSE(data.empty()) << file_text("stderr.txt");
    // Waits for one cross, then checks all three in the same picture. The points fit eighths of
    // the lattice rounded down: 80 / 8 = 10 and 60 / 8 = 7.
    const Shot shot = capture_until(data, [](const Shot& s) { return cross_at(s, 10, 7); });
    ASSERT_EQ(shot.width(), kWidth);
    ASSERT_EQ(shot.height(), kHeight);
    EXPECT_TRUE(cross_at(shot, 10, 7));
    EXPECT_TRUE(cross_at(shot, 40, 52));
    EXPECT_TRUE(cross_at(shot, 70, 7));
    // Away from the crosses the de-lined image is grey, brightest on an object.
    EXPECT_TRUE(shot.at(30, 45).grey()) << shot.at(30, 45);
    EXPECT_GT(shot.at(56, 22).r, shot.at(30, 45).r);
    expect_clean_exit(finish());
    EXPECT_EQ(file_text("stderr.txt"), "");
}

TEST_F(OrviskTest, ScriptsFromCurrentDirectoryWhenNoneBesideProgram)
{
    // Moving the program into bin leaves no scripts beside it, while the current directory still
    // holds both.
    const std::string bin = dir_.file("bin");
    std::filesystem::create_directory(bin);
    program_ = bin + "/orvisk";
    std::filesystem::rename(dir_.file("orvisk"), program_);
    start("");
    EXPECT_FALSE(window("Flattened").empty()) << file_text("stderr.txt");
    expect_clean_exit(finish());
}

TEST_F(OrviskTest, ScriptsFromTheInstalledDataFolder)
{
    // An installed tree: prefix/bin/orvisk, its scripts in prefix/share/orvisk.
    const std::string prefix = dir_.file("prefix");
    std::filesystem::create_directories(prefix + "/bin");
    std::filesystem::create_directory(prefix + "/share");
    // The link lets start() go on writing orvisk.tcl into the run directory and still have it
    // appear in the installed folder.
    std::filesystem::create_directory_symlink(dir_.path(), prefix + "/share/orvisk");
    program_ = prefix + "/bin/orvisk";
    std::filesystem::rename(dir_.file("orvisk"), program_);
    start("test_write sourced_from [info script]");
    ASSERT_TRUE(wait_for_file("sourced_from")) << file_text("stderr.txt");
    // The current directory holds the same script, so the path through the link is what proves
    // which place was used.
    EXPECT_EQ(file_text("sourced_from"), prefix + "/share/orvisk/orvisk.tcl");
    expect_clean_exit(finish());
}

TEST_F(OrviskTest, MissingScriptsNameWhereTheProgramLooked)
{
    const std::string bin = dir_.file("bin");
    std::filesystem::create_directory(bin);
    std::filesystem::rename(dir_.file("orvisk"), bin + "/orvisk");
    std::filesystem::remove(dir_.file("vell_widgets.tcl"));
    // Spawned directly, because start() would write an orvisk.tcl. With the widget script removed
    // as well, none of the three places has anything to load.
    pid_ = spawn({bin + "/orvisk", "data.dsaa"}, dir_.path(), dir_.file("stdout.txt"), dir_.file("stderr.txt"));
    // An exit code of -1 reaches the parent as its low eight bits, 255.
    EXPECT_EQ(wait_for_exit(pid_, 20000ms), 255);
    pid_ = -1;
    const std::string err = file_text("stderr.txt");
    EXPECT_NE(err.find("Tcl_Eval(source "), std::string::npos) << err;
    EXPECT_NE(err.find("orvisk: vell_widgets.tcl not found; looked in " + bin + ", " + dir_.file("share/orvisk") +
                       ", the current directory " + dir_.path() + "\n"),
              std::string::npos)
        << err;
}

TEST_F(OrviskTest, FlattenedWindowShowsColourCode)
{
    // The ideal volumes of A, B and C stand as 0.54 : 1 : 0.75, so a limit at 0.9 of the largest
    // separates B from the other two.
    start("test_when reject {set max_norm_volume 0.9}");
    const std::string flat = window("Flattened");
    ASSERT_FALSE(flat.empty());
    Shot shot = capture_until(flat, flattened_ready);
    EXPECT_EQ(shot.at(5, 5), (Rgb{0, 0, 64}));    // below the threshold
    EXPECT_EQ(shot.at(0, 30), (Rgb{0, 0, 128}));  // object on the border
    for (const Bump& b : {kBumps[0], kBumps[1], kBumps[2]}) {
        const Rgb c = shot.at(static_cast<int>(b.x), static_cast<int>(b.y));
        EXPECT_TRUE(c.grey() && c.r > 100) << c;  // kept objects in grey
    }
    // Rejecting the largest object by volume colours it dark red.
    go("reject");
    shot = capture_until(flat, [](const Shot& s) { return s.at(56, 22) == Rgb{128, 0, 0}; });
    EXPECT_EQ(shot.at(56, 22), (Rgb{128, 0, 0}));
    EXPECT_TRUE(shot.at(22, 24).grey());
    expect_clean_exit(finish());
}

TEST_F(OrviskTest, AsksForDataFileWhenNoneIsGiven)
{
    start("set test_opened [test_file data.dsaa]", {});
    const std::string data = window("Original or Substrate-Fit Image");
    ASSERT_FALSE(data.empty()) << file_text("stderr.txt");
    const Shot shot = capture_until(data, [](const Shot& s) { return cross_at(s, 40, 52); });
    EXPECT_EQ(shot.width(), kWidth);
    expect_clean_exit(finish());
}

TEST_F(OrviskTest, QuitBeforeADataFileExitsCleanly)
{
    // The dialog is cancelled; the control window stays until Quit.
    start("after 300 {test_write waiting {}; set quit 1}", {});
    // The script quits by itself, so the test waits without calling finish().
    const int status = wait_for_exit(pid_, 10000ms);
    pid_ = -1;
    EXPECT_TRUE(std::filesystem::exists(dir_.file("waiting")));
    expect_clean_exit(status);
    EXPECT_TRUE(window_id("Flattened").empty());
}

TEST_F(OrviskTest, UnreadableDataFileAsksForAnother)
{
    start("set test_opened [test_file data.dsaa]", {"absent.dsaa"});
    EXPECT_FALSE(window("Flattened").empty());
    expect_clean_exit(finish());
    // The run still ends cleanly, with the failed first file reported on standard error.
    EXPECT_NE(file_text("stderr.txt").find("Can't read data image absent.dsaa\n"), std::string::npos);
}

TEST_F(OrviskTest, VerboseAndThankYouButtonWithoutNetwork)
{
    start("test_when thanks {.thankyouware invoke; test_write thanks $thanks_text}", {"-v", "data.dsaa"});
    go("thanks");
    ASSERT_TRUE(wait_for_file("thanks"));
    EXPECT_EQ(file_text("thanks"), "Paid for by Velbrant");
    expect_clean_exit(finish());
    EXPECT_NE(file_text("stderr.txt").find("Reading data file data.dsaa\n"), std::string::npos);
}

// ---- Templates, matching run and report -------------------------------------------

// Waits (in Tcl) until the program has published save = 0 after a run.
const char* const kReportTracking = R"(
proc test_report_when_saved {tries} {
    if {$::save == 0 || $tries == 0} {
        test_write saved $::save
    } else {
        after 20 [list test_report_when_saved [expr {$tries - 1}]]
    }
}
)";

// A final newline adds no empty line, so the number of lines equals the number of report rows
// including the header.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A plain split at commas without any quoting. An empty field after a last comma would be dropped,
// so a count of 10 needs a non-empty last column.
std::vector<std::string> fields_of(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    return fields;
}

const char* const kHeaderLine =
    "Object_ID,X,Y,Volume,Best_template,Best_error,Best_angle,Second_best_template,"
    "Second_best_error,Second_best_angle";

TEST_F(OrviskTest, SecondDataFileReplacesTheFirst)
{
    // A wider scan of the same scene: the windows take its lattice, the
    // substrate points are seeded anew, the template stays loaded and a run
    // reports the new file's objects.
    dir_.write("wide.dsaa", data_file_text(2));
    // The status is written directly after the variable is set, so the test also demands that the
    // new file has been taken in by the time the assignment returns.
    start(std::string(kReportTracking) + R"(
test_when load {set template_filename [test_file bump.kvla]}
test_when second {
    set data_filename [test_file wide.dsaa]
    test_write status $::orvisk::status
}
test_when run {
    set test_saved [test_file report.csv]
    ::orvisk::save_report
    test_report_when_saved 100
}
)");
    const std::string data = window("Original or Substrate-Fit Image");
    const std::string flat = window("Flattened");
    const std::string best_fit = window("Best Fit");
    go("load");
    ASSERT_FALSE(window("bump.kvla").empty());
    go("second");
    ASSERT_TRUE(wait_for_file("status"));
    EXPECT_NE(file_text("status").find("wide.dsaa"), std::string::npos) << file_text("status");
    EXPECT_NE(file_text("status").find("160 \u00d7 60 samples"), std::string::npos) << file_text("status");
    for (const std::string& id : {data, flat, best_fit}) {
        std::string geometry;
        EXPECT_TRUE(wait_until([&] {
            geometry = run_output("xdotool getwindowgeometry " + id);
            return geometry.find("Geometry: 160x60") != std::string::npos;
        })) << geometry;
    }
    // Seeded for 160 x 60: (20, 7), (80, 52), (140, 7).
    const Shot shot = capture_until(data, [](const Shot& s) { return cross_at(s, 140, 7); });
    EXPECT_EQ(shot.width(), 2 * kWidth);
    EXPECT_TRUE(cross_at(shot, 20, 7));
    go("run");
    ASSERT_TRUE(wait_for_file("saved", 20000ms)) << file_text("stderr.txt");
    // A, B and C twice, and the first scene's border object now inside the image.
    const std::vector<std::string> lines = lines_of(file_text("report.csv"));
    // The header and seven objects: three in each copy, plus the border object centred on x = 80.
    ASSERT_EQ(lines.size(), 8u) << file_text("report.csv");
    EXPECT_EQ(fields_of(lines[1])[4], "bump.kvla");
    expect_clean_exit(finish());
}

TEST_F(OrviskTest, UnreadableSecondFileShowsADialogAndKeepsTheData)
{
    // The header breaks off after the x range, so the y range, the z range and all samples are
    // missing.
    dir_.write("broken.dsaa", "DSAA\n80 60\n0 79\n");
    start(R"(test_when second {
        set data_filename [test_file broken.dsaa]
        test_write status $::orvisk::status
    })");
    const std::string data = window("Original or Substrate-Fit Image");
    // The first file must be on show before the second is named; otherwise the test could not tell
    // that it was kept.
    capture_until(data, [](const Shot& s) { return cross_at(s, 10, 7); });
    go("second");
    ASSERT_TRUE(wait_for_file("message"));
    EXPECT_NE(file_text("message").find("Can't read data image " + dir_.file("broken.dsaa")), std::string::npos)
        << file_text("message");
    ASSERT_TRUE(wait_for_file("status"));
    EXPECT_NE(file_text("status").find("data.dsaa"), std::string::npos) << file_text("status");
    const Shot shot = capture_until(data, [](const Shot& s) { return cross_at(s, 70, 7); });
    EXPECT_EQ(shot.width(), kWidth);
    EXPECT_EQ(shot.height(), kHeight);
    expect_clean_exit(finish());
    EXPECT_NE(file_text("stderr.txt").find("Can't read data image "), std::string::npos);
}

TEST_F(OrviskTest, LoadedTemplatesFillMenuAndOpenPreview)
{
    // narrow.kvla is named twice on purpose: the menu must still hold one entry for it.
    start(R"(
test_when load {
    set template_filename [test_file bump.kvla]
    set template_filename [test_file narrow.kvla]
    set template_filename [test_file narrow.kvla]
}
test_when menu {
    set labels {}
    for {set i 0} {$i <= [.template_preview.menu index end]} {incr i} {
        lappend labels [.template_preview.menu entrycget $i -label]
    }
    test_write menu $labels
}
test_when choose {.template_preview.menu invoke 0}
)");
    window("Flattened");
    go("load");
    const std::string narrow = window("narrow.kvla");
    ASSERT_FALSE(narrow.empty());
    const Shot preview = capture_until(narrow, [](const Shot& s) { return s.at(4, 4).r > 200; });
    EXPECT_EQ(preview.width(), 9);
    EXPECT_EQ(preview.height(), 9);
    EXPECT_TRUE(preview.at(4, 4).grey());
    EXPECT_EQ(preview.at(0, 0), (Rgb{0, 0, 0}));
    go("menu");
    ASSERT_TRUE(wait_for_file("menu"));
    EXPECT_EQ(file_text("menu"), "bump.kvla narrow.kvla");
    go("choose");
    EXPECT_FALSE(window("bump.kvla").empty());
    // Choosing another template replaces the preview, so the earlier window has to disappear.
    EXPECT_TRUE(wait_until([] { return window_id("narrow.kvla").empty(); }));
    expect_clean_exit(finish());
}

// A template whose file name is not UTF-8, chosen as a file dialog gives it
// (Tcl's text of the name), loads as the batch program loads it.
TEST_F(OrviskTest, TemplateNamedInAnyBytesLoads)
{
    dir_.write("odd\xff\xfe.kvla", template_file_text(2.5));
    start(R"(
test_when load {
    set template_filename [lindex [glob -directory $::test_dir odd*.kvla] 0]
}
test_when menu {test_write menu [.template_preview.menu index end]}
)");
    window("Flattened");
    go("load");
    go("menu");
    ASSERT_TRUE(wait_for_file("menu"));
    // Menu entries count from 0, so a last index of 0 means exactly one template was loaded.
    EXPECT_EQ(file_text("menu"), "0");
    expect_clean_exit(finish());
}

TEST_F(OrviskTest, MatchingRunWritesReportAndShowsBestFits)
{
    start(std::string(kReportTracking) + R"(
test_when run {
    set template_filename [test_file bump.kvla]
    set test_saved [test_file report.csv]
    ::orvisk::save_report
    test_report_when_saved 100
}
test_when labels {set show_labels 1}
)");
    const std::string best_fit = window("Best Fit");
    ASSERT_FALSE(best_fit.empty());
    go("run");
    ASSERT_TRUE(wait_for_file("saved", 20000ms)) << file_text("stderr.txt");
    // The script polls 100 times, 20 ms apart, and then writes the variable whatever it holds. The
    // file's existence alone proves nothing; the 0 shows that the run ended.
    EXPECT_EQ(file_text("saved"), "0");
    const std::vector<std::string> lines = lines_of(file_text("report.csv"));
    // The header and A, B and C. The border object is cut off by the image edge and gets no row.
    ASSERT_EQ(lines.size(), 4u) << file_text("report.csv");
    EXPECT_EQ(lines[0], kHeaderLine);
    // Objects in label order (scan order, x outer): A, C, B.
    const Bump expected[] = {kBumps[0], kBumps[2], kBumps[1]};
    for (int i = 0; i < 3; ++i) {
        const std::vector<std::string> f = fields_of(lines[i + 1]);
        ASSERT_EQ(f.size(), 10u) << lines[i + 1];
        EXPECT_EQ(f[0], std::to_string(i));
        // Samples are 1 nm apart, so the position may be off by one sample.
        EXPECT_NEAR(std::stod(f[1]), expected[i].x, 1.0) << lines[i + 1];
        EXPECT_NEAR(std::stod(f[2]), expected[i].y, 1.0) << lines[i + 1];
        EXPECT_GT(std::stod(f[3]), 0.0);
        EXPECT_EQ(f[4], "bump.kvla");
        // With a single template there is no runner-up: the second-best columns repeat its name
        // with an error of 1e+10 and an angle of 0.
        EXPECT_EQ(f[7], "bump.kvla");
        EXPECT_EQ(f[8], "1e+10");
        EXPECT_EQ(f[9], "0");
    }
    // The best fits are drawn where the objects are.
    Shot shot = capture_until(best_fit, [](const Shot& s) { return s.at(56, 22).r > 100; });
    for (const Bump& b : {kBumps[0], kBumps[1], kBumps[2]}) {
        const Rgb c = shot.at(static_cast<int>(b.x), static_cast<int>(b.y));
        EXPECT_TRUE(c.grey() && c.r > 100) << c;
    }
    EXPECT_EQ(shot.at(5, 5), (Rgb{0, 0, 0}));
    EXPECT_EQ(shot.at(0, 30), (Rgb{0, 0, 0}));
    // Object numbers appear below and left of each object.
    go("labels");
    const Shot labelled = capture_until(best_fit, [&](const Shot& s) { return !(s == shot); });
    int changed = 0;
    // This 9 x 9 block lies just below and left of object A at (22, 24), where its number is
    // drawn. A few changed samples are enough, so the test does not depend on the font.
    for (int x = 13; x < 22; ++x)
        for (int y = 15; y < 24; ++y) changed += !(labelled.at(x, y) == shot.at(x, y));
    EXPECT_GT(changed, 3);
    expect_clean_exit(finish());
}

TEST_F(OrviskTest, CancelLeavesHeaderAndCompletedLines)
{
    start(std::string(kReportTracking) + R"(
trace add variable ::comp_id write {apply {args {
    if {$::comp_id == 3} {::orvisk::cancel_run}
}}}
test_when run {
    set template_filename [test_file bump.kvla]
    set template_filename [test_file narrow.kvla]
    set test_saved [test_file report.csv]
    ::orvisk::save_report
    test_report_when_saved 100
}
)");
    window("Best Fit");
    go("run");
    ASSERT_TRUE(wait_for_file("saved", 20000ms)) << file_text("stderr.txt");
    EXPECT_EQ(file_text("saved"), "0");
    const std::vector<std::string> lines = lines_of(file_text("report.csv"));
    // The header and objects 0 and 1: a cancelled run keeps the rows it has finished and writes
    // none for the third object.
    ASSERT_EQ(lines.size(), 3u) << file_text("report.csv");
    EXPECT_EQ(lines[0], kHeaderLine);
    EXPECT_EQ(fields_of(lines[1])[0], "0");
    EXPECT_EQ(fields_of(lines[2])[0], "1");
    // The last row must be whole, with all ten fields, and not cut off by the cancel.
    EXPECT_EQ(fields_of(lines[2]).size(), 10u);
    expect_clean_exit(finish());
}

TEST_F(OrviskTest, ReportNamedDuringARunIsRefused)
{
    // A report named while the first is being written must not replace the
    // open file (Tcl holds back the variable's traces while one runs).
    start(std::string(kReportTracking) + R"(
trace add variable ::comp_id write {apply {args {
    if {$::comp_id == 2} {set ::savefilename [test_file second.csv]}
}}}
test_when run {
    set template_filename [test_file bump.kvla]
    set test_saved [test_file report.csv]
    ::orvisk::save_report
    test_report_when_saved 100
}
)");
    window("Best Fit");
    go("run");
    ASSERT_TRUE(wait_for_file("saved", 20000ms)) << file_text("stderr.txt");
    // The first report must be complete, with its header and three objects, in spite of the second
    // name.
    EXPECT_EQ(lines_of(file_text("report.csv")).size(), 4u) << file_text("report.csv");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("second.csv")));
    expect_clean_exit(finish());
}

// ---- Mouse ------------------------------------------------------------------------------

std::string xdotool_window_point(const std::string& id, int x, int y)
{
    // Window rows count from the top.
    return " mousemove --sync --window " + id + " " + std::to_string(x) + " " + std::to_string(kHeight - 1 - y);
}

TEST_F(OrviskTest, DraggingSubstratePointRerunsPipeline)
{
    start("");
    const std::string data = window("Original or Substrate-Fit Image");
    const std::string flat = window("Flattened");
    ASSERT_FALSE(data.empty() || flat.empty()) << file_text("stderr.txt");
    capture_until(data, [](const Shot& s) { return cross_at(s, 70, 7); });
    const Shot before = capture_until(flat, flattened_ready);
    // Drag the lower-right point onto the top of object B.
    const std::string command = "xdotool" + xdotool_window_point(data, 70, 7) + " mousedown 1" +
                                xdotool_window_point(data, 64, 15) + xdotool_window_point(data, 56, 22) + " mouseup 1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Shot moved = capture_until(data, [](const Shot& s) { return cross_at(s, 56, 22); });
    EXPECT_TRUE(cross_at(moved, 56, 22));
    EXPECT_FALSE(cross_at(moved, 70, 7));
    EXPECT_TRUE(cross_at(moved, 10, 7));
    // Object B now carries one corner of the substrate plane, which tilts it, so the flattened
    // image must differ.
    const Shot after = capture_until(flat, [&](const Shot& s) { return !(s == before); });
    EXPECT_FALSE(after == before);
    expect_clean_exit(finish());
}

TEST_F(OrviskTest, ClickOnKeptObjectSavesAndLoadsTemplate)
{
    start(R"(
set test_save_asked {}
set test_saved [test_file cut.kvla]
test_when asked {
    test_write asked [llength $::test_save_asked]
    test_write menu [.template_preview.menu entrycget 0 -label]
}
)");
    const std::string flat = window("Flattened");
    ASSERT_FALSE(flat.empty()) << file_text("stderr.txt");
    capture_until(flat, flattened_ready);
    // Background first: no template, no question.
    std::string click = "xdotool" + xdotool_window_point(flat, 5, 5) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    // That nothing happens cannot be awaited, so the program gets a fixed time in which a wrong
    // reaction would show.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("cut.kvla")));
    click = "xdotool" + xdotool_window_point(flat, 22, 24) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0);
    ASSERT_TRUE(wait_for_file("cut.kvla"));
    EXPECT_FALSE(window("cut.kvla").empty());
    go("asked");
    // The step writes "asked" before "menu", so once "menu" exists both can be read.
    ASSERT_TRUE(wait_for_file("menu"));
    // One question after two clicks: the one on the background asked nothing.
    EXPECT_EQ(file_text("asked"), "1");
    EXPECT_EQ(file_text("menu"), "cut.kvla");
    const std::string cut = file_text("cut.kvla");
    EXPECT_EQ(cut.substr(0, 5), "KVLA\n");
    // The template spans object A's bounding box, a few samples each way.
    int nx = 0, ny = 0;
    // Skips the five characters of the tag line, just checked, to reach the sizes.
    ASSERT_EQ(std::sscanf(cut.c_str() + 5, "%d %d", &nx, &ny), 2);
    EXPECT_GT(nx, 3);
    EXPECT_LT(nx, 20);
    EXPECT_GT(ny, 3);
    EXPECT_LT(ny, 20);
    expect_clean_exit(finish());
}

TEST_F(OrviskTest, ImageWindowsKeepTheirSize)
{
    start("");
    const std::string flat = window("Flattened");
    capture_until(flat, flattened_ready);
    // The window is resized from outside, and the program has to bring it back to one pixel per
    // sample.
    ASSERT_EQ(std::system(("xdotool windowsize " + flat + " 200 150").c_str()), 0);
    std::string geometry;
    EXPECT_TRUE(wait_until([&] {
        geometry = run_output("xdotool getwindowgeometry " + flat);
        return geometry.find("Geometry: 80x60") != std::string::npos;
    })) << geometry;
    const Shot shot = capture_until(flat, flattened_ready);
    EXPECT_EQ(shot.width(), kWidth);
    expect_clean_exit(finish());
}

TEST_F(OrviskTest, CursorReadOutGivesPositionAndHeight)
{
    // "read" hands over the read-out as often as it is asked; "raw" switches the
    // scan-line correction off under the resting mouse and hands it over then.
    start(R"(
proc test_read_cursor {} {
    file delete [test_file go-read]
    test_write cursor $::orvisk::cursor
    test_when read test_read_cursor
}
test_when read test_read_cursor
test_when raw {set substrate_fit 0; test_write raw $::orvisk::cursor}
)");
    const std::string data = window("Original or Substrate-Fit Image");
    capture_until(data, [](const Shot& s) { return cross_at(s, 10, 7); });
    ASSERT_EQ(std::system(("xdotool" + xdotool_window_point(data, 30, 40)).c_str()), 0);
    std::string corrected;
    EXPECT_TRUE(wait_until([&] {
        // The old answer is removed before asking again, so the file that appears belongs to this
        // request. The Tcl side deletes its go file in the same way before it waits for the next
        // one.
        std::filesystem::remove(dir_.file("cursor"));
        go("read");
        wait_for_file("cursor", 2000ms);
        corrected = file_text("cursor");
        return corrected.find("height") != std::string::npos;
    })) << corrected;
    const std::string place = "x 30 nm (30 px), y 40 nm (40 px), height ";
    EXPECT_EQ(corrected.substr(0, place.size()), place);
    // The sample (30, 40) as the file has it: row 40, column 30.
    const std::vector<std::string> rows = lines_of(data_file_text());
    // Row 40 comes after the five header lines. The value there is about 2.7046: 1.5 + 1.2 from
    // the substrate and 0.005 from the foot of object C.
    std::istringstream row(rows[5 + 40]);
    std::string sample;
    for (int x = 0; x <= 30; ++x) row >> sample;
    char raw[64];
    // Passing the value through float and %.6g gives the text the read-out is expected to show, so
    // the two can be compared as strings.
    std::snprintf(raw, sizeof raw, "%.6g nm", static_cast<float>(std::stod(sample)));
    // With the correction on, the window shows the scan lines levelled against
    // each other: the tilt along y is gone from the sample.
    EXPECT_NE(corrected.substr(place.size()), raw) << corrected;
    go("raw");
    ASSERT_TRUE(wait_for_file("raw"));
    EXPECT_EQ(file_text("raw"), place + raw);
    expect_clean_exit(finish());
}

TEST_F(OrviskTest, PlusAndMinusZoomTheImageWindows)
{
    start("");
    const std::string flat = window("Flattened");
    const std::string best_fit = window("Best Fit");
    capture_until(flat, flattened_ready);
    const auto has_geometry = [&](const std::string& id, const std::string& size) {
        std::string geometry;
        const bool found = wait_until([&] {
            geometry = run_output("xdotool getwindowgeometry " + id);
            return geometry.find("Geometry: " + size) != std::string::npos;
        });
        EXPECT_TRUE(found) << geometry;
        return found;
    };
    // The key is sent without naming a window, so the pointer is first moved into the window that
    // should receive it.
    ASSERT_EQ(std::system(("xdotool mousemove --sync --window " + flat + " 20 20 key plus").c_str()), 0);
    has_geometry(flat, "160x120");
    has_geometry(best_fit, "160x120");
    // Each data sample is now 2 x 2 pixels: the kept object A at window (44, 70).
    const Shot zoomed = capture_until(flat, [](const Shot& s) { return s.width() == 160; });
    EXPECT_EQ(zoomed.at(10, 10), (Rgb{0, 0, 64}));
    // A Shot counts rows from the bottom, so object A at (22, 24) is found at (44, 48) after
    // doubling.
    EXPECT_TRUE(zoomed.at(44, 48).grey()) << zoomed.at(44, 48);
    ASSERT_EQ(std::system(("xdotool mousemove --sync --window " + flat + " 20 20 key minus").c_str()), 0);
    has_geometry(flat, "80x60");
    expect_clean_exit(finish());
}

// A movie opens on its first frame; keys in any image window and the frame slider step through
// its frames, each re-analysed (the status counts its objects), and stay within the movie.
TEST_F(OrviskTest, MovieFramesStepByKeysAndSlider)
{
    dir_.write("movie.asd", movie_file_bytes());
    start(R"(
proc test_read_status {} {
    file delete [test_file go-read]
    test_write status "$::orvisk::status|[.framelabel cget -text]|$::frame"
    test_when read test_read_status
}
test_when read test_read_status
test_when slider {set frame 3}
)",
          {"movie.asd"});
    const std::string flat = window("Flattened");
    const std::string data = window("Original or Substrate-Fit Image");
    capture_until(flat, flattened_ready);
    std::string status;
    // Asks for a fresh status until it contains the given part. The last answer stays in status,
    // so the checks after a successful call look at the same text. On failure the message shows it
    // with the program's standard error.
    const auto shows = [&](const std::string& part) {
        const bool found = wait_until([&] {
            std::filesystem::remove(dir_.file("status"));
            go("read");
            wait_for_file("status", 2000ms);
            status = file_text("status");
            return status.find(part) != std::string::npos;
        });
        EXPECT_TRUE(found) << part << " not in " << status << file_text("stderr.txt");
        return found;
    };
    // A new place for every key: a move --sync to where the pointer already is waits for ever.
    int place = 10;
    const auto key = [&](const std::string& window_id, const char* name) {
        place += 3;
        // A failed assertion inside this lambda leaves the lambda but not the test; the next call
        // of shows() then fails.
        ASSERT_EQ(std::system(("xdotool mousemove --sync --window " + window_id + " " + std::to_string(place) +
                               " 20 key " + name)
                                  .c_str()),
                  0);
    };
    ASSERT_TRUE(shows("movie.asd, frame 1 of 3"));
    // Frame 1 has four objects but three are kept, since the one on the border is left out.
    EXPECT_NE(status.find("3 kept|Movie frame (1 to 3)|1"), std::string::npos) << status;
    key(flat, "period");
    ASSERT_TRUE(shows("frame 2 of 3"));
    EXPECT_NE(status.find("2 objects found, 2 kept|Movie frame (1 to 3)|2"), std::string::npos) << status;
    key(data, "Right");
    ASSERT_TRUE(shows("frame 3 of 3"));
    EXPECT_NE(status.find("1 objects found, 1 kept"), std::string::npos) << status;
    key(data, "Right");  // past the last frame: stays there
    // One step back must give frame 2. Had the extra key moved beyond frame 3, this step would
    // land elsewhere.
    key(flat, "comma");
    ASSERT_TRUE(shows("frame 2 of 3"));
    key(flat, "Home");
    ASSERT_TRUE(shows("frame 1 of 3"));
    key(flat, "Left");
    go("slider");
    ASSERT_TRUE(shows("frame 3 of 3"));
    EXPECT_NE(status.find("|3"), std::string::npos) << status;
    expect_clean_exit(finish());
}

// Processor time (user + system) of a process so far, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name in parentheses; utime and stime are 14 and 15.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // The text now begins with field 3, so counting starts there. Searching for the last closing
    // parenthesis is what makes this hold when the command name itself contains spaces or
    // parentheses.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(OrviskTest, IdleProgramUsesAlmostNoProcessor)
{
    // Waiting for a data file (the dialog cancelled), then with the windows up.
    start("test_when open {set data_filename [test_file data.dsaa]}", {});
    // Leaves start-up out of the measurement.
    std::this_thread::sleep_for(1500ms);
    // The tick length depends on the system. At 100 ticks per second the 2 s interval has 200
    // ticks, and the limit is fewer than 10 of them.
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    long before = cpu_ticks(pid_);
    std::this_thread::sleep_for(2000ms);
    const long waiting = cpu_ticks(pid_) - before;
    // Below 5 % of a core over the 2 s.
    EXPECT_LT(waiting, ticks_per_second / 10) << "ticks while waiting for a data file";
    go("open");
    capture_until(window("Flattened"), flattened_ready);
    std::this_thread::sleep_for(500ms);
    before = cpu_ticks(pid_);
    std::this_thread::sleep_for(2000ms);
    const long running = cpu_ticks(pid_) - before;
    EXPECT_LT(running, ticks_per_second / 10) << "ticks with the windows open";
    expect_clean_exit(finish());
}

// ---- Closing windows ----------------------------------------------------------------

TEST_F(OrviskTest, ClosingAnImageWindowExitsCleanly)
{
    start("");
    const std::string flat = window("Flattened");
    ASSERT_FALSE(flat.empty());
    capture_until(flat, flattened_ready);
    ASSERT_EQ(std::system((std::string(CLOSE_WINDOW) + " " + flat).c_str()), 0);
    // No quit step is released here, so a normal exit can be credited to the closed window.
    const int status = wait_for_exit(pid_, 10000ms);
    pid_ = -1;
    expect_clean_exit(status);
}

TEST_F(OrviskTest, ClosingThePreviewKeepsTheProgramRunning)
{
    start(R"(
test_when load {set template_filename [test_file bump.kvla]}
test_when again {set template_preview bump.kvla}
)");
    window("Flattened");
    go("load");
    const std::string preview = window("bump.kvla");
    ASSERT_FALSE(preview.empty());
    ASSERT_EQ(std::system((std::string(CLOSE_WINDOW) + " " + preview).c_str()), 0);
    EXPECT_TRUE(wait_until([] { return window_id("bump.kvla").empty(); }));
    // With WNOHANG a result of 0 means the child is still running.
    EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0);
    // Choosing the template again opens a new preview.
    go("again");
    EXPECT_FALSE(window("bump.kvla").empty());
    expect_clean_exit(finish());
}

// ---- Usage errors (no X server needed) -------------------------------------------

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

// Does not derive from OrviskTest, so no X server is started and these cases run without one.
class OrviskUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(OrviskUsage, PrintsUsageAndExitsWith255)
{
    TempDir dir;
    std::vector<std::string> argv{ORVISK_BINARY};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const pid_t pid = spawn(argv, dir.path(), dir.file("out"), dir.file("err"));
    // The bad arguments must be refused before anything else is needed: no data file or script has
    // been put into the directory.
    EXPECT_EQ(wait_for_exit(pid, 10000ms), 255);
    const std::string err = readWholeFile(dir.file("err"));
    const std::string usage = std::string("Usage: ") + ORVISK_BINARY +
                              " [-v] [-maxwindow size] [datafile]\n"
                              "     -v: Verbose mode, print out lots of info along the way\n"
                              "     datafile: Names of zero or one data files to load\n";
    // Searched for rather than compared as a whole, so other lines may stand around the usage
    // text. It names the program by the path it was started with.
    EXPECT_NE(err.find(usage), std::string::npos) << err;
    EXPECT_EQ(readWholeFile(dir.file("out")), "");
}

// GoogleTest allows only letters, digits and underscores in these test names, which is why the
// cases are not named after the raw options.
INSTANTIATE_TEST_SUITE_P(Arguments, OrviskUsage,
                         testing::Values(UsageCase{"maxwindow", {"-maxwindow", "512"}},
                                         UsageCase{"unknown_option", {"-x"}},
                                         UsageCase{"two_data_files", {"a.dsaa", "b.dsaa"}},
                                         UsageCase{"option_after_verbose", {"-v", "--helpme"}},
                                         UsageCase{"single_dash_help", {"-help"}}),
                         [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

}  // namespace
