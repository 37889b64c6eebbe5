// Program variables linked to global Tcl variables in both directions.
//
// A Tcl write of the variable (a widget, a script, the poll) updates the object at once and runs
// its change callback; a program-side assignment reaches Tcl, and so the callback, at the next
// Tclvar_mainloop(). Objects may be static and constructed before any interpreter exists: the
// registries are constant-initialised, and Tclvar_init() attaches everything constructed so far.
// Single-threaded: traces run inside calls into the interpreter.
#ifndef ORVISK_TCLVAR_H
#define ORVISK_TCLVAR_H

#include <tcl.h>

typedef void (*Tclvar_int_callback)(int new_value, void* user_data);
typedef void (*Tclvar_float_callback)(float new_value, void* user_data);

// Most objects a registry accepts (one registry per class).
constexpr int Tclvar_registry_limit = 999;

class Tclvar_int {
public:
    Tclvar_int(const char* name, int initial_value, Tclvar_int_callback callback = nullptr, void* user_data = nullptr);
    virtual ~Tclvar_int();
    Tclvar_int(const Tclvar_int&) = delete;
    Tclvar_int& operator=(const Tclvar_int&) = delete;

    operator int() const { return value_; }
    // Stores the value only; the next poll writes it to Tcl and thereby runs the callback.
    Tclvar_int& operator=(int new_value);

    int value() const { return value_; }
    int last() const { return last_; }
    // Null when the object could not be linked.
    const char* name() const { return name_; }
    void setCallback(Tclvar_int_callback callback, void* user_data);

private:
    friend struct Tclvar_access;
    char* name_ = nullptr;
    int value_ = 0;
    int last_ = 0;
    Tclvar_int_callback callback_ = nullptr;
    void* user_data_ = nullptr;
};

class Tclvar_float {
public:
    Tclvar_float(const char* name, float initial_value, Tclvar_float_callback callback = nullptr,
                 void* user_data = nullptr);
    virtual ~Tclvar_float();
    Tclvar_float(const Tclvar_float&) = delete;
    Tclvar_float& operator=(const Tclvar_float&) = delete;

    operator float() const { return value_; }
    // Stores the value only; the next poll publishes it with "%g", i.e. rounded to six digits.
    Tclvar_float& operator=(float new_value);

    float value() const { return value_; }
    float last() const { return last_; }
    const char* name() const { return name_; }
    void setCallback(Tclvar_float_callback callback, void* user_data);

private:
    friend struct Tclvar_access;
    char* name_ = nullptr;
    float value_ = 0.0f;
    float last_ = 0.0f;
    Tclvar_float_callback callback_ = nullptr;
    void* user_data_ = nullptr;
};

// Attaches every linked object constructed so far to the interpreter: writes the int and float
// values into Tcl, installs the write traces and builds the widgets. 0, or -1 at the first
// failure (the objects after it stay unattached).
int Tclvar_init(Tcl_Interp* interp);

// The poll: publishes program-side changes to Tcl. -1 when no interpreter is attached, else 0.
int Tclvar_mainloop();

// Removes every trace from the attached interpreter and forgets it, so that the interpreter can
// be deleted and another attached later (widgets are left to the interpreter's deletion).
void Tclvar_detach();

// The attached interpreter, null before Tclvar_init.
Tcl_Interp* Tclvar_interpreter();

#endif
