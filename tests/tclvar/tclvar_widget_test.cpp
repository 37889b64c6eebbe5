// The Tk widgets of the linked variables, under a real X server: paths, labels, packing order,
// the selector menus, and texts from outside that must stay plain text in menus and variables.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Tclvar.h"
#include "Tclvar_widgets.h"
#include "tcl_support.h"
// After gtest: X11 headers define None and Bool.
#include <tk.h>

namespace {

// Six significant digits are enough here because the tests compare short slider values as text,
// such as "0.733".
void record_float(float value, void* user_data)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    static_cast<Recorder*>(user_data)->calls.push_back(text);
}

class WidgetTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("DISPLAY") == nullptr) {
            // Skipping leaves SetUp at once, but GoogleTest still runs TearDown, which is why that
            // function checks interp_ for null.
            GTEST_SKIP() << "needs an X server ($DISPLAY)";
        }
        Tcl_FindExecutable(nullptr);
        interp_ = Tcl_CreateInterp();
        // Tcl_Init loads Tcl's script library, which Tk's own start-up needs, so it has to succeed
        // before Tk_Init.
        ASSERT_EQ(Tcl_Init(interp_), TCL_OK) << Tcl_GetStringResult(interp_);
        ASSERT_EQ(Tk_Init(interp_), TCL_OK) << Tcl_GetStringResult(interp_);
        // ORVISK_SCRIPTS_DIR is joined to its neighbours by the preprocessor and must be a string
        // literal. The braces keep a path with spaces in one word.
        eval("source {" ORVISK_SCRIPTS_DIR "/vell_widgets.tcl}");
    }
    void TearDown() override
    {
        if (interp_ != nullptr) {
            Tclvar_detach();
            Tcl_DeleteInterp(interp_);
        }
    }
    void attach() { ASSERT_EQ(Tclvar_init(interp_), 0); }
    std::string eval(const std::string& script) { return tcl_eval(interp_, script); }
    std::string get(const char* name) { return tcl_get(interp_, name); }

    // The labels of a menu's command entries, in menu order.
    std::vector<std::string> menu_labels(const std::string& menu)
    {
        std::vector<std::string> labels;
        const std::string last = eval(menu + " index end");
        // Tk answers "none" for the last index of an empty menu, and std::stoi would throw on
        // that.
        if (last == "none") {
            return labels;
        }
        for (int i = 0; i <= std::stoi(last); ++i) {
            // Separators and tear-off entries have no -label option, so asking them for one would
            // be a Tcl error.
            if (eval(menu + " type " + std::to_string(i)) == "command") {
                labels.push_back(eval(menu + " entrycget " + std::to_string(i) + " -label"));
            }
        }
        return labels;
    }

    // Invokes the command entry whose label is exactly the text, as a click on it would.
    void invoke_entry(const std::string& menu, const std::string& label)
    {
        const std::vector<std::string> labels = menu_labels(menu);
        const std::string last = eval(menu + " index end");
        for (int i = 0; i <= std::stoi(last); ++i) {
            const std::string index = std::to_string(i);
            // Labels are compared in C++ and the entry is invoked by number. Handing the label to
            // Tk as an index would let "end", "0" or "t*" select a different entry.
            if (eval(menu + " type " + index) == "command" && eval(menu + " entrycget " + index + " -label") == label) {
                eval(menu + " invoke " + index);
                return;
            }
        }
        // Does not stop the test; the checks after the call still run and show the unchanged
        // value.
        ADD_FAILURE() << "no menu entry " << label;
    }

    Tcl_Interp* interp_ = nullptr;
    Recorder recorder_;
};

// One row per naming case: the inputs are name and parent, the expected results path and text. The
// label only names the test.
struct ButtonCase {
    const char* label;
    const char* name;
    const char* parent;
    const char* path;
    const char* text;
};

void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.label; }

class ButtonPathTest : public WidgetTest, public testing::WithParamInterface<ButtonCase> {};

TEST_P(ButtonPathTest, ButtonTakesTheLastNamePartInLowerCase)
{
    const ButtonCase& c = GetParam();
    // The dotted case places its button inside this frame, so the frame has to exist before init
    // creates the widget.
    eval("frame .f");
    Tclvar_int_with_button button(c.name, c.parent, 0, record_int, &recorder_);
    // The path is known before init. For "opts.Verbose" in ".f" the last part is lowered to give
    // ".f.verbose", since Tk refuses window names that begin with a capital; the button text keeps
    // "Verbose" and the variable keeps the full name.
    EXPECT_STREQ(button.widgetPath(), c.path);
    attach();
    EXPECT_EQ(eval(std::string("winfo class ") + c.path), "Checkbutton");
    EXPECT_EQ(eval(std::string(c.path) + " cget -text"), c.text);
    EXPECT_EQ(eval(std::string(c.path) + " cget -variable"), c.name);
    // Drops whatever init may have recorded, so only the click below is counted.
    recorder_.calls.clear();
    eval(std::string(c.path) + " invoke");
    EXPECT_EQ(int(button), 1);
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{"1"});
}

INSTANTIATE_TEST_SUITE_P(Names, ButtonPathTest,
                         testing::Values(ButtonCase{"plain", "Save", "", ".save", "Save"},
                                         ButtonCase{"dotted", "opts.Verbose", ".f", ".f.verbose", "Verbose"}),
                         [](const testing::TestParamInfo<ButtonCase>& info) { return info.param.label; });

TEST_F(WidgetTest, SlidersArePackedLabelFirstInRegistrationOrder)
{
    Tclvar_float_with_scale first("first", "", 0.0f, 1.0f, 0.4f, record_float, &recorder_);
    Tclvar_float_with_scale second("second", "", 1.0f, 90.0f, 10.0f);
    EXPECT_STREQ(first.labelPath(), ".firstlabel");
    attach();
    // Each slider packs its label just before itself, and the sliders follow the order in which
    // the objects were constructed.
    EXPECT_EQ(eval("pack slaves ."), ".firstlabel .first .secondlabel .second");
    EXPECT_EQ(eval(".firstlabel cget -text"), "first");
    EXPECT_EQ(eval(".first.scale cget -from") + " " + eval(".first.scale cget -to"), "0 1");
    EXPECT_EQ(eval(".first.value get"), "0.4");

    // Moving the slider writes a short number within the range and runs the callback once.
    recorder_.calls.clear();
    // 0.73333333 is written as "0.733". The write updates both the variable and the object but
    // must run the callback only once. The later 7 lies above the range 0 to 1 and becomes 1.
    eval("::vell::slid .first 0.73333333");
    EXPECT_EQ(get("first"), "0.733");
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{"0.733"});
    eval("::vell::slid .first 7");
    EXPECT_EQ(get("first"), "1");

    // A program-side change shows in the slider and the value field after the poll.
    first = 0.25f;
    Tclvar_mainloop();
    EXPECT_EQ(eval(".first.value get"), "0.25");
    // The slider's position is kept apart from the text in the value field, so both are checked
    // after a change made by the program.
    EXPECT_EQ(eval("set ::vell::position(.first)"), "0.25");
}

TEST_F(WidgetTest, TypedSliderValueIsCheckedAndKeptInRange)
{
    Tclvar_float_with_scale step("step", "", 0.25f, 5.0f, 5.0f, record_float, &recorder_);
    attach();
    recorder_.calls.clear();
    // Replaces the field's content and then calls the handler for typed input directly, without
    // simulating key presses.
    eval(".step.value delete 0 end; .step.value insert 0 1.5; ::vell::typed .step");
    EXPECT_EQ(get("step"), "1.5");
    // The braces put the brackets into the field as plain characters. The handler must reject the
    // text without evaluating it, as running it would end the test process, and put 1.5 back into
    // the field.
    eval(".step.value delete 0 end; .step.value insert 0 {[exit 3]}; ::vell::typed .step");
    EXPECT_EQ(get("step"), "1.5");
    EXPECT_EQ(eval(".step.value get"), "1.5");
    eval(".step.value delete 0 end; .step.value insert 0 -4; ::vell::typed .step");
    EXPECT_EQ(get("step"), "0.25");
    // The rejected text leaves no record: 1.5 was accepted, and -4 was raised to the lower limit
    // 0.25.
    EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"1.5", "0.25"}));
}

TEST_F(WidgetTest, DestroyingASliderRemovesItAndItsLabel)
{
    auto scale = std::make_unique<Tclvar_float_with_scale>("gone", "", 0.0f, 1.0f, 0.5f);
    attach();
    // The two answers of 0 or 1 are joined as text, so "11" means that both the slider and its
    // label exist.
    EXPECT_EQ(eval("winfo exists .gone") + eval("winfo exists .gonelabel"), "11");
    scale.reset();
    EXPECT_EQ(eval("winfo exists .gone") + eval("winfo exists .gonelabel"), "00");
    eval("set gone 0.3");  // its traces are gone too
}

TEST_F(WidgetTest, SelectorMenuHasEntriesAddedBeforeAndAfterInit)
{
    Tclvar_choice_list list;
    list.addEntry("alpha");
    list.addEntry("beta");
    Tclvar_selector choice("choice", "", &list, "none", record_text, &recorder_);
    attach();
    EXPECT_EQ(eval("winfo class .choice"), "Menubutton");
    EXPECT_EQ(eval(".choice cget -textvariable"), "choice");
    EXPECT_EQ(eval(".choicelabel cget -text"), "choice");
    EXPECT_EQ(eval("pack slaves ."), ".choicelabel .choice");
    // A selector with a widget has its text published by init, unlike one without a widget, whose
    // variable stays unset.
    EXPECT_EQ(get("choice"), "none");
    EXPECT_NE(eval("bind .choice <Button-3>").find("newvalue_dialogue choice"), std::string::npos);
    EXPECT_EQ(menu_labels(".choice.menu"), (std::vector<std::string>{"alpha", "beta"}));

    // With the menu already built, a new entry must appear in it at once. The refused duplicate on
    // the next line must not reach the menu either.
    EXPECT_EQ(list.addEntry("gamma"), 0);
    EXPECT_EQ(list.addEntry("gamma"), 2);
    EXPECT_EQ(menu_labels(".choice.menu"), (std::vector<std::string>{"alpha", "beta", "gamma"}));

    recorder_.calls.clear();
    invoke_entry(".choice.menu", "beta");
    EXPECT_EQ(get("choice"), "beta");
    EXPECT_STREQ(choice.value(), "beta");
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{"beta"});

    // The menu keeps its order and becomes beta, gamma, while the list moves its last entry into
    // the freed place and becomes gamma, beta. A list index therefore cannot serve as a menu
    // index.
    EXPECT_EQ(list.deleteEntry("alpha"), 0);
    EXPECT_EQ(menu_labels(".choice.menu"), (std::vector<std::string>{"beta", "gamma"}));
}

TEST_F(WidgetTest, SelectorBuiltAfterInitGetsTheListEntries)
{
    attach();
    Tclvar_choice_list list;
    list.addEntry("one");
    Tclvar_selector late("late", "", nullptr, "none");
    // With an interpreter attached, the constructor builds the widget itself. Binding the list
    // afterwards has to copy the entries it already holds into the menu.
    EXPECT_TRUE(late.built());
    EXPECT_EQ(late.bindList(&list), 0);
    EXPECT_EQ(menu_labels(".late.menu"), std::vector<std::string>{"one"});
}

TEST_F(WidgetTest, DeletingAnEntryNeverTakesAnotherWhoseLabelMatchesAsAPattern)
{
    Tclvar_choice_list list;
    Tclvar_selector choice("choice", "", &list, "none");
    attach();
    // These names double as Tk menu indices. Used as an index, "t*" would match "t1.tif", "end"
    // would mean the last entry, "0" the first, and "@0" a pixel position, so each deletion below
    // could remove the wrong entry.
    for (const char* name : {"t1.tif", "t*", "end", "0", "@0", "last"}) {
        list.addEntry(name);
    }
    EXPECT_EQ(list.deleteEntry("t*"), 0);
    EXPECT_EQ(list.deleteEntry("end"), 0);
    EXPECT_EQ(list.deleteEntry("0"), 0);
    EXPECT_EQ(menu_labels(".choice.menu"), (std::vector<std::string>{"t1.tif", "@0", "last"}));
}

TEST_F(WidgetTest, NewValueDialogueWritesTheTypedText)
{
    Tclvar_selector choice("choice", "", nullptr, "none", record_text, &recorder_);
    attach();
    eval("newvalue_dialogue choice");
    EXPECT_EQ(eval(".vell_newvalue.f.entry get"), "none");
    // The braces keep the brackets and the dollar sign literal in this script. Pressing OK must
    // write the text unchanged, with no further substitution, and close the dialogue.
    eval("set ::vell::newvalue {my [own] $name}; .vell_newvalue.f.buttons.ok invoke");
    EXPECT_EQ(get("choice"), "my [own] $name");
    EXPECT_EQ(eval("winfo exists .vell_newvalue"), "0");
    eval(
        "newvalue_dialogue choice; set ::vell::newvalue other; .vell_newvalue.f.buttons.cancel "
        "invoke");
    // Cancelling discards the typed "other" and leaves the earlier value in place.
    EXPECT_EQ(get("choice"), "my [own] $name");
}

// Texts from outside (template file names) shown in a menu and chosen by the user.
class HostileNameTest : public WidgetTest, public testing::WithParamInterface<const char*> {};

TEST_P(HostileNameTest, MenuEntryShowsAndSetsTheExactTextAndRunsNothing)
{
    const std::string name = GetParam();
    // Replaces exit and defines boom, so a name that gets executed leaves a mark in ran and does
    // not end the test process.
    eval("set ::ran 0; proc ::exit args {set ::ran exit}; proc ::boom args {set ::ran boom}");
    // Gives x a value so that a substituted "$x" would show up as a different label, not just as
    // an error about an unknown variable.
    eval("set x EXPANDED");
    Tclvar_choice_list list;
    Tclvar_selector choice("choice", "", &list, "none", record_text, &recorder_);
    attach();
    recorder_.calls.clear();
    ASSERT_EQ(list.addEntry(name.c_str()), 0);
    EXPECT_EQ(menu_labels(".choice.menu"), std::vector<std::string>{name});
    // Choosing the entry is a second chance for the name to be evaluated, since the menu command
    // runs only now. The variable, the object and the callback must all receive the exact text.
    invoke_entry(".choice.menu", name);
    EXPECT_EQ(get("choice"), name);
    EXPECT_EQ(std::string(choice.value()), name);
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{name});
    EXPECT_EQ(get("ran"), "0");
    EXPECT_EQ(list.deleteEntry(name.c_str()), 0);
    EXPECT_TRUE(menu_labels(".choice.menu").empty());
}

// Covers the characters with meaning to Tcl or Tk: unbalanced braces, command and variable
// substitution, quotes, backslash, comment sign, the % codes of bindings and the wildcard of menu
// indices.
INSTANTIATE_TEST_SUITE_P(Names, HostileNameTest,
                         testing::Values("}", "{", "[exit 3]", "$x", "\"", "with space", "a} [boom] {b", "back\\slash",
                                         "\"; boom; \"", "%W [boom]", "#comment", "t*"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // The names contain characters that GoogleTest does not allow in a
                             // test name, so the position is used.
                             return "case" + std::to_string(info.index);
                         });

TEST_F(WidgetTest, HostileVariableNameInABindingIsNotSubstituted)
{
    // Tk replaces %W in a binding script with the window's path before Tcl evaluates the result,
    // so this name has to survive two rounds of substitution.
    Tclvar_selector odd("odd%W[boom]", "", nullptr, "");
    attach();
    EXPECT_EQ(eval("winfo exists {.odd%W[boom]}"), "1");
    // Replaces the dialogue loaded in SetUp with one that only stores its argument, so the test
    // sees exactly what the binding passes on.
    eval(
        "set ::ran 0; proc ::boom args {set ::ran boom}; proc ::newvalue_dialogue {v} {set ::got "
        "$v}");
    // The update lets Tk finish creating and showing the window before the click is sent to it.
    eval("update; event generate {.odd%W[boom]} <Button-3>");
    EXPECT_EQ(get("got"), "odd%W[boom]");
    EXPECT_EQ(get("ran"), "0");
}

}  // namespace
