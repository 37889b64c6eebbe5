// The settings attached to the real control-window scripts in a Tk interpreter: defaults, the
// order of the program's widgets, which controls run the pipeline, and every procedure and
// control that the program expects of the scripts. Dialogs are replaced by recording stubs.
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"
#include "Tclvar.h"
#include "Tclvar_widgets.h"
#include "callbacks.h"
#include "control_window_support.h"
#include "settings.h"
#include "settings_table.h"
#include "tcl_support.h"
// After gtest: X11 headers define None and Bool.
#include <tk.h>

namespace {

struct Calls {
    std::vector<float> calculate_all;
    std::vector<float> frame;
    std::vector<std::string> load_template;
    std::vector<std::string> preview;
    std::vector<std::string> report;
    std::vector<std::string> data;
    // Both flags stay at -1 until a report runs, so "no report" differs from a flag that read 0 or
    // 1 during the run.
    int save_cancel_during_report = -1;
    int save_during_report = -1;
};

// Global because the callbacks are plain functions: they ignore their void* argument and cannot
// reach the fixture object.
Calls calls;

// Given to the data_filename selector in control_window(). The other callbacks are defined outside
// the unnamed namespace, which gives them external linkage.
void record_data_file(const char* path, void*) { calls.data.push_back(path); }

// One interpreter for the whole process: the settings are static and attach only once.
Tcl_Interp* control_window()
{
    // Null only before the first call. It is assigned before Tcl and Tk are initialised, so later
    // calls return the same interpreter and never build a second window.
    static Tcl_Interp* interp = nullptr;
    // Static so that the selector outlives every test that opens data, instead of ending with this
    // function.
    static std::unique_ptr<Tclvar_selector> data_filename;
    if (interp != nullptr) {
        return interp;
    }
    // Tcl expects this call before the first interpreter is created; null serves because no
    // argv[0] is at hand here.
    Tcl_FindExecutable(nullptr);
    interp = Tcl_CreateInterp();
    // ADD_FAILURE with a plain return is used because the fatal gtest assertions need a function
    // that returns void.
    if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
        ADD_FAILURE() << Tcl_GetStringResult(interp);
        return interp;
    }
    // A script that sets the settings before they are attached: the program's defaults win.
    const char* presets =
        "set height_threshold 0.9; set dilation 3; set angle_step 45; set pixel_step 1;"
        "set substrate_fit 0; set median_filter 0; set show_labels 1; set quit 1;"
        "set save_cancel 1; set min_norm_volume 0.5; set max_norm_volume 0.6";
    // Each preset differs from the default that DefaultsTest expects, for example height_threshold
    // 0.9 against 0.4 and quit 1 against 0, so a preset that survived Tclvar_init would be seen.
    EXPECT_TRUE(start_control_window(interp, ORVISK_SCRIPTS_DIR, presets));
    // Created after start_control_window, so the scripts are loaded and Tclvar_init has run by the
    // time this variable is set up.
    data_filename = std::make_unique<Tclvar_selector>("data_filename", nullptr, nullptr, "", record_data_file);
    return interp;
}

}  // namespace

void calculate_all(float value, void*) { calls.calculate_all.push_back(value); }

void show_frame(float value, void*) { calls.frame.push_back(value); }

void load_template_file(const char* path, void*) { calls.load_template.push_back(path); }

void show_template_preview(const char* name, void*) { calls.preview.push_back(name); }

// Copies the two flags while the run is in progress, because a test that looked at them only after
// the script returned could not tell what the run itself saw.
void write_matching_report(const char* path, void*)
{
    calls.report.push_back(path);
    calls.save_cancel_during_report = save_cancel;
    calls.save_during_report = save;
}

namespace {

// All tests share one window, so each must start from the same state: SetUp installs the dialog
// stubs and clears what was recorded, and TearDown puts the listed variables back. A test that
// changes anything else, such as threshold_mode or the template list, has to restore it itself.
class ControlWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is; that
        // is why TearDown checks interp_ for null.
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "needs an X server ($DISPLAY)";
        }
        interp_ = control_window();
        // The stubs are defined anew for each test because a test may replace one with its own.
        // This one logs the call in ::dialogs, keeps the file types for the filter test and
        // answers with ::next_open, where an empty string plays a cancelled dialog.
        eval(
            "proc ::orvisk::choose_open_file {title types multiple} {"
            "  lappend ::dialogs [list open $title $multiple]; set ::dialog_types $types;"
            "  return $::next_open }");
        // Logs the extension where the open stub logs its multiple flag, and answers with
        // ::next_save.
        eval(
            "proc ::orvisk::choose_save_file {title types extension initial} {"
            "  lappend ::dialogs [list save $title $extension]; return $::next_save }");
        // Only the title is kept, so tests do not depend on the wording of the message text.
        eval("proc ::orvisk::show_message {icon title text} { lappend ::messages $title }");
        eval("set ::dialogs {}; set ::messages {}; set ::next_open {}; set ::next_save {}");
        // Comes last, so that callbacks run while the window was first built are not counted in
        // the test.
        calls = Calls();
    }
    void TearDown() override
    {
        if (interp_ == nullptr) {
            return;
        }
        // Back to the defaults, through Tcl so that value and last agree.
        eval("done_tracking_progress");
        // Writing these variables can itself run callbacks, as a changed height_threshold runs
        // calculate_all, so the record is cleared after this step and not before it.
        eval(
            "foreach {v x} {height_threshold 0.4 dilation 0 angle_step 10 pixel_step 5"
            " substrate_fit 1 median_filter 1 show_labels 0 quit 0 save_cancel 0 save 0"
            " min_norm_volume 0 max_norm_volume 1 comp_id 0 comp_count 0 temp_id 0"
            " temp_count 0} {set ::$v $x}");
        calls = Calls();
    }
    std::string eval(const std::string& script) { return tcl_eval(interp_, script); }
    std::string get(const char* name) { return tcl_get(interp_, name); }

    // Stays null when SetUp skips the test for want of a display.
    Tcl_Interp* interp_ = nullptr;
};

TEST_F(ControlWindowTest, ScriptsDefineEveryProcedureTheProgramRuns)
{
    // "info procs NAME" returns the name itself when such a procedure exists and an empty string
    // when it does not, hence the comparison with the name.
    for (const char* name : {"floatscale", "newvalue_dialogue", "ask_user_for_data_filename",
                             "ask_user_for_save_template_filename", "track_progress", "done_tracking_progress"}) {
        EXPECT_EQ(eval(std::string("info procs ") + name), name);
    }
    // Asked with "info commands", which also finds commands that are not Tcl procedures.
    EXPECT_EQ(eval("info commands tk_messageBox"), "tk_messageBox");
}

// The text is compared as a string, so it must be spelled exactly as Tcl holds it: "0.4", not
// "0.40".
struct DefaultCase {
    const char* variable;
    const char* text;
    const char* shown_by;  // a Tcl expression giving what the window shows, or ""
};

// Found by gtest through the argument's namespace; a failure then names the setting instead of
// printing the bytes of the struct.
void PrintTo(const DefaultCase& c, std::ostream* os) { *os << c.variable; }

class DefaultsTest : public ControlWindowTest, public testing::WithParamInterface<DefaultCase> {};

TEST_P(DefaultsTest, ShowsTheDefaultWhateverTheScriptsSetBefore)
{
    const DefaultCase& c = GetParam();
    EXPECT_EQ(get(c.variable), c.text);
    // Settings without a widget of their own to read, such as quit and comp_id, have an empty
    // expression and are checked by their variable alone.
    if (*c.shown_by != '\0') {
        EXPECT_EQ(eval(c.shown_by), c.text);
    }
}

// For check buttons and the menu, the expression asks the widget which variable it is tied to and
// then reads that one, so a widget tied to the wrong variable can be caught. The variable also
// names the test, which works because each is unique and made of letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, DefaultsTest,
    testing::Values(DefaultCase{"height_threshold", "0.4", ".height_threshold.value get"},
                    DefaultCase{"dilation", "0", ".dilation.value get"},
                    DefaultCase{"angle_step", "10", ".angle_step.value get"},
                    DefaultCase{"pixel_step", "5", ".pixel_step.value get"},
                    DefaultCase{"substrate_fit", "1", "set [.substrate_fit cget -variable]"},
                    DefaultCase{"median_filter", "1", "set [.median_filter cget -variable]"},
                    DefaultCase{"show_labels", "0", "set [.show_labels cget -variable]"},
                    DefaultCase{"min_norm_volume", "0", ".volume.min get"},
                    DefaultCase{"max_norm_volume", "1", ".volume.max get"},
                    DefaultCase{"template_preview", "none", "set [.template_preview cget -textvariable]"},
                    DefaultCase{"quit", "0", ""}, DefaultCase{"save_cancel", "0", ""}, DefaultCase{"save", "0", ""},
                    DefaultCase{"comp_id", "0", ""}, DefaultCase{"comp_count", "0", ""},
                    DefaultCase{"temp_id", "0", ""}, DefaultCase{"temp_count", "0", ""}),
    [](const testing::TestParamInfo<DefaultCase>& info) { return info.param.variable; });

// The program's own variables hold what the window shows: the same values at
// start-up and the same slider ranges, and the template menu offers the
// program's list of templates.
TEST_F(ControlWindowTest, ProgramSideVariablesAgreeWithTheWindow)
{
    const std::pair<const char*, Tclvar_float_with_scale*> sliders[] = {
        {"height_threshold", &height_threshold}, {"dilation", &dilation}, {"angle_step", &angle_step},
        {"pixel_step", &pixel_step}};
    for (const auto& slider : sliders) {
        SCOPED_TRACE(slider.first);
        const std::string path = std::string(".") + slider.first;
        EXPECT_EQ(float(*slider.second), std::stof(get(slider.first)));
        // The range is read back from the Tk scale, so a range changed on one side only makes this
        // fail.
        EXPECT_EQ(slider.second->minimum(), std::stof(eval(path + ".scale cget -from")));
        EXPECT_EQ(slider.second->maximum(), std::stof(eval(path + ".scale cget -to")));
    }
    EXPECT_EQ(float(min_norm_volume), std::stof(eval(".volume.min get")));
    EXPECT_EQ(float(max_norm_volume), std::stof(eval(".volume.max get")));
    const std::pair<const char*, Tclvar_int_with_button*> switches[] = {
        {"substrate_fit", &substrate_fit}, {"median_filter", &median_filter}, {"show_labels", &show_labels}};
    for (const auto& button : switches)
        EXPECT_EQ(std::to_string(int(*button.second)), eval(std::string("set [.") + button.first + " cget -variable]"))
            << button.first;
    EXPECT_EQ(template_preview.value(), get("template_preview"));
    EXPECT_STREQ(savefilename.value(), "");
    // Compares addresses: the menu must use the program's own list object, not a copy with equal
    // entries.
    EXPECT_EQ(template_preview.list(), &template_list);
}

TEST_F(ControlWindowTest, AnalysisSettingsShowTheDefaultAndRangeOfTheSettingsTable)
{
    // Driven by the table, so a new row is tested without a change here. The kind of the row
    // decides which widget is expected.
    for (const SettingRow& row : kSettingRows) {
        SCOPED_TRACE(row.name);
        const std::string path = std::string(".") + row.name;
        // A choice variable holds the name of the choice while the table holds its number, so the
        // number is turned into a name first. The menu's last index is one less than its entries:
        // three choices give "2".
        if (row.kind == SettingKind::Choice) {
            EXPECT_EQ(get(row.name), setting_choice_name(row, static_cast<int>(row.default_value)));
            EXPECT_EQ(eval(path + ".menu index end"), std::to_string(row.choice_count - 1));
            continue;
        }
        EXPECT_EQ(std::stof(get(row.name)), row.default_value);
        if (setting_is_bounded(row)) {
            EXPECT_EQ(std::stof(eval(path + ".scale cget -from")), row.minimum);
            EXPECT_EQ(std::stof(eval(path + ".scale cget -to")), row.maximum);
            EXPECT_EQ(std::stof(eval(path + ".value get")), row.default_value);
        } else if (row.kind == SettingKind::Switch) {
            EXPECT_EQ(eval("winfo class " + path), "Checkbutton");
        } else {
            // A number without bounds has no range for a slider to span, so no scale may exist.
            EXPECT_EQ(eval("winfo exists " + path + ".scale"), "0");
        }
    }
}

TEST_F(ControlWindowTest, ProgramWidgetsFollowTheScriptsInSettingsOrder)
{
    // "pack slaves" gives the widgets in packing order as one string, so a widget that is added,
    // missing or moved makes the comparison fail.
    EXPECT_EQ(eval("pack slaves ."),
              ".versionlabel .thankyouware .actions .volume .limits .substrate_fit .median_filter "
              ".show_labels .show_scale_bar .refine .height_thresholdlabel .height_threshold "
              ".dilationlabel .dilation .angle_steplabel .angle_step .pixel_steplabel .pixel_step .framelabel .frame "
              ".template_previewlabel .template_preview .levellabel .level .threshold_modelabel "
              ".threshold_mode .connectivitylabel .connectivity .threshold_directionlabel .threshold_direction "
              ".splitlabel .split .scorelabel .score .no_matchlabel .no_match .readouts");
    EXPECT_EQ(eval("winfo class .height_thresholdlabel"), "Label");
}

// The program's widgets are worded by the script once they exist, with units.
TEST_F(ControlWindowTest, ControlsAreLabelledInWordsWithUnitsAndTooltips)
{
    const struct {
        const char* widget;
        const char* text;
    } cases[] = {
        {".height_thresholdlabel", "Height threshold (fraction of range)"},
        {".substrate_fit", "Scan-line correction"},
        {".median_filter", "Median filter 3\u00d73"},
        {".dilationlabel", "Dilation (pixels)"},
        {".angle_steplabel", "Angle step (\u00b0)"},
        {".pixel_steplabel", "Offset step (data pixels)"},
        {".show_scale_bar", "Scale bar (data and Flattened)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(eval(std::string(c.widget) + " cget -text"), c.text) << c.widget;
        // Tooltips are kept in an array indexed by widget path; any text that is not empty will
        // do.
        EXPECT_NE(eval(std::string("set ::orvisk::tooltips(") + c.widget + ")"), "") << c.widget;
    }
    EXPECT_EQ(get("show_scale_bar"), "1");
}

// The height threshold's label follows the unit the threshold mode reads it in.
TEST_F(ControlWindowTest, HeightThresholdLabelNamesTheModesUnit)
{
    // "fraction" stands last because it is the mode other tests expect and TearDown does not
    // restore threshold_mode.
    const std::pair<const char*, const char*> cases[] = {
        {"nm", "Height threshold (nm above the levelled zero)"},
        {"sigma", "Height threshold (standard deviations above the mean)"},
        {"otsu", "Height threshold (not read: Otsu's split)"},
        {"fraction", "Height threshold (fraction of range)"},
    };
    for (const auto& c : cases) {
        eval(std::string("set ::threshold_mode ") + c.first);
        EXPECT_EQ(eval(".height_thresholdlabel cget -text"), c.second) << c.first;
    }
}

// Each loaded data file goes to the top of File > Recent files, once.
TEST_F(ControlWindowTest, RecentFilesListTheLoadedDataNewestFirst)
{
    // Loading a, b and then a again must leave a on top and b below it. The last index of "1"
    // shows two entries, not three.
    eval(
        "::orvisk::data_loaded /d/a.grd; ::orvisk::data_loaded {/d/b [1].spm};"
        " ::orvisk::data_loaded /d/a.grd");
    EXPECT_EQ(eval(".menubar.file.recent entrycget 0 -label"), "/d/a.grd");
    EXPECT_EQ(eval(".menubar.file.recent entrycget 1 -label"), "/d/b [1].spm");
    EXPECT_EQ(eval(".menubar.file.recent index end"), "1");
    // The brackets in the path would be a command substitution if the menu pasted the name into a
    // script; the exact path must arrive instead.
    eval(".menubar.file.recent invoke 1");
    EXPECT_EQ(calls.data, std::vector<std::string>{"/d/b [1].spm"});
}

TEST_F(ControlWindowTest, ThresholdHeightIsShownBesideItsSlider)
{
    eval("set ::threshold_nm {1.25 nm}");
    EXPECT_EQ(eval("winfo parent .height_threshold.nm"), ".height_threshold");
    EXPECT_EQ(eval("winfo manager .height_threshold.nm"), "pack");
    // Reads through the label's own -textvariable, so it checks what the label displays and not
    // just that the variable was set.
    EXPECT_EQ(eval("set [.height_threshold.nm cget -textvariable]"), "1.25 nm");
    eval("set ::threshold_nm {0.8 nm}");
    EXPECT_EQ(eval("set [.height_threshold.nm cget -textvariable]"), "0.8 nm");
}

// The frame slider spans the frames of the movie loaded, one frame a step, and stands still for
// an image; each frame it takes goes to the program once.
TEST_F(ControlWindowTest, FrameSliderSpansTheMoviesFramesInWholeSteps)
{
    eval("::orvisk::movie_frames 32");
    EXPECT_EQ(eval(".frame.scale cget -to"), "32");
    EXPECT_EQ(eval(".framelabel cget -text"), "Movie frame (1 to 32)");
    EXPECT_EQ(eval(".frame.scale instate disabled"), "0");
    // 7.4 and 7.45 both round to frame 7, so the second move changes nothing and must not call
    // show_frame again.
    eval(".frame.scale set 7.4");
    eval(".frame.scale set 7.45");
    EXPECT_EQ(get("frame"), "7");
    // Plays a number typed into the field: 40 lies past the last frame and is brought down to 32.
    // With the moves above, that makes exactly two calls, 7 and 32.
    eval("set ::vell::shown(.frame) 40; ::vell::typed .frame");
    EXPECT_EQ(get("frame"), "32");
    EXPECT_EQ(calls.frame, (std::vector<float>{7.0f, 32.0f}));
    EXPECT_TRUE(calls.calculate_all.empty());
    // A count of 0 stands for an image: the scale is disabled and its upper end becomes 1.
    eval("::orvisk::movie_frames 0");
    EXPECT_EQ(eval(".frame.scale cget -to"), "1");
    EXPECT_EQ(eval(".frame.scale instate disabled"), "1");
    EXPECT_EQ(eval(".framelabel cget -text"), "Movie frame (not a movie)");
}

// The values of low and high in the cases differ from the default and from each other, so both
// writes are real changes. They are also exact in binary, which lets the result be compared with
// ==.
struct SliderCase {
    const char* name;
    float low;
    float high;
    // 1 for a setting whose change runs the pipeline at once, 0 for one that is only stored.
    int calls_per_write;
};

void PrintTo(const SliderCase& c, std::ostream* os) { *os << c.name; }

class SliderTest : public ControlWindowTest, public testing::WithParamInterface<SliderCase> {};

TEST_P(SliderTest, MovingTheSliderRunsThePipelineOncePerWriteOrNotAtAll)
{
    const SliderCase& c = GetParam();
    const std::string path = std::string(".") + c.name + ".scale";
    eval(path + " set " + std::to_string(c.low));
    eval(path + " set " + std::to_string(c.high));
    // Two writes were made, so the count is 2 for height_threshold and 0 for angle_step.
    EXPECT_EQ(calls.calculate_all.size(), static_cast<std::size_t>(2 * c.calls_per_write));
    EXPECT_EQ(std::stof(get(c.name)), c.high);
}

INSTANTIATE_TEST_SUITE_P(Settings, SliderTest,
                         testing::Values(SliderCase{"height_threshold", 0.25f, 0.75f, 1},
                                         SliderCase{"dilation", 1.0f, 2.5f, 1},
                                         SliderCase{"angle_step", 5.0f, 30.0f, 0},
                                         SliderCase{"pixel_step", 0.5f, 2.0f, 0}),
                         [](const testing::TestParamInfo<SliderCase>& info) { return info.param.name; });

TEST_F(ControlWindowTest, CheckButtonsRunThePipelineOncePerClick)
{
    eval(".substrate_fit invoke");
    eval(".median_filter invoke");
    eval(".show_labels invoke");
    // The callback receives the new state of the switch. The defaults are 1, 1 and 0, so one click
    // on each gives 0, 0 and 1.
    EXPECT_EQ(calls.calculate_all, (std::vector<float>{0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(int(substrate_fit), 0);
    EXPECT_EQ(int(median_filter), 0);
    EXPECT_EQ(int(show_labels), 1);
}

TEST_F(ControlWindowTest, VolumeFieldsTakeNumbersOnly)
{
    eval(".volume.min set 0.25; ::orvisk::commit_volume min_norm_volume");
    EXPECT_EQ(float(min_norm_volume), 0.25f);
    EXPECT_EQ(calls.calculate_all.size(), 1u);
    // If this text were ever evaluated, it would end the test process. As it is not a number, the
    // field must go back to 1 and the pipeline count must stay at 1.
    eval(".volume.max set {[exit 3]}; ::orvisk::commit_volume max_norm_volume");
    EXPECT_EQ(float(max_norm_volume), 1.0f);
    EXPECT_EQ(eval(".volume.max get"), "1");
    EXPECT_EQ(calls.calculate_all.size(), 1u);
    // Committing an unchanged value does not re-run the pipeline.
    eval("::orvisk::commit_volume min_norm_volume");
    EXPECT_EQ(calls.calculate_all.size(), 1u);
    // A program-side change shows in the field after the poll.
    max_norm_volume = 0.75f;
    Tclvar_mainloop();
    EXPECT_EQ(eval(".volume.max get"), "0.75");
}

TEST_F(ControlWindowTest, SaveTemplateDialogSetsTheFileNameOrQuit)
{
    // Holds spaces, brackets, braces and a dollar sign, all of which mean something to Tcl. It is
    // set with tcl_set rather than pasted into a script, so any damage would come from the code
    // under test.
    const std::string path = "/tmp/my templates/[t1] {a} $x.kvla";
    tcl_set(interp_, "next_save", path);
    eval("ask_user_for_save_template_filename");
    EXPECT_EQ(std::string(save_template_filename.value()), path);
    EXPECT_EQ(int(quit), 0);
    EXPECT_EQ(eval("lindex $::dialogs 0"), "save {Save template} .kvla");

    // An empty answer is a cancel: it sets quit and leaves the name chosen before in place.
    eval("set ::next_save {}; ask_user_for_save_template_filename");
    EXPECT_EQ(int(quit), 1);
    EXPECT_EQ(std::string(save_template_filename.value()), path);
}

TEST_F(ControlWindowTest, SaveTemplateDialogOffersAnUnusedName)
{
    TempDir dir;
    tcl_set(interp_, "::orvisk::directory", dir.path());
    // Replaces the stub for this test to catch the suggested name, and always cancels. SetUp
    // defines the usual stub again for the next test.
    eval(
        "proc ::orvisk::choose_save_file {title types extension initial} {"
        "  set ::offered $initial; return {} }");
    eval("ask_user_for_save_template_filename");
    EXPECT_EQ(get("offered"), "template-1.kvla");
    // With numbers 1 and 2 taken on disk, the next free name is template-3.kvla.
    dir.write("template-1.kvla", "KVLA");
    dir.write("template-2.kvla", "KVLA");
    eval("ask_user_for_save_template_filename");
    EXPECT_EQ(get("offered"), "template-3.kvla");
}

TEST_F(ControlWindowTest, SaveTemplatePathTheProgramWouldCutIsRefused)
{
    // Copied into a string, so that the old text is still there to compare after the dialog has
    // run.
    const std::string before = save_template_filename.value();
    // The path is 140 characters long: 5 for "/tmp/", 130 for the name and 5 for ".kvla". It is
    // treated like a cancel, with quit set and the old name kept, and a message is shown as well.
    tcl_set(interp_, "next_save", "/tmp/" + std::string(130, 'd') + ".kvla");
    eval("ask_user_for_save_template_filename");
    EXPECT_EQ(int(quit), 1);
    EXPECT_EQ(save_template_filename.value(), before);
    // The braces come from Tcl's list form, as the title is one list element that contains spaces.
    EXPECT_EQ(get("messages"), "{Path too long}");
}

TEST_F(ControlWindowTest, DataDialogSetsTheDataFileAndCancelKeepsTheWindow)
{
    // The stub's answer is still empty here, so this is a cancel; unlike the save-template dialog,
    // it must leave quit at 0.
    eval("ask_user_for_data_filename");
    EXPECT_TRUE(calls.data.empty());
    EXPECT_EQ(int(quit), 0);
    tcl_set(interp_, "next_open", "/data/scan [1].spm");
    eval("ask_user_for_data_filename");
    EXPECT_EQ(calls.data, std::vector<std::string>{"/data/scan [1].spm"});
    EXPECT_EQ(eval("lindex $::dialogs 0"), "open {Open data} 0");
}

TEST_F(ControlWindowTest, FileFiltersListEverySupportedFormat)
{
    // The answer is empty, so no file is opened; the call only makes the script hand its file
    // types to the stub.
    eval(".actions.open invoke");
    const std::string types = get("dialog_types");
    EXPECT_EQ(eval("lindex $::dialog_types end"), "{All files} *");
    EXPECT_EQ(eval("lindex $::dialog_types 0 0"), "All supported files");
    // The test below is exact list membership, not glob matching, so ".tif" and ".TIF" must both
    // be listed. The braces around each pattern keep [0-9] from being read as a command.
    for (const char* pattern : {".grd",  ".kvla", ".kvlb", ".spm", ".[0-9][0-9][0-9]",
                                ".tfr",  ".bcr",  ".bcrf", ".txt", "*1",
                                "*5",    ".top",  ".stp",  ".f1",  ".tif",
                                ".tiff", ".png",  ".jpg",  ".bmp", ".gif",
                                ".pgm",  ".TIF"}) {
        EXPECT_EQ(eval(std::string("expr {{") + pattern + "} in [lindex $::dialog_types 0 1]}"), "1") << pattern;
    }
    for (const char* family : {"Surfer grids DSAA/DSBB", "KVLA/KVLB grids", "Nanoscope", "Topo", "SPIP",
                               "RHK text export", "Hamburg", "WSxM", "Raster images"}) {
        EXPECT_NE(types.find(family), std::string::npos) << family;
    }
    // Every row of the format table: its patterns among all supported files and
    // under its family's own entry, which sits between the first and the last.
    for (const GridFormat& format : gridFormats()) {
        const std::string family = format.dialog_family;
        // lsearch returns -1 for a family without an entry, which the check for an index above 0
        // also catches.
        const std::string entry = eval("lsearch -index 0 -exact $::dialog_types {" + family + "}");
        EXPECT_GT(std::stoi(entry), 0) << family;
        EXPECT_LT(std::stoi(entry), std::stoi(eval("llength $::dialog_types")) - 1) << family;
        std::istringstream patterns(format.patterns);
        // The patterns of a row are one string separated by white space, and each is looked up on
        // its own.
        for (std::string pattern; patterns >> pattern;) {
            EXPECT_EQ(eval("expr {{" + pattern + "} in [lindex $::dialog_types 0 1]}"), "1") << pattern;
            EXPECT_EQ(eval("expr {{" + pattern + "} in [lindex $::dialog_types " + entry + " 1]}"), "1")
                << family << " " << pattern;
        }
    }
}

TEST_F(ControlWindowTest, LoadTemplatesLoadsEveryChosenFile)
{
    // Built with "list", so that names with spaces, brackets and braces each stay one element.
    eval("set ::next_open [list {/t/one.tif} {/t/two [2] {x}.grd}]; .actions.templates invoke");
    EXPECT_EQ(calls.load_template, (std::vector<std::string>{"/t/one.tif", "/t/two [2] {x}.grd"}));
    EXPECT_EQ(eval("lindex $::dialogs 0"), "open {Load templates} 1");
    // The same action through the File menu, now cancelled: the count must stay at 2.
    eval("set ::next_open {}; .menubar.file invoke 1");
    EXPECT_EQ(calls.load_template.size(), 2u);
}

TEST_F(ControlWindowTest, SaveReportClearsTheCancelFlagAndStartsTheRun)
{
    // The cancel flag is raised first, as if left over from an earlier run, and the dialog is
    // cancelled, so no report may start.
    eval("set ::save_cancel 1; set ::next_save {}; .actions.save invoke");
    EXPECT_TRUE(calls.report.empty());
    // This time a name is chosen, and the values recorded inside the run must be save_cancel 0 and
    // save 1.
    eval("set ::next_save {/r/report $1.csv}; .menubar.file invoke 2");
    EXPECT_EQ(calls.report, std::vector<std::string>{"/r/report $1.csv"});
    EXPECT_EQ(calls.save_cancel_during_report, 0);
    EXPECT_EQ(calls.save_during_report, 1);
    EXPECT_EQ(eval("lindex $::dialogs end"), "save {Save report} .csv");
}

TEST_F(ControlWindowTest, EmptyReportNameFromAScriptReachesTheRun)
{
    // Sets the variable directly, without the dialog. Here an empty name does start a run, whereas
    // an empty answer from the dialog does not.
    eval("set savefilename {}");
    EXPECT_EQ(calls.report, std::vector<std::string>{""});
}

TEST_F(ControlWindowTest, ProgressIsShownDuringARunAndFollowsTheCounters)
{
    // "winfo manager" is empty while the widget is not laid out, so it tells whether the progress
    // panel is on show.
    EXPECT_EQ(eval("winfo manager .progress"), "");
    eval("track_progress");
    EXPECT_EQ(eval("winfo manager .progress"), "pack");
    EXPECT_EQ(eval(".actions.save instate disabled"), "1");
    // Set from the C++ side; the bars follow once Tclvar_mainloop has passed the values on to Tcl.
    comp_count = 4;
    comp_id = 2;
    temp_count = 3;
    temp_id = 3;
    Tclvar_mainloop();
    EXPECT_EQ(eval(".progress.objects cget -value"), "2");
    EXPECT_EQ(eval(".progress.objects cget -maximum"), "4");
    EXPECT_EQ(eval(".progress.templates cget -value"), "3");
    EXPECT_EQ(eval("set ::orvisk::progress_text(objects)"), "2 of 4");
    // Cancel only raises the flag; the panel goes away when done_tracking_progress is called.
    eval(".progress.cancel invoke");
    EXPECT_EQ(int(save_cancel), 1);
    eval("done_tracking_progress");
    EXPECT_EQ(eval("winfo manager .progress"), "");
    EXPECT_EQ(eval(".actions.save instate disabled"), "0");
}

TEST_F(ControlWindowTest, QuitButtonAndClosingTheWindowSetQuit)
{
    eval(".actions.quit invoke");
    EXPECT_EQ(int(quit), 1);
    // Cleared so that the second way of quitting is tested on its own.
    eval("set ::quit 0");
    // "wm protocol" returns the script registered for a close request; evaluating it does what the
    // window manager would cause. The window must survive, as closing only sets quit.
    eval("eval [wm protocol . WM_DELETE_WINDOW]");
    EXPECT_EQ(int(quit), 1);
    EXPECT_EQ(eval("winfo exists ."), "1");
}

TEST_F(ControlWindowTest, TemplateMenuOffersLoadedNamesAsPlainText)
{
    // Contains a command, braces and a variable, so the name would be altered or run if the menu
    // built a script from it as plain text.
    const std::string name = "t [exit 3] {x} $y.tif";
    // Fatal on failure, because the steps below rely on the new entry being the last one in the
    // menu.
    ASSERT_EQ(template_list.addEntry(name.c_str()), 0);
    eval(".template_preview.menu invoke [.template_preview.menu index end]");
    EXPECT_EQ(calls.preview, std::vector<std::string>{name});
    EXPECT_EQ(get("template_preview"), name);
    // An assignment in the program reaches the preview callback as well, after the poll. It also
    // puts the default back, which TearDown does not do for this variable.
    template_preview = "none";
    Tclvar_mainloop();
    EXPECT_EQ(calls.preview, (std::vector<std::string>{name, "none"}));
    // The list is shared by the whole process, so the entry is removed to keep it out of later
    // tests.
    EXPECT_EQ(template_list.deleteEntry(name.c_str()), 0);
}

}  // namespace
