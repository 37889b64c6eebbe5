// Check buttons, sliders, menu selectors and the choice lists behind the menus.
#include "Tclvar_widgets.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Tclvar_internal.h"

using namespace tclvar_detail;

namespace {

// Button path: parent + "." + the part of the name after its last '.', first letter lower case.
char* button_path(const char* parent_path, const char* name)
{
    // A name such as "opts.Fog" under the parent ".panel" gives ".panel.fog". Only the part after
    // the last '.' is used, because a further dot in a Tk path would name a child of another
    // window.
    const char* dot = std::strrchr(name, '.');
    const char* tail = dot != nullptr ? dot + 1 : name;
    std::string path(parent_path);
    path += '.';
    path += tail;
    // Index of the first character after the joining dot, 7 for ".panel". Tk refuses window names
    // that start with an upper-case letter, hence the lowering. A name ending in '.' has an empty
    // tail, so the index equals the size and nothing is touched.
    const std::size_t first = std::strlen(parent_path) + 1;
    if (first < path.size()) {
        path[first] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[first])));
    }
    // The caller owns the copy and releases it with delete[]; null means out of memory.
    return copy_text(path.c_str());
}

// Label for the button: the same tail as in the path but with its case kept, so "opts.Fog" shows
// "Fog". The result points into name and lives only as long as it does.
const char* button_text(const char* name)
{
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr ? dot + 1 : name;
}

// The words merged into one list-quoted command text, for scripts that Tcl stores and runs later
// (menu entries, bindings).
std::string merge_words(std::initializer_list<const char*> words)
{
    // Room for eight words; the callers here pass two or three. A longer list needs a larger
    // array.
    const char* argv[8];
    int argc = 0;
    for (const char* word : words) {
        argv[argc++] = word;
    }
    // Tcl_Merge quotes where needed: the words set, mode and "two words" become: set mode {two
    // words}. Its result is Tcl's allocation, so it is copied and then given back with Tcl_Free.
    char* merged = Tcl_Merge(argc, argv);
    std::string result(merged);
    Tcl_Free(merged);
    return result;
}

// Parses a menu index result ("none" for an empty menu).
int parse_last_index(Tcl_Interp* interp)
{
    // The null interpreter keeps Tcl_GetInt from replacing the result with an error message. Text
    // that is no number yields -1, which makes a loop up to the last index run zero times.
    int last = -1;
    if (Tcl_GetInt(nullptr, Tcl_GetStringResult(interp), &last) != TCL_OK) {
        return -1;
    }
    return last;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tclvar_int_with_button

Tclvar_int_with_button::Tclvar_int_with_button(const char* name, const char* parent_path, int initial_value,
                                               Tclvar_int_callback callback, void* user_data)
    : Tclvar_int(name, initial_value, callback, user_data)
{
    // this-> is needed because the constructor's parameter hides the method of the same name.
    if (this->name() == nullptr) {
        // The base could not link; a button without a variable would have nothing to show.
        return;
    }
    if (!button_registry.add(this)) {
        std::fprintf(stderr, "Tclvar_int_with_button::Tclvar_int_with_button(): Can't link to %s\n", name);
        std::fprintf(stderr, "                          (Out of storage)\n");
        return;
    }
    // A null parent asks for a linked variable without a button: the path is not set and
    // buildWidget() refuses to run.
    if (parent_path != nullptr) {
        widget_path_ = button_path(parent_path, name);
        if (widget_path_ == nullptr) {
            std::fprintf(stderr, "Tclvar_int_with_button::Tclvar_int_with_button(): Out of memory\n");
            return;
        }
    }
    // Without an interpreter the registration above is enough, since Tclvar_init() builds the
    // widget later. The result is dropped because a constructor cannot return it; eval_words() has
    // already printed any failure.
    if (attached_interp != nullptr && widget_path_ != nullptr) {
        buildWidget(attached_interp);
    }
}

Tclvar_int_with_button::~Tclvar_int_with_button()
{
    // Tk's destroy ignores a window that does not exist, so this also works when building the
    // button failed or the window is already gone.
    if (attached_interp != nullptr && widget_path_ != nullptr) {
        eval_words(attached_interp, {"destroy", widget_path_});
    }
    delete[] widget_path_;
    widget_path_ = nullptr;
    if (!button_registry.remove(this)) {
        std::fprintf(stderr,
                     "Tclvar_int_with_button::~Tclvar_int_with_button(): Internal error -- not in "
                     "list\n");
    }
}

// Returns 0, or -1 when there is no path or name or when a Tcl command fails. It is run from the
// constructor if an interpreter is attached by then.
int Tclvar_int_with_button::buildWidget(Tcl_Interp* interp)
{
    if (widget_path_ == nullptr || name() == nullptr) {
        return -1;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%d", value());
    // The variable is written before the button exists so that the button comes up showing the
    // program's value, not a default of its own.
    Tcl_SetVar(interp, name(), text, TCL_GLOBAL_ONLY);
    // The -variable link works both ways: a click writes the variable in Tcl, and a write to the
    // variable redraws the button.
    if (eval_words(interp, {"checkbutton", widget_path_, "-text", button_text(name()), "-variable", name(), "-anchor",
                            "w"}) != 0) {
        return -1;
    }
    return eval_words(interp, {"pack", widget_path_, "-fill", "x"});
}

// ---------------------------------------------------------------------------------------------
// Tclvar_float_with_scale

Tclvar_float_with_scale::Tclvar_float_with_scale(const char* name, const char* parent_path, float minimum,
                                                 float maximum, float initial_value, Tclvar_float_callback callback,
                                                 void* user_data)
    : Tclvar_float(name, initial_value, callback, user_data), minimum_(minimum), maximum_(maximum)
{
    if (this->name() == nullptr) {
        return;
    }
    if (!scale_registry.add(this)) {
        std::fprintf(stderr, "Tclvar_float_with_scale::Tclvar_float_with_scale(): Can't link to %s\n", name);
        std::fprintf(stderr, "                          (Out of storage)\n");
        return;
    }
    if (parent_path != nullptr) {
        // Unlike the button, the slider uses the whole name unchanged: ".panel" and "gain" give
        // ".panel.gain" and the label ".panel.gainlabel". No dot precedes "label", so the label is
        // a sibling of the slider and not its child.
        const std::string path = std::string(parent_path) + "." + name;
        widget_path_ = copy_text(path.c_str());
        label_path_ = join_text(path.c_str(), "label");
        // Both paths are set or both are null; the destructor tests only widget_path_ before it
        // uses the two.
        if (widget_path_ == nullptr || label_path_ == nullptr) {
            std::fprintf(stderr, "Tclvar_float_with_scale::Tclvar_float_with_scale(): Out of memory\n");
            delete[] widget_path_;
            delete[] label_path_;
            widget_path_ = label_path_ = nullptr;
            return;
        }
    }
    if (attached_interp != nullptr && widget_path_ != nullptr) {
        buildWidget(attached_interp);
    }
}

Tclvar_float_with_scale::~Tclvar_float_with_scale()
{
    if (attached_interp != nullptr && widget_path_ != nullptr) {
        eval_words(attached_interp, {"destroy", widget_path_});
        // The label needs its own destroy: as a sibling it does not go away with the slider.
        eval_words(attached_interp, {"destroy", label_path_});
    }
    delete[] widget_path_;
    delete[] label_path_;
    widget_path_ = label_path_ = nullptr;
    if (!scale_registry.remove(this)) {
        std::fprintf(stderr,
                     "Tclvar_float_with_scale::~Tclvar_float_with_scale(): Internal error -- not "
                     "in list\n");
    }
}

int Tclvar_float_with_scale::buildWidget(Tcl_Interp* interp)
{
    if (widget_path_ == nullptr || name() == nullptr) {
        return -1;
    }
    char text[64];
    // The variable starts with the six-digit text, so 0.1234567 appears in Tcl as 0.123457.
    format_float(text, sizeof text, value());
    Tcl_SetVar(interp, name(), text, TCL_GLOBAL_ONLY);
    char low[64];
    char high[64];
    format_float(low, sizeof low, minimum_);
    format_float(high, sizeof high, maximum_);
    // 300, 0, 1: length in pixels, horizontal, show the value (see floatscale).
    if (eval_words(interp, {"floatscale", widget_path_, low, high, "300", "0", "1", name()}) != 0) {
        return -1;
    }
    // The new path is made before the old one is released, so label_path_ stays valid if memory
    // runs out.
    char* label = join_text(widget_path_, "label");
    if (label == nullptr) {
        std::fprintf(stderr, "Tclvar_float_with_scale::Tclvar_float_with_scale(): Out of memory\n");
        return -1;
    }
    delete[] label_path_;
    label_path_ = label;
    if (eval_words(interp, {"label", label_path_, "-text", name()}) != 0) {
        return -1;
    }
    // pack stacks from the top by default, so naming the label first puts it above the slider.
    return eval_words(interp, {"pack", label_path_, widget_path_});
}

// ---------------------------------------------------------------------------------------------
// Tclvar_selector

char* Tclvar_access::selectorTrace(ClientData client_data, Tcl_Interp* interp, const char*, const char*, int flags)
{
    // The interpreter is being torn down, so the variable is not read and the callback is not run.
    if (flags & TCL_INTERP_DESTROYED) {
        return nullptr;
    }
    // Tcl keeps this bare pointer from Tcl_TraceVar, so the trace must be removed before the
    // selector dies.
    Tclvar_selector* selector = static_cast<Tclvar_selector*>(client_data);
    const char* text = Tcl_GetVar(interp, selector->name_, TCL_GLOBAL_ONLY);
    if (text == nullptr) {
        // Nothing was read: keep the old value and report no change.
        std::fprintf(stderr, "Warning!  Can't read %s from Tcl\n", selector->name_);
        // Null tells Tcl that the trace succeeded; any other return would make the script's write
        // fail with that text as its error.
        return nullptr;
    }
    // Own copy: the callback may write the variable and so free Tcl's text.
    const std::string full(text);
    // Both copies are set before the callback runs, so it sees the new value() and the next poll
    // finds no difference. If the callback assigns another text, only value_ changes and the next
    // poll publishes it. The callback gets the full text, while the object keeps the cut one.
    copy_limited(selector->value_, full.c_str());
    copy_limited(selector->last_, full.c_str());
    if (selector->callback_ != nullptr) {
        selector->callback_(full.c_str(), selector->user_data_);
    }
    return nullptr;
}

int Tclvar_access::attachSelector(Tclvar_selector* selector)
{
    // An unlinked selector counts as success, so it does not stop the attaching of others.
    if (selector->name() == nullptr) {
        return 0;
    }
    // The trace goes in before the widget is built, so the initial write in buildWidget() already
    // runs the callback. Tcl_UntraceVar must later be given the same flags, procedure and
    // selector, or it finds nothing to remove.
    if (Tcl_TraceVar(attached_interp, selector->name(), trace_flags, Tclvar_access::selectorTrace, selector) !=
        TCL_OK) {
        std::fprintf(stderr, "Tcl_TraceVar(%s) failed: %s\n", selector->name(), Tcl_GetStringResult(attached_interp));
        return -1;
    }
    if (selector->widgetPath() != nullptr && selector->buildWidget(attached_interp) != 0) {
        return -1;
    }
    return 0;
}

void Tclvar_access::pollSelector(Tclvar_selector* selector)
{
    // Only the difference at poll time counts: assigning "a", then "b", then "a" again between two
    // polls writes nothing and runs no callback.
    if (selector->name() == nullptr || std::strcmp(selector->value(), selector->last()) == 0) {
        return;
    }
    // Marked as published before the write, so a write that fails is not repeated at every poll.
    copy_limited(selector->last_, selector->value_);
    // The trace run by this write copies the text back into value and last.
    Tcl_SetVar(attached_interp, selector->name_, selector->value_, TCL_GLOBAL_ONLY);
}

void Tclvar_access::detachSelector(Tclvar_selector* selector)
{
    if (selector->name() != nullptr) {
        Tcl_UntraceVar(attached_interp, selector->name(), trace_flags, Tclvar_access::selectorTrace, selector);
    }
    // The widgets are left to the interpreter's deletion. With the flag down, list changes no
    // longer touch the menu and the destructor sends no destroy; name and paths stay, so a later
    // attach can build again.
    selector->built_ = false;
}

Tclvar_selector::Tclvar_selector(const char* name, const char* parent_path, Tclvar_choice_list* list,
                                 const char* initial_value, Tclvar_selector_callback callback, void* user_data)
    : callback_(callback), user_data_(user_data)
{
    // Both fields start with the same cut text, so the first poll sees no change.
    copy_limited(value_, initial_value != nullptr ? initial_value : "");
    copy_limited(last_, value_);
    if (!selector_registry.add(this)) {
        std::fprintf(stderr, "Tclvar_selector::Tclvar_selector(): Can't link to %s\n", name != nullptr ? name : "");
        std::fprintf(stderr, "                          (Out of storage)\n");
        return;
    }
    // The widget is made while list_ is still unset, so buildWidget() adds no items and bindList()
    // then adds them once. With no interpreter yet, both only record their data for the later
    // build.
    initializeTcl(name, parent_path);
    if (list != nullptr) {
        bindList(list);
    }
}

Tclvar_selector::~Tclvar_selector()
{
    if (name_ != nullptr) {
        // The trace comes off first, while name_ is still valid, because Tcl holds this object as
        // its client data. With no interpreter attached, Tclvar_detach() has already removed it or
        // it was never installed.
        if (attached_interp != nullptr) {
            Tcl_UntraceVar(attached_interp, name_, trace_flags, Tclvar_access::selectorTrace, this);
        }
        delete[] name_;
        name_ = nullptr;
    }
    if (attached_interp != nullptr && widget_path_ != nullptr && built_) {
        // Destroying the menu button takes its child ".menu" along; the label is a sibling and is
        // destroyed separately.
        eval_words(attached_interp, {"destroy", widget_path_});
        eval_words(attached_interp, {"destroy", label_path_});
    }
    delete[] widget_path_;
    delete[] label_path_;
    widget_path_ = label_path_ = nullptr;
    // Takes this selector out of the list's array, so that later entry changes do not reach a dead
    // object.
    if (list_ != nullptr) {
        list_->removeSelector(this);
    }
    if (!selector_registry.remove(this)) {
        std::fprintf(stderr, "Tclvar_selector::~Tclvar_selector(): Internal error -- not in list\n");
    }
}

Tclvar_selector& Tclvar_selector::operator=(const char* new_value)
{
    // Null is stored as an empty text. Tcl is not touched here; pollSelector() publishes the
    // change.
    copy_limited(value_, new_value != nullptr ? new_value : "");
    return *this;
}

void Tclvar_selector::setCallback(Tclvar_selector_callback callback, void* user_data)
{
    callback_ = callback;
    user_data_ = user_data;
}

void Tclvar_selector::initializeTcl(const char* name, const char* parent_path)
{
    if (name == nullptr) {
        std::fprintf(stderr, "Tclvar_selector::initializeTcl:  NULL variable name!\n");
        return;
    }
    delete[] name_;
    delete[] widget_path_;
    delete[] label_path_;
    name_ = widget_path_ = label_path_ = nullptr;
    name_ = copy_text(name);
    bool out_of_memory = name_ == nullptr;
    if (!out_of_memory && parent_path != nullptr) {
        const std::string path = std::string(parent_path) + "." + name;
        widget_path_ = copy_text(path.c_str());
        label_path_ = join_text(path.c_str(), "label");
        out_of_memory = widget_path_ == nullptr || label_path_ == nullptr;
    }
    // All or nothing: after a failure name_ is null, which is how attachSelector(), pollSelector()
    // and detachSelector() recognise an unlinked selector.
    if (out_of_memory) {
        std::fprintf(stderr, "Tclvar_selector:  Out of memory\n");
        delete[] name_;
        delete[] widget_path_;
        delete[] label_path_;
        name_ = widget_path_ = label_path_ = nullptr;
        return;
    }
    // Before an interpreter exists only the texts are kept; attachSelector() later sets the trace
    // and builds the widget from them.
    if (attached_interp == nullptr) {
        return;
    }
    if (Tcl_TraceVar(attached_interp, name_, trace_flags, Tclvar_access::selectorTrace, this) != TCL_OK) {
        std::fprintf(stderr, "Tclvar_selector:  Tcl_TraceVar(%s) failed: %s\n", name_,
                     Tcl_GetStringResult(attached_interp));
        return;
    }
    if (widget_path_ != nullptr) {
        buildWidget(attached_interp);
    }
}

int Tclvar_selector::bindList(Tclvar_choice_list* list)
{
    // One list at a time. The pointer becomes null again when the list drops the selector, after
    // which another list can be bound.
    if (list_ != nullptr) {
        std::fprintf(stderr, "Tclvar_selector::bindList:  Calling twice.\n");
        return -1;
    }
    if (list == nullptr) {
        std::fprintf(stderr, "Tclvar_selector::bindList:  Calling with empty input.\n");
        return -1;
    }
    list_ = list;
    list->addSelector(this);
    // An unbuilt selector needs nothing more, as buildWidget() adds the entries itself once list_
    // is set.
    if (built_ && attached_interp != nullptr) {
        return addAllMenuEntries(attached_interp);
    }
    return 0;
}

int Tclvar_selector::buildWidget(Tcl_Interp* interp)
{
    if (widget_path_ == nullptr || name_ == nullptr) {
        return -1;
    }
    // A copy is passed because the write may run selectorTrace(), which rewrites value_ while Tcl
    // is still working on the text.
    const std::string text(value_);
    Tcl_SetVar(interp, name_, text.c_str(), TCL_GLOBAL_ONLY);
    // Tk requires the menu to be a child of its menu button. addMenuEntry() and removeMenuEntry()
    // form the same path, so the suffix must stay equal in all three.
    const std::string menu = std::string(widget_path_) + ".menu";
    // The menu may be named before it exists, since Tk looks it up only when the button is
    // pressed. -textvariable makes the button show the current choice.
    if (eval_words(interp, {"menubutton", widget_path_, "-textvariable", name_, "-bd", "2", "-relief", "raised",
                            "-menu", menu.c_str()}) != 0) {
        return -1;
    }
    // Bind scripts go through %-substitution: a '%' in the name must reach Tcl as itself.
    std::string script;
    for (char c : merge_words({"newvalue_dialogue", name_})) {
        script += c;
        // A variable named gain% is written as gain%% in the script, and Tk turns the pair back
        // into one '%' when the event fires.
        if (c == '%') {
            script += '%';
        }
    }
    // The command newvalue_dialogue is looked up at the click, not here, so it may be defined
    // after the widget is built.
    if (eval_words(interp, {"bind", widget_path_, "<Button-3>", script.c_str()}) != 0) {
        return -1;
    }
    if (eval_words(interp, {"menu", menu.c_str()}) != 0) {
        return -1;
    }
    if (list_ != nullptr && addAllMenuEntries(interp) != 0) {
        return -1;
    }
    char* label = join_text(widget_path_, "label");
    if (label == nullptr) {
        std::fprintf(stderr, "Tclvar_selector:  Out of memory\n");
        return -1;
    }
    delete[] label_path_;
    label_path_ = label;
    if (eval_words(interp, {"label", label_path_, "-text", name_}) != 0) {
        return -1;
    }
    if (eval_words(interp, {"pack", label_path_, widget_path_}) != 0) {
        return -1;
    }
    // Set last, so addEntry() and deleteEntry() touch only a finished menu. After a failure part
    // way the flag is not raised.
    built_ = true;
    return 0;
}

int Tclvar_selector::addMenuEntry(Tcl_Interp* interp, const char* entry)
{
    const std::string menu = std::string(widget_path_) + ".menu";
    // The item's script is a list, so choosing it sets the variable to the text, nothing more.
    const std::string command = merge_words({"set", name_, entry});
    // Choosing the item writes the variable, which runs selectorTrace() and so the callback.
    // -underline 0 makes the first letter the keyboard shortcut within the menu.
    return eval_words(
        interp, {menu.c_str(), "add", "command", "-label", entry, "-underline", "0", "-command", command.c_str()});
}

int Tclvar_selector::removeMenuEntry(Tcl_Interp* interp, const char* entry)
{
    // Menu indices given as text are patterns ("end", "3", "@2", "t*"), so the item is found by
    // comparing labels exactly and deleted by its number.
    const std::string menu = std::string(widget_path_) + ".menu";
    if (eval_words(interp, {menu.c_str(), "index", "end"}) != 0) {
        return -1;
    }
    // The index must be read now, because the next command overwrites the interpreter's result. A
    // menu with three items gives 2, an empty one -1.
    const int last = parse_last_index(interp);
    for (int i = 0; i <= last; ++i) {
        const std::string index = std::to_string(i);
        if (eval_words(interp, {menu.c_str(), "type", index.c_str()}) != 0) {
            return -1;
        }
        // A menu may start with a tear-off item, which has no label; asking for one would be an
        // error.
        if (std::strcmp(Tcl_GetStringResult(interp), "command") != 0) {
            continue;
        }
        if (eval_words(interp, {menu.c_str(), "entrycget", index.c_str(), "-label"}) != 0) {
            return -1;
        }
        if (std::strcmp(Tcl_GetStringResult(interp), entry) == 0) {
            // Leaving at once matters, since the deletion shifts the later indices down. One match
            // is enough because addEntry() refuses duplicates.
            return eval_words(interp, {menu.c_str(), "delete", index.c_str()});
        }
    }
    // A menu without such an item is already in the wanted state, so this is success.
    return 0;
}

int Tclvar_selector::addAllMenuEntries(Tcl_Interp* interp)
{
    // list_ must be set; both callers make sure of it. Items appear in the array order of the
    // list.
    for (int i = 0; i < list_->entryCount(); ++i) {
        if (addMenuEntry(interp, list_->entry(i)) != 0) {
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Tclvar_choice_list

Tclvar_choice_list::~Tclvar_choice_list()
{
    // Entries go first, while the selectors are still known, so that built menus lose their items
    // too. The text is copied because deleteEntry() moves the last entry into slot 0.
    while (num_entries_ > 0) {
        const std::string first(entries_[0]);
        deleteEntry(first.c_str());
    }
    // Each call shortens the array and clears the selector's list_, so selectors may outlive the
    // list.
    while (num_selectors_ > 0) {
        removeSelector(selectors_[0]);
    }
}

int Tclvar_choice_list::findEntry(const char* text) const
{
    // Entries are kept cut to the text limit, so the text is compared in the same form.
    char cut[Tclvar_text_limit + 2];
    // Two texts that differ only beyond the limit therefore count as the same entry.
    copy_limited(cut, text);
    for (int i = 0; i < num_entries_; ++i) {
        if (std::strcmp(entries_[i], cut) == 0) {
            return i;
        }
    }
    return -1;
}

int Tclvar_choice_list::addEntry(const char* text)
{
    if (text == nullptr) {
        text = "";
    }
    // Returns 1 when full, 2 for a duplicate, -1 when a menu could not be extended (the entry
    // stays stored) and 0 otherwise. Fullness is tested first, so a duplicate offered to a full
    // list gives 1.
    if (num_entries_ >= max_entries) {
        return 1;
    }
    if (findEntry(text) >= 0) {
        return 2;
    }
    char* slot = entries_[num_entries_++];
    copy_limited(slot, text);
    if (attached_interp == nullptr) {
        return 0;
    }
    for (int i = 0; i < num_selectors_; ++i) {
        Tclvar_selector* selector = selectors_[i];
        // The menus get the stored, cut text, so deleteEntry() can later find the item by an exact
        // comparison. Unbuilt selectors pick the entry up in buildWidget().
        if (selector->widgetPath() != nullptr && selector->built() &&
            selector->addMenuEntry(attached_interp, slot) != 0) {
            return -1;
        }
    }
    return 0;
}

int Tclvar_choice_list::deleteEntry(const char* text)
{
    if (text == nullptr) {
        text = "";
    }
    const int found = findEntry(text);
    if (found < 0) {
        return 1;
    }
    int result = 0;
    // The menus are handled before the array changes, because entries_[found] is the label being
    // searched for. A failure is remembered, but the remaining menus and the entry itself are
    // still processed.
    if (attached_interp != nullptr) {
        for (int i = 0; i < num_selectors_; ++i) {
            Tclvar_selector* selector = selectors_[i];
            if (selector->widgetPath() != nullptr && selector->built() &&
                selector->removeMenuEntry(attached_interp, entries_[found]) != 0) {
                result = -1;
            }
        }
    }
    --num_entries_;
    // The last entry fills the gap: deleting b from a, b, c, d leaves a, d, c. Existing menus keep
    // the order a, c, d, while one built later follows the array. The test avoids copying a slot
    // onto itself, which memcpy does not allow.
    if (found != num_entries_) {
        std::memcpy(entries_[found], entries_[num_entries_], sizeof entries_[found]);
    }
    entries_[num_entries_][0] = '\0';
    return result;
}

int Tclvar_choice_list::addSelector(Tclvar_selector* selector)
{
    // Returns 1 when full, 2 if already present, 0 when added. Only the list's side is recorded
    // here; bindList() sets the selector's own pointer.
    if (num_selectors_ >= max_selectors) {
        return 1;
    }
    for (int i = 0; i < num_selectors_; ++i) {
        if (selectors_[i] == selector) {
            return 2;
        }
    }
    selectors_[num_selectors_++] = selector;
    return 0;
}

int Tclvar_choice_list::removeSelector(Tclvar_selector* selector)
{
    if (selector == nullptr) {
        return 1;
    }
    for (int i = 0; i < num_selectors_; ++i) {
        if (selectors_[i] == selector) {
            // The last pointer fills the gap, so the order is not kept. If the selector is itself
            // the last, it is copied onto itself and then cleared.
            selectors_[i] = selectors_[--num_selectors_];
            selectors_[num_selectors_] = nullptr;
            // Cuts the link back, so the selector's destructor will not call into this list and
            // bindList() accepts a new one. Items already in its menu stay.
            selector->list_ = nullptr;
            return 0;
        }
    }
    return 1;
}
