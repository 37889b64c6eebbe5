// Linked variables against a real Tcl interpreter (no Tk): traces, the poll, callbacks, the
// registries and the choice lists. Widgets are left to tclvar_widget_test.cpp.
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Tclvar.h"
#include "Tclvar_widgets.h"
#include "tcl_support.h"

namespace {

// Nine significant digits identify a float exactly, so a test can turn the recorded text back with
// std::stof and compare it with ==.
void record_float(float value, void* user_data)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    static_cast<Recorder*>(user_data)->calls.push_back(text);
}

// Each test gets its own interpreter. Linked objects declared in a test body are destroyed when
// the body returns, before TearDown runs, so their destructors still meet a living interpreter.
class TclvarTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Tcl's library has to be initialised by this call before the first interpreter is
        // created.
        Tcl_FindExecutable(nullptr);
        interp_ = Tcl_CreateInterp();
    }
    void TearDown() override
    {
        // Detaching comes first so that the linked variables hold no pointer to an interpreter
        // that is about to be deleted. It also lets the next test start unattached, which
        // PollWithoutInterpreterFails depends on.
        Tclvar_detach();
        Tcl_DeleteInterp(interp_);
    }
    // Must return void because ASSERT_EQ returns from the enclosing function on failure. That
    // leaves only this helper: the calling test body goes on after a failed init.
    void attach() { ASSERT_EQ(Tclvar_init(interp_), 0); }
    std::string get(const char* name) { return tcl_get(interp_, name); }
    void set(const char* name, const std::string& value) { tcl_set(interp_, name, value); }
    std::string eval(const std::string& script) { return tcl_eval(interp_, script); }

    Tcl_Interp* interp_ = nullptr;
    // A fixture member, so it outlives the linked objects in the test body that hold its address
    // as their callback data.
    Recorder recorder_;
};

TEST_F(TclvarTest, IntAssignmentReachesTclAndCallbackOnlyAtNextPoll)
{
    Tclvar_int count("count", 0, record_int, &recorder_);
    attach();
    // Assignment touches only the program's side: value() is now 7 while last() and the Tcl
    // variable stay at 0. That difference is what the poll looks for.
    count = 7;
    EXPECT_EQ(get("count"), "0");
    EXPECT_EQ(count.last(), 0);
    EXPECT_TRUE(recorder_.calls.empty());

    EXPECT_EQ(Tclvar_mainloop(), 0);
    EXPECT_EQ(get("count"), "7");
    // The poll writes a variable that also carries a write trace, yet one change must give exactly
    // one callback.
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{"7"});
    EXPECT_EQ(count.value(), 7);
    EXPECT_EQ(count.last(), 7);

    // Nothing changed since: the poll writes nothing and runs no callback.
    EXPECT_EQ(Tclvar_mainloop(), 0);
    EXPECT_EQ(recorder_.calls.size(), 1u);
}

TEST_F(TclvarTest, FloatIsPublishedWithSixSignificantDigits)
{
    Tclvar_float ratio("ratio", 0.0f, record_float, &recorder_);
    attach();
    ratio = 0.123456789f;
    // The poll publishes 0.123456789 as "0.123457", and the object then takes over the rounded
    // number. value() and last() therefore both equal 0.123457f afterwards, not the number that
    // was assigned.
    Tclvar_mainloop();
    EXPECT_EQ(get("ratio"), "0.123457");
    EXPECT_EQ(ratio.value(), 0.123457f);
    EXPECT_EQ(ratio.last(), 0.123457f);
    ASSERT_EQ(recorder_.calls.size(), 1u);
    EXPECT_EQ(std::stof(recorder_.calls[0]), 0.123457f);
}

TEST_F(TclvarTest, FloatBeyondItsRangeBecomesInfinite)
{
    Tclvar_float ratio("ratio", 0.0f);
    attach();
    // 1e300 is a valid double but far above the largest float, about 3.4e38. It has to arrive as
    // infinity without being refused as text that is not a number; 1e-300 is below the smallest
    // float and arrives as zero.
    eval("set ratio 1e300");
    EXPECT_EQ(float(ratio), std::numeric_limits<float>::infinity());
    eval("set ratio -1e300");
    EXPECT_EQ(float(ratio), -std::numeric_limits<float>::infinity());
    eval("set ratio 1e-300");
    EXPECT_EQ(float(ratio), 0.0f);
}

TEST_F(TclvarTest, EveryScriptWriteRunsTheCallbackEvenWithTheSameValue)
{
    Tclvar_int flag("flag", 0, record_int, &recorder_);
    Tclvar_float level("level", 0.0f, record_float, &recorder_);
    attach();
    // Script writes arrive through the trace, which does not compare with the previous value, so
    // two equal writes give two callbacks. The poll differs: it skips a value equal to last().
    eval("set flag 3; set flag 3; set level 2.5; set level 2.5");
    // The parentheses around the vector keep the preprocessor from splitting the braced list at
    // its commas into extra macro arguments.
    EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"3", "3", "2.5", "2.5"}));
    EXPECT_EQ(int(flag), 3);
    EXPECT_EQ(flag.last(), 3);
    EXPECT_EQ(float(level), 2.5f);
}

// One row per numeric class. The label also becomes the test name suffix, so it must be unique and
// made of characters allowed in a test name.
struct NotANumberCase {
    const char* label;
    bool is_float;
    const char* warning;
};

// GoogleTest finds this overload by argument type. Without it a failing case would be printed as
// the raw bytes of the struct.
void PrintTo(const NotANumberCase& c, std::ostream* os) { *os << c.label; }

class NotANumberTest : public TclvarTest, public testing::WithParamInterface<NotANumberCase> {};

TEST_P(NotANumberTest, WarnsKeepsTheValueAndStillRunsTheCallback)
{
    // Both objects exist in either case and both start at 4, so the kept value is recorded as "4"
    // whichever class is under test, and the other object can be checked for staying untouched.
    const NotANumberCase& c = GetParam();
    Tclvar_int whole("whole", 4, record_int, &recorder_);
    Tclvar_float real("real", 4.0f, record_float, &recorder_);
    attach();
    const char* name = c.is_float ? "real" : "whole";
    // The inner braces make "4 apples" a single Tcl value. It begins with a valid number, so a
    // conversion that stops at the first bad character would accept it; the expected warning shows
    // that the whole text has to be numeric.
    const std::string err = captured_stderr([&] { eval(std::string("set ") + name + " {4 apples}"); });
    EXPECT_EQ(err, c.warning);
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{"4"});
    EXPECT_EQ(int(whole), 4);
    EXPECT_EQ(float(real), 4.0f);
}

INSTANTIATE_TEST_SUITE_P(Values, NotANumberTest,
                         testing::Values(NotANumberCase{"int", false, "Warning!  whole not int from Tcl\n"},
                                         NotANumberCase{"float", true, "Warning!  real not double from Tcl\n"}),
                         [](const testing::TestParamInfo<NotANumberCase>& info) { return info.param.label; });

TEST_F(TclvarTest, InitOverwritesScriptValuesWithoutRunningCallbacks)
{
    set("count", "99");
    set("ratio", "0.9");
    // Both Tcl variables already hold other values here. Init lets the program's value win, so 99
    // becomes 5 and 0.9 becomes 0.25, and its own writes are not reported as changes.
    Tclvar_int count("count", 5, record_int, &recorder_);
    Tclvar_float ratio("ratio", 0.25f, record_float, &recorder_);
    attach();
    EXPECT_EQ(get("count"), "5");
    EXPECT_EQ(get("ratio"), "0.25");
    EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(TclvarTest, ObjectConstructedAfterInitIsTracedButLeavesTheVariableAlone)
{
    // The order is reversed on purpose: with an interpreter already attached, the constructor
    // itself sets the trace. It does not publish the initial 5, so the variable stays unset until
    // a script writes it.
    attach();
    Tclvar_int late("late", 5, record_int, &recorder_);
    EXPECT_EQ(get("late"), "<unset>");
    eval("set late 9");
    EXPECT_EQ(int(late), 9);
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{"9"});
}

TEST_F(TclvarTest, PollWithoutInterpreterFails)
{
    // An object is registered but no interpreter is attached, so the poll has to report failure
    // with -1 and not try to publish.
    Tclvar_int count("count", 1);
    EXPECT_EQ(Tclvar_mainloop(), -1);
}

TEST_F(TclvarTest, DestroyedObjectIsUntracedAndRemovedFromThePoll)
{
    Recorder order;
    auto a = std::make_unique<Tclvar_int>("a", 0, record_int, &order);
    Tclvar_int b("b", 0, record_int, &order);
    Tclvar_int c("c", 0, record_int, &order);
    attach();
    // Destroyed after init, when its trace is already set. A trace left behind would make the
    // script write below call into a freed object. The registry goes from a, b, c to c, b.
    a.reset();
    eval("set a 5");  // no trace left behind
    b = 1;
    c = 2;
    Tclvar_mainloop();
    // The last object moved into the freed first place, so c is polled before b.
    EXPECT_EQ(order.calls, (std::vector<std::string>{"2", "1"}));
}

TEST_F(TclvarTest, ObjectsAreTakenInRegistrationOrder)
{
    Recorder order;
    Tclvar_int a("a", 0, record_int, &order);
    Tclvar_int b("b", 0, record_int, &order);
    Tclvar_int c("c", 0, record_int, &order);
    attach();
    // Assigned in the order c, a, b, but the poll walks the registry, so the callbacks come as 1,
    // 2, 3.
    c = 3;
    a = 1;
    b = 2;
    Tclvar_mainloop();
    EXPECT_EQ(order.calls, (std::vector<std::string>{"1", "2", "3"}));
}

// Fills one registry to its limit of 999 and checks the 1000th object stays unlinked.
struct RegistryCase {
    const char* label;
    // The void* signatures let one test body drive three unrelated classes. Each row must cast
    // back to the same class that its make function created.
    std::function<void*(const char*)> make;
    std::function<void(void*)> destroy;
    // Returns null for an object that found no place in the registry, which is how the test tells
    // linked from unlinked.
    std::function<const char*(void*)> name;
    // Only the first line of the refusal; the "Out of storage" line is the same for the three
    // classes and is appended in the test.
    const char* refused;
    const char* not_in_list;
};

void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.label; }

class RegistryLimitTest : public TclvarTest, public testing::WithParamInterface<RegistryCase> {};

TEST_P(RegistryLimitTest, HoldsAtMost999Objects)
{
    const RegistryCase& c = GetParam();
    std::vector<void*> objects;
    for (int i = 0; i < Tclvar_registry_limit; ++i) {
        // The text passed here lives only until the end of this statement, yet init later
        // publishes v998 under its name. The numeric classes therefore cannot depend on the
        // caller's buffer.
        objects.push_back(c.make(("v" + std::to_string(i)).c_str()));
    }
    void* extra = nullptr;
    // The constructor has no return value to signal failure, so refusal shows only in the message
    // and in the null name.
    const std::string refused = captured_stderr([&] { extra = c.make("extra"); });
    EXPECT_EQ(refused, std::string(c.refused) + "                          (Out of storage)\n");
    EXPECT_EQ(c.name(extra), nullptr);

    attach();
    // v998 is the 999th object, the last one that fits. Selectors without a widget are not written
    // by init, hence "<unset>" for them. The label is compared through std::string because == on
    // two char pointers would compare addresses.
    EXPECT_EQ(get("v998"), c.label == std::string("selector") ? "<unset>" : "0");
    EXPECT_EQ(get("extra"), "<unset>");

    // An unlinked object can still be destroyed; its destructor looks for itself in the registry,
    // does not find itself and says so.
    const std::string destroyed = captured_stderr([&] { c.destroy(extra); });
    EXPECT_EQ(destroyed, c.not_in_list);

    // A freed place takes a new object again.
    c.destroy(objects.back());
    // The last object has just been destroyed, so its pointer must leave the vector before the
    // final loop destroys the rest.
    objects.pop_back();
    void* again = c.make("again");
    EXPECT_NE(c.name(again), nullptr);
    objects.push_back(again);
    // The constructors take no registry argument: the registries are shared by the whole process.
    // Objects left over here would use up places in later tests.
    for (void* object : objects) {
        c.destroy(object);
    }
}

// The test body compares the label with "selector", so that label cannot be renamed here alone.
INSTANTIATE_TEST_SUITE_P(
    Classes, RegistryLimitTest,
    testing::Values(RegistryCase{"int", [](const char* n) -> void* { return new Tclvar_int(n, 0); },
                                 [](void* o) { delete static_cast<Tclvar_int*>(o); },
                                 [](void* o) { return static_cast<Tclvar_int*>(o)->name(); },
                                 "Tclvar_int::Tclvar_int(): Can't link to extra\n",
                                 "Tclvar_int::~Tclvar_int(): Internal error -- not in list\n"},
                    RegistryCase{"float", [](const char* n) -> void* { return new Tclvar_float(n, 0.0f); },
                                 [](void* o) { delete static_cast<Tclvar_float*>(o); },
                                 [](void* o) { return static_cast<Tclvar_float*>(o)->name(); },
                                 "Tclvar_float::Tclvar_float(): Can't link to extra\n",
                                 "Tclvar_float::~Tclvar_float(): Internal error -- not in list\n"},
                    RegistryCase{"selector",
                                 [](const char* n) -> void* { return new Tclvar_selector(n, nullptr, nullptr, ""); },
                                 [](void* o) { delete static_cast<Tclvar_selector*>(o); },
                                 [](void* o) { return static_cast<Tclvar_selector*>(o)->name(); },
                                 "Tclvar_selector::Tclvar_selector(): Can't link to extra\n",
                                 "Tclvar_selector::~Tclvar_selector(): Internal error -- not in list\n"}),
    [](const testing::TestParamInfo<RegistryCase>& info) { return info.param.label; });

TEST_F(TclvarTest, SelectorKeeps127CharactersButTheCallbackGetsTheFullText)
{
    Tclvar_selector path("path", nullptr, nullptr, "", record_text, &recorder_);
    attach();
    const std::string long_text(200, 'p');
    set("path", long_text);
    // The object keeps 127 of the 200 characters, in value() and last() alike. If only one were
    // cut, the poll would see a difference and overwrite the full text in Tcl with the short one.
    EXPECT_EQ(std::string(path.value()), long_text.substr(0, 127));
    EXPECT_EQ(std::string(path.last()), long_text.substr(0, 127));
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{long_text});
    // Equal texts: nothing to publish.
    Tclvar_mainloop();
    EXPECT_EQ(get("path"), long_text);
}

TEST_F(TclvarTest, SelectorCutsBeforeAMultiByteCharacter)
{
    Tclvar_selector path("path", nullptr, nullptr, "");
    // 126 letters plus a two-byte character make 128 bytes, so the limit of 127 falls between
    // those two bytes. The whole character is dropped and 126 bytes remain. The cut happens on
    // assignment, without an interpreter.
    path = (std::string(126, 'a') + "\xc3\xa9" + "tail").c_str();
    EXPECT_EQ(std::string(path.value()), std::string(126, 'a'));
}

TEST_F(TclvarTest, SelectorAssignmentIsPublishedAtTheNextPoll)
{
    Tclvar_selector name("name", nullptr, nullptr, "first", record_text, &recorder_);
    attach();
    EXPECT_EQ(get("name"), "<unset>");  // no widget: init does not write it
    name = "second";
    EXPECT_TRUE(recorder_.calls.empty());
    Tclvar_mainloop();
    EXPECT_EQ(get("name"), "second");
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{"second"});
    // A null pointer counts as empty text: the variable still exists afterwards and holds "", not
    // "<unset>".
    name = nullptr;
    Tclvar_mainloop();
    EXPECT_EQ(get("name"), "");
}

TEST_F(TclvarTest, SelectorThatCannotReadItsVariableKeepsItsValue)
{
    Tclvar_selector name("name", nullptr, nullptr, "kept", record_text, &recorder_);
    attach();
    // Writing an element turns name into an array, so the trace fires but there is no plain value
    // to read. Tcl_Eval is called directly because the eval helper would also judge the command's
    // status.
    const std::string err = captured_stderr([&] { Tcl_Eval(interp_, "set name(x) 1"); });
    EXPECT_EQ(err, "Warning!  Can't read name from Tcl\n");
    EXPECT_STREQ(name.value(), "kept");
    EXPECT_TRUE(recorder_.calls.empty());
}

TEST_F(TclvarTest, SetCallbackReplacesTheCallback)
{
    Tclvar_selector name("name", nullptr, nullptr, "");
    attach();
    // The callback is replaced after init, so the trace has to use whatever callback is current
    // when the write happens.
    name.setCallback(record_text, &recorder_);
    eval("set name x");
    EXPECT_EQ(recorder_.calls, std::vector<std::string>{"x"});
}

TEST_F(TclvarTest, ChoiceListRefusesDuplicatesAndKeepsAtMost500Entries)
{
    // No interpreter is attached: the list does its bookkeeping without one. addEntry returns 0
    // for added, 1 for full and 2 for already present.
    Tclvar_choice_list list;
    EXPECT_EQ(list.addEntry("a"), 0);
    EXPECT_EQ(list.addEntry("a"), 2);
    // Starts at 1 because "a" already takes one place: 1 + 499 = 500.
    for (int i = 1; i < Tclvar_choice_list::max_entries; ++i) {
        ASSERT_EQ(list.addEntry(("e" + std::to_string(i)).c_str()), 0);
    }
    EXPECT_EQ(list.entryCount(), 500);
    EXPECT_EQ(list.addEntry("one more"), 1);
    // Long names are compared as they are kept, so the same long name is not added twice.
    Tclvar_choice_list longs;
    const std::string long_name(150, 'n');
    EXPECT_EQ(longs.addEntry(long_name.c_str()), 0);
    EXPECT_EQ(longs.addEntry(long_name.c_str()), 2);
    // Deletion accepts the same 150-character text that was added, so callers need not shorten it
    // themselves.
    EXPECT_EQ(longs.deleteEntry(long_name.c_str()), 0);
}

TEST_F(TclvarTest, DeletingTheFirstOfThreeEntriesMovesTheLastIntoItsPlace)
{
    Tclvar_choice_list list;
    list.addEntry("first");
    list.addEntry("second");
    list.addEntry("third");
    EXPECT_EQ(list.deleteEntry("first"), 0);
    ASSERT_EQ(list.entryCount(), 2);
    // The list goes from first, second, third to third, second. An index is therefore valid only
    // until the next deletion.
    EXPECT_STREQ(list.entry(0), "third");
    EXPECT_STREQ(list.entry(1), "second");
    EXPECT_EQ(list.deleteEntry("first"), 1);
}

TEST_F(TclvarTest, BindListRefusesASecondListAndNull)
{
    Tclvar_choice_list one;
    Tclvar_choice_list two;
    // Declared after the lists, so it is destroyed before them and can still leave its list.
    // Binding through the constructor sets both sides: the selector's list and the list's count.
    Tclvar_selector menu("menu", nullptr, &one, "");
    EXPECT_EQ(menu.list(), &one);
    EXPECT_EQ(one.selectorCount(), 1);
    // The inner check runs inside the lambda so that the return value and the message of the same
    // call are both tested.
    std::string err = captured_stderr([&] { EXPECT_EQ(menu.bindList(&two), -1); });
    EXPECT_EQ(err, "Tclvar_selector::bindList:  Calling twice.\n");
    Tclvar_selector other("other", nullptr, nullptr, "");
    err = captured_stderr([&] { EXPECT_EQ(other.bindList(nullptr), -1); });
    EXPECT_EQ(err, "Tclvar_selector::bindList:  Calling with empty input.\n");
    // The codes follow the entry functions: 2 for a selector already in the list, 1 for one that
    // is not there or is null, 0 for success. Removal also clears the selector's own pointer to
    // the list.
    EXPECT_EQ(one.addSelector(&menu), 2);
    EXPECT_EQ(one.removeSelector(&other), 1);
    EXPECT_EQ(one.removeSelector(nullptr), 1);
    EXPECT_EQ(one.removeSelector(&menu), 0);
    EXPECT_EQ(menu.list(), nullptr);
}

TEST_F(TclvarTest, SelectorLeavesItsListWhenDestroyed)
{
    Tclvar_choice_list list;
    {
        // The inner block ends the selector's life while the list lives on; a stale pointer would
        // otherwise remain in the list.
        Tclvar_selector menu("menu", nullptr, &list, "");
        EXPECT_EQ(list.selectorCount(), 1);
    }
    EXPECT_EQ(list.selectorCount(), 0);
}

TEST_F(TclvarTest, FailedWidgetCommandFailsInitWithTheCommandText)
{
    // No Tk in this interpreter, so the check button cannot be made.
    Tclvar_int_with_button save("Save", "", 0);
    // The empty parent asks for a button in the main window, whereas a null parent asks for none.
    // Init is called directly because attach() would require success.
    std::string err = captured_stderr([&] { EXPECT_EQ(Tclvar_init(interp_), -1); });
    EXPECT_EQ(err,
              "Tcl_Eval(checkbutton .save -text Save -variable Save -anchor w) failed: "
              "invalid command name \"checkbutton\"\n");
}

TEST_F(TclvarTest, ButtonWithoutParentIsAPlainLinkedInt)
{
    Tclvar_int_with_button quit("quit", nullptr, 0, record_int, &recorder_);
    EXPECT_EQ(quit.widgetPath(), nullptr);
    attach();
    EXPECT_EQ(get("quit"), "0");
    eval("set quit 1");
    EXPECT_EQ(int(quit), 1);
    quit = 0;
    Tclvar_mainloop();
    EXPECT_EQ(get("quit"), "0");
    // The "1" came from the script's write through the trace, the "0" from the assignment
    // published by the poll.
    EXPECT_EQ(recorder_.calls, (std::vector<std::string>{"1", "0"}));
}

TEST_F(TclvarTest, DetachForgetsTheInterpreter)
{
    Tclvar_int count("count", 0, record_int, &recorder_);
    attach();
    Tclvar_detach();
    EXPECT_EQ(Tclvar_interpreter(), nullptr);
    // The interpreter itself is still alive and runs the script, so the silent recorder shows that
    // detaching removed the trace. TearDown detaches a second time, which must work with no
    // interpreter set.
    eval("set count 4");
    EXPECT_TRUE(recorder_.calls.empty());
    EXPECT_EQ(Tclvar_mainloop(), -1);
}

}  // namespace
