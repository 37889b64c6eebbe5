/*
 * Drives make_template_from_component_at against an analysed scene and a recording host that
 * supplies the file name and logs the calls made on it. The tests follow one path: a clicked
 * sample selects a labelled object, the host is asked for a path and handles events, then the
 * object's bounding box goes to that file and comes back as a new grid. Other tests stop the path
 * at different points and check what was called, written or printed up to there. Labels come from
 * run_pipeline, so a changed setting counts only after another run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "hosts.h"
#include "scene.h"

namespace {

class TemplateCut : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array, not a pointer to a literal.
        char pattern[] = "/tmp/orvisk-cut-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        host_.path = dir_ + "/cut.kvla";
        host_.templates = &templates_;
    }
    void TearDown() override
    {
        // Loaded templates arrive in templates_ as raw pointers and belong to the fixture, which
        // has to delete them after each test.
        for (BCGrid* t : templates_) delete t;
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    bool written() const { return access(host_.path.c_str(), F_OK) == 0; }

    Scene scene_;
    RecordingTemplateHost host_;
    std::vector<BCGrid*> templates_;
    std::string dir_;
};

TEST_F(TemplateCut, CutsTheBoundingBoxAtTheDataPixelSize)
{
    scene_.grid->min_x = 100.0;
    scene_.grid->max_x = 100.0 + 95 * 0.5;  // 2 samples per nm along x
    scene_.grid->min_y = -3.0;
    scene_.grid->max_y = -3.0 + 95 * 4.0;
    scene_.grid->factors_stale = 1;
    ASSERT_TRUE(make_template_from_component_at(kBarX + 2, kBarY, scene_.grid.get(), host_));
    // Comparing the whole list fixes the order as well as the calls. The parentheses keep the
    // macro from splitting the braces at their commas.
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"ask", "events", "publish", "load " + host_.path}));
    ASSERT_EQ(templates_.size(), 1u);
    const BCGrid* t = templates_[0];
    EXPECT_EQ(t->firstPlane()->name(), "cut.kvla");
    // The bar is 9 x 3 samples.
    EXPECT_EQ(t->num_x, 9);
    EXPECT_EQ(t->num_y, 3);
    // The bar starts 4 samples before kBarX and 1 before kBarY, and the template keeps the source
    // coordinates. Its 9 columns span 8 intervals of 0.5, so 4.0, and its 3 rows span 2 intervals
    // of 4.0, so 8.0.
    EXPECT_DOUBLE_EQ(t->min_x, 100.0 + (kBarX - 4) * 0.5);
    EXPECT_DOUBLE_EQ(t->max_x - t->min_x, 8 * 0.5);
    EXPECT_DOUBLE_EQ(t->min_y, -3.0 + (kBarY - 1) * 4.0);
    EXPECT_DOUBLE_EQ(t->max_y - t->min_y, 2 * 4.0);
    EXPECT_EQ(t->firstPlane()->value(4, 1), 8.0f);
    // The mask's median filter dropped the corners.
    EXPECT_EQ(t->firstPlane()->value(0, 0), 0.0f);
    EXPECT_EQ(t->firstPlane()->value(1, 0), 3.0f);
    ASSERT_NE(scene_.grid->getPlaneByName("temp_splat"), nullptr);
}

TEST_F(TemplateCut, OtherObjectsInTheBoxAreZero)
{
    // An L-shaped object with a separate dot inside its bounding box.
    auto grid = make_grid(32, 32, [](int x, int y) {
        // The two arms span 10 to 20 on both axes, an 11 x 11 box. The dot at (17, 17) would
        // therefore show up at (7, 7) in the cut.
        const bool l = (y >= 10 && y <= 11 && x >= 10 && x <= 20) || (x >= 10 && x <= 11 && y >= 10 && y <= 20);
        return l ? 2.0 : (x == 17 && y == 17 ? 5.0 : 0.0);
    });
    AnalysisState state;
    state.substrate_points = seed_substrate_points(32, 32);
    PipelineSettings settings;
    settings.substrate_fit = 0;
    // A median filter would wipe out the one-sample dot. It has to survive as a second object, or
    // its absence from the cut would prove nothing.
    settings.median_filter = 0;
    settings.height_threshold = 0.2f;
    run_pipeline(grid.get(), settings, state);
    ASSERT_EQ(state.kept_components.size(), 2u);
    ASSERT_TRUE(make_template_from_component_at(10, 15, grid.get(), host_));
    const BCPlane* t = templates_.at(0)->firstPlane();
    EXPECT_EQ(templates_[0]->num_x, 11);
    EXPECT_EQ(t->value(7, 7), 0.0f);
    EXPECT_EQ(t->value(0, 10), 2.0f);
}

struct NoTemplateCase {
    const char* name;
    int x, y;
};

// GoogleTest finds this overload by argument type and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const NoTemplateCase& c, std::ostream* os) { *os << c.name; }

class ClickOffTheObjects : public TemplateCut, public ::testing::WithParamInterface<NoTemplateCase> {};

TEST_P(ClickOffTheObjects, AsksForNothing)
{
    EXPECT_FALSE(make_template_from_component_at(GetParam().x, GetParam().y, scene_.grid.get(), host_));
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_FALSE(written());
}

// The last two positions lie one sample outside either end of the x axis, where a lookup without a
// range check would leave the plane.
INSTANTIATE_TEST_SUITE_P(Positions, ClickOffTheObjects,
                         ::testing::Values(NoTemplateCase{"background", 10, 50}, NoTemplateCase{"border", 0, 0},
                                           NoTemplateCase{"left_of_the_lattice", -1, 30},
                                           NoTemplateCase{"beyond_the_lattice", kSceneSize, 30}),
                         [](const ::testing::TestParamInfo<NoTemplateCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TemplateCut, RejectedObjectGivesNoTemplate)
{
    scene_.settings.min_norm_volume = 0.5f;  // the cone (31) is the smallest
    run_pipeline(scene_.grid.get(), scene_.settings, scene_.state);
    EXPECT_FALSE(make_template_from_component_at(kConeX, kConeY, scene_.grid.get(), host_));
    EXPECT_TRUE(host_.calls.empty());
}

TEST_F(TemplateCut, QuitAnswerIsConsumed)
{
    host_.answer_quit = true;
    EXPECT_FALSE(make_template_from_component_at(kConeX, kConeY, scene_.grid.get(), host_));
    // The call has to clear the flag itself, so that quitting the file name request does not also
    // end the caller.
    EXPECT_FALSE(host_.quit);
    EXPECT_FALSE(written());
    EXPECT_TRUE(templates_.empty());
}

TEST_F(TemplateCut, FailedFileNameRequestIsFatal)
{
    host_.ask_ok = false;
    EXPECT_FALSE(make_template_from_component_at(kConeX, kConeY, scene_.grid.get(), host_));
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"ask", "fatal"}));
}

TEST_F(TemplateCut, UnopenableFileIsReported)
{
    // The parent directory does not exist, so opening the file fails whatever rights the test runs
    // with.
    host_.path = dir_ + "/missing/cut.kvla";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(make_template_from_component_at(kConeX, kConeY, scene_.grid.get(), host_));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "make_template_from_component_at(): Can't open output file\n");
    EXPECT_TRUE(templates_.empty());
}

TEST_F(TemplateCut, MissingPlanesAreReported)
{
    auto grid = make_grid(8, 8, [](int, int) { return 0.0; });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(make_template_from_component_at(3, 3, grid.get(), host_));
    // A null grid takes the same exit as a grid without labels, hence the same message twice in
    // one capture.
    EXPECT_FALSE(make_template_from_component_at(3, 3, nullptr, host_));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "make_template_from_component_at(): Can't find component plane\n"
              "make_template_from_component_at(): Can't find component plane\n");
}

TEST_F(TemplateCut, SurvivesThePipelineRunningWhileAsking)
{
    // The events handled after the request re-run the pipeline, which
    // replaces the label plane; the cut must look it up again.
    host_.on_events = [&] { run_pipeline(scene_.grid.get(), scene_.settings, scene_.state); };
    ASSERT_TRUE(make_template_from_component_at(kConeX, kConeY, scene_.grid.get(), host_));
    ASSERT_EQ(templates_.size(), 1u);
    EXPECT_EQ(templates_[0]->num_x, 5);
}

TEST_F(TemplateCut, ObjectGoneAfterAskingMakesNoTemplate)
{
    host_.on_events = [&] {
        // No volume is both at least 0.9 and at most 0.1, so the run made while asking leaves no
        // object under the click.
        scene_.settings.min_norm_volume = 0.9f;
        scene_.settings.max_norm_volume = 0.1f;
        run_pipeline(scene_.grid.get(), scene_.settings, scene_.state);
    };
    EXPECT_FALSE(make_template_from_component_at(kConeX, kConeY, scene_.grid.get(), host_));
    EXPECT_FALSE(written());
}

}  // namespace
