// Linked variables that carry a Tk widget in the control window: a check button for an int, a
// labelled slider for a float, and a menubutton offering the texts of a Tclvar_choice_list.
//
// A widget exists only when a parent path is given ("" means the main window "."). Widgets are
// built by Tclvar_init(), or at construction when an interpreter is already attached. Every Tcl
// command is built from list-quoted words, so names and menu texts from outside (file names,
// typed values) stay plain text and never run as Tcl code.
#ifndef ORVISK_TCLVAR_WIDGETS_H
#define ORVISK_TCLVAR_WIDGETS_H

#include "Tclvar.h"

typedef void (*Tclvar_selector_callback)(const char* new_value, void* user_data);

class Tclvar_choice_list;

// A check button at parent + "." + the name's last '.'-separated part with its first letter in
// lower case, labelled with that part as written.
class Tclvar_int_with_button : public Tclvar_int {
public:
    Tclvar_int_with_button(const char* name, const char* parent_path, int initial_value,
                           Tclvar_int_callback callback = nullptr, void* user_data = nullptr);
    ~Tclvar_int_with_button() override;

    using Tclvar_int::operator=;

    // Null when the object has no widget.
    const char* widgetPath() const { return widget_path_; }
    int buildWidget(Tcl_Interp* interp);

private:
    char* widget_path_ = nullptr;
};

// A slider built by the widget script's floatscale procedure at parent + "." + name, with a label
// at that path + "label" naming the variable; the label is packed first.
class Tclvar_float_with_scale : public Tclvar_float {
public:
    Tclvar_float_with_scale(const char* name, const char* parent_path, float minimum, float maximum,
                            float initial_value, Tclvar_float_callback callback = nullptr, void* user_data = nullptr);
    ~Tclvar_float_with_scale() override;

    using Tclvar_float::operator=;

    const char* widgetPath() const { return widget_path_; }
    const char* labelPath() const { return label_path_; }
    float minimum() const { return minimum_; }
    float maximum() const { return maximum_; }
    int buildWidget(Tcl_Interp* interp);

private:
    char* widget_path_ = nullptr;
    char* label_path_ = nullptr;
    float minimum_ = 0.0f;
    float maximum_ = 0.0f;
};

// Longest text a selector or a choice-list entry keeps (bytes; a UTF-8 character is never cut).
constexpr int Tclvar_text_limit = 127;

// A text variable, shown as a menubutton whose menu lists the entries of a bound choice list.
// The value keeps at most Tclvar_text_limit bytes; the callback receives the full text written.
class Tclvar_selector {
public:
    Tclvar_selector(const char* name, const char* parent_path, Tclvar_choice_list* list, const char* initial_value,
                    Tclvar_selector_callback callback = nullptr, void* user_data = nullptr);
    ~Tclvar_selector();
    Tclvar_selector(const Tclvar_selector&) = delete;
    Tclvar_selector& operator=(const Tclvar_selector&) = delete;

    // Stores the text only (a null text is ""); the next poll writes it to Tcl.
    Tclvar_selector& operator=(const char* new_value);
    operator const char*() const { return value_; }

    const char* value() const { return value_; }
    const char* last() const { return last_; }
    const char* name() const { return name_; }
    const char* widgetPath() const { return widget_path_; }
    const char* labelPath() const { return label_path_; }
    Tclvar_choice_list* list() const { return list_; }
    bool built() const { return built_; }
    void setCallback(Tclvar_selector_callback callback, void* user_data);

    void initializeTcl(const char* name, const char* parent_path);
    // Binds the selector to a list (once) and offers its entries in the menu. 0 or -1.
    int bindList(Tclvar_choice_list* list);
    int buildWidget(Tcl_Interp* interp);

private:
    friend class Tclvar_choice_list;
    friend struct Tclvar_access;
    int addMenuEntry(Tcl_Interp* interp, const char* entry);
    int removeMenuEntry(Tcl_Interp* interp, const char* entry);
    int addAllMenuEntries(Tcl_Interp* interp);

    char value_[Tclvar_text_limit + 2] = "";
    char last_[Tclvar_text_limit + 2] = "";
    char* name_ = nullptr;
    char* widget_path_ = nullptr;
    char* label_path_ = nullptr;
    Tclvar_selector_callback callback_ = nullptr;
    void* user_data_ = nullptr;
    Tclvar_choice_list* list_ = nullptr;
    bool built_ = false;
};

// The texts that bound selectors offer in their menus (for example the loaded template names).
class Tclvar_choice_list {
public:
    static constexpr int max_selectors = 100;
    static constexpr int max_entries = 500;

    Tclvar_choice_list() = default;
    ~Tclvar_choice_list();
    Tclvar_choice_list(const Tclvar_choice_list&) = delete;
    Tclvar_choice_list& operator=(const Tclvar_choice_list&) = delete;

    // 0 added, 1 list full, 2 already present, -1 a menu command failed.
    int addEntry(const char* text);
    // 0 deleted, 1 not present, -1 a menu command failed (the entry is deleted all the same).
    // The last entry moves into the freed place.
    int deleteEntry(const char* text);
    // 0 bound, 1 full, 2 already bound.
    int addSelector(Tclvar_selector* selector);
    // 0, or 1 when null or not bound.
    int removeSelector(Tclvar_selector* selector);

    int entryCount() const { return num_entries_; }
    const char* entry(int i) const { return entries_[i]; }
    int selectorCount() const { return num_selectors_; }

private:
    int findEntry(const char* text) const;

    Tclvar_selector* selectors_[max_selectors] = {};
    int num_selectors_ = 0;
    char entries_[max_entries][Tclvar_text_limit + 2] = {};
    int num_entries_ = 0;
};

#endif
