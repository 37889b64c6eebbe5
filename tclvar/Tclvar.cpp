// Linked int and float variables, the registries, attaching (Tclvar_init) and the poll.
#include "Tclvar.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "Tclvar_internal.h"

namespace tclvar_detail {

// Keeps C++ int and float objects and global Tcl variables of the same name in step, in both
// directions. A script's write reaches the object through a Tcl trace, which parses the text,
// stores it and runs the callback; an assignment in C++ only changes the object until
// Tclvar_mainloop finds it different from last_ and writes it out. Constructors enter objects in
// fixed-limit registries, so they may exist before there is an interpreter. Tclvar_init then
// attaches what is registered, and Tclvar_detach removes the traces. The functions share one
// interpreter pointer, so one interpreter is served at a time.
Registry<Tclvar_int> int_registry;
Registry<Tclvar_float> float_registry;
Registry<Tclvar_int_with_button> button_registry;
Registry<Tclvar_float_with_scale> scale_registry;
Registry<Tclvar_selector> selector_registry;
// Null until Tclvar_init and again after Tclvar_detach; constructors and destructors test it to
// decide whether there is a trace to set or remove.
Tcl_Interp* attached_interp;

// The caller owns the copy and frees it with delete[]; null when memory runs out.
char* copy_text(const char* text) { return join_text(text, ""); }

char* join_text(const char* first, const char* second)
{
    const std::size_t first_length = std::strlen(first);
    const std::size_t second_length = std::strlen(second);
    char* copy = new (std::nothrow) char[first_length + second_length + 1];
    if (copy != nullptr) {
        std::memcpy(copy, first, first_length);
        // The extra byte carries over the terminator of second, which ends the joined text even
        // when second is empty.
        std::memcpy(copy + first_length, second, second_length + 1);
    }
    return copy;
}

// Copies at most Tclvar_text_limit bytes and then a terminator, so destination needs room for one
// byte more than the limit.
void copy_limited(char* destination, const char* source)
{
    std::size_t length = 0;
    while (length < static_cast<std::size_t>(Tclvar_text_limit) && source[length] != '\0') {
        ++length;
    }
    // True only when the text was cut. If the limit falls inside the two bytes C3 A9,
    // source[length] is A9, a continuation byte, so length steps back to C3 and the whole
    // character is dropped.
    if (source[length] != '\0') {
        // Back off to the first byte of a character so the kept text stays valid UTF-8.
        while (length > 0 && (static_cast<unsigned char>(source[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

// Runs one command whose arguments are exactly the given words: spaces, brackets or dollar signs
// in a word are not interpreted as script syntax. Returns 0, or -1 after a message on stderr.
int eval_words(Tcl_Interp* interp, std::initializer_list<const char*> words)
{
    std::vector<Tcl_Obj*> objects;
    objects.reserve(words.size());
    for (const char* word : words) {
        objects.push_back(Tcl_NewStringObj(word, -1));
    }
    Tcl_Obj* command = Tcl_NewListObj(static_cast<int>(objects.size()), objects.data());
    // A new object has no references; holding one keeps the command alive through the evaluation
    // and for the error message, until the matching decrement frees it and its words.
    Tcl_IncrRefCount(command);
    // A pure list is evaluated word for word, without being parsed again.
    const int status = Tcl_EvalObjEx(interp, command, TCL_EVAL_GLOBAL);
    if (status != TCL_OK) {
        std::fprintf(stderr, "Tcl_Eval(%s) failed: %s\n", Tcl_GetString(command), Tcl_GetStringResult(interp));
    }
    Tcl_DecrRefCount(command);
    return status == TCL_OK ? 0 : -1;
}

// Six significant digits, so 0.1234567 reaches Tcl as 0.123457.
void format_float(char* buffer, std::size_t size, float value)
{
    std::snprintf(buffer, size, "%g", static_cast<double>(value));
}

}  // namespace tclvar_detail

using namespace tclvar_detail;

// Returning null tells Tcl that the trace succeeded, so a script's write of unusable text is
// reported on stderr but does not fail in the script. The callback runs in that case too, with the
// value that stood before.
char* Tclvar_access::intTrace(ClientData client_data, Tcl_Interp* interp, const char*, const char*, int flags)
{
    if (flags & TCL_INTERP_DESTROYED) {
        return nullptr;
    }
    Tclvar_int* object = static_cast<Tclvar_int*>(client_data);
    const char* text = Tcl_GetVar(interp, object->name_, TCL_GLOBAL_ONLY);
    if (text == nullptr) {
        std::fprintf(stderr, "Warning!  Can't read %s from Tcl\n", object->name_);
    } else {
        int parsed = 0;
        // The null interpreter keeps a parse failure from replacing the result of the script that
        // is running.
        if (Tcl_GetInt(nullptr, text, &parsed) != TCL_OK) {
            std::fprintf(stderr, "Warning!  %s not int from Tcl\n", object->name_);
            // Not a number: the previous value stands.
            parsed = object->value_;
        }
        object->value_ = parsed;
        // Matching last_ to the new value keeps the next poll from writing the same number back to
        // Tcl.
        object->last_ = parsed;
    }
    // Kept as the last use of object, since a callback may destroy linked objects.
    if (object->callback_ != nullptr) {
        object->callback_(object->value_, object->user_data_);
    }
    return nullptr;
}

// Same course as intTrace, with the text read as a double and then narrowed to float.
char* Tclvar_access::floatTrace(ClientData client_data, Tcl_Interp* interp, const char*, const char*, int flags)
{
    if (flags & TCL_INTERP_DESTROYED) {
        return nullptr;
    }
    Tclvar_float* object = static_cast<Tclvar_float*>(client_data);
    const char* text = Tcl_GetVar(interp, object->name_, TCL_GLOBAL_ONLY);
    if (text == nullptr) {
        std::fprintf(stderr, "Warning!  Can't read %s from Tcl\n", object->name_);
    } else {
        double parsed = 0.0;
        // Starts from the present value, which therefore stands when the text is not a number. A
        // text such as 1e39 parses as a double but exceeds the float range and becomes infinity.
        float narrowed = object->value_;
        if (Tcl_GetDouble(nullptr, text, &parsed) != TCL_OK) {
            std::fprintf(stderr, "Warning!  %s not double from Tcl\n", object->name_);
        } else if (parsed > std::numeric_limits<float>::max()) {
            // Beyond float range: infinity, as the hardware conversion gives, without the
            // undefined out-of-range cast.
            narrowed = std::numeric_limits<float>::infinity();
        } else if (parsed < -std::numeric_limits<float>::max()) {
            narrowed = -std::numeric_limits<float>::infinity();
        } else {
            narrowed = static_cast<float>(parsed);
        }
        object->value_ = narrowed;
        object->last_ = narrowed;
    }
    if (object->callback_ != nullptr) {
        object->callback_(object->value_, object->user_data_);
    }
    return nullptr;
}

// The C++ value wins on attaching: it overwrites whatever the script had in the variable.
int Tclvar_access::attachInt(Tclvar_int* object)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d", object->value_);
    // Written before the trace is set, so that this first write does not come back through
    // intTrace and run the callback.
    Tcl_SetVar(attached_interp, object->name_, text, TCL_GLOBAL_ONLY);
    if (Tcl_TraceVar(attached_interp, object->name_, trace_flags, intTrace, object) != TCL_OK) {
        std::fprintf(stderr, "Tcl_TraceVar(%s) failed: %s\n", object->name_, Tcl_GetStringResult(attached_interp));
        return -1;
    }
    return 0;
}

int Tclvar_access::attachFloat(Tclvar_float* object)
{
    char text[64];
    format_float(text, sizeof text, object->value_);
    Tcl_SetVar(attached_interp, object->name_, text, TCL_GLOBAL_ONLY);
    if (Tcl_TraceVar(attached_interp, object->name_, trace_flags, floatTrace, object) != TCL_OK) {
        std::fprintf(stderr, "Tcl_TraceVar(%s) failed: %s\n", object->name_, Tcl_GetStringResult(attached_interp));
        return -1;
    }
    return 0;
}

// Writes the value to Tcl if it was assigned since the last exchange. Several assignments between
// two polls give one write, of the latest value.
void Tclvar_access::pollInt(Tclvar_int* object)
{
    if (object->value_ == object->last_) {
        return;
    }
    // Must precede Tcl_SetVar: the write can run the trace and the callback, which may assign
    // value_ again. Updating last_ afterwards would hide that new assignment from the next poll.
    object->last_ = object->value_;
    char text[32];
    std::snprintf(text, sizeof text, "%d", object->value_);
    Tcl_SetVar(attached_interp, object->name_, text, TCL_GLOBAL_ONLY);
}

void Tclvar_access::pollFloat(Tclvar_float* object)
{
    if (object->value_ == object->last_) {
        return;
    }
    object->last_ = object->value_;
    char text[64];
    format_float(text, sizeof text, object->value_);
    Tcl_SetVar(attached_interp, object->name_, text, TCL_GLOBAL_ONLY);
}

// When the registry is full or memory runs out, name_ stays null and the object works as a plain
// variable without a link to Tcl.
Tclvar_int::Tclvar_int(const char* name, int initial_value, Tclvar_int_callback callback, void* user_data)
    : value_(initial_value), last_(initial_value), callback_(callback), user_data_(user_data)
{
    if (int_registry.count >= Tclvar_registry_limit) {
        std::fprintf(stderr, "Tclvar_int::Tclvar_int(): Can't link to %s\n", name);
        std::fprintf(stderr, "                          (Out of storage)\n");
        return;
    }
    name_ = copy_text(name);
    if (name_ == nullptr) {
        std::fprintf(stderr, "Tclvar_int::Tclvar_int(): Out of memory\n");
        return;
    }
    int_registry.add(this);
    // With an interpreter already attached only the trace is set here. As last_ equals value_,
    // polling does not write the variable until the value changes.
    if (attached_interp != nullptr &&
        Tcl_TraceVar(attached_interp, name_, trace_flags, Tclvar_access::intTrace, this) != TCL_OK) {
        std::fprintf(stderr, "Tclvar_int::Tclvar_int(): Tcl_TraceVar(%s) failed: %s\n", name_,
                     Tcl_GetStringResult(attached_interp));
    }
}

Tclvar_int::~Tclvar_int()
{
    if (name_ == nullptr) {
        // Never linked: it cannot be in the registry.
        std::fprintf(stderr, "Tclvar_int::~Tclvar_int(): Internal error -- not in list\n");
        return;
    }
    if (attached_interp != nullptr) {
        // Tcl finds the trace by name, flags, function and object pointer, so these must match the
        // values it was set with, and name_ must still be allocated. A trace left behind would be
        // called with a destroyed object.
        Tcl_UntraceVar(attached_interp, name_, trace_flags, Tclvar_access::intTrace, this);
    }
    delete[] name_;
    name_ = nullptr;
    if (!int_registry.remove(this)) {
        std::fprintf(stderr, "Tclvar_int::~Tclvar_int(): Internal error -- not in list\n");
    }
}

// Neither writes to Tcl nor runs the callback; both wait for the next Tclvar_mainloop.
Tclvar_int& Tclvar_int::operator=(int new_value)
{
    value_ = new_value;
    return *this;
}

// Takes effect from the next traced write and does not call the new callback for the current
// value. Null turns callbacks off.
void Tclvar_int::setCallback(Tclvar_int_callback callback, void* user_data)
{
    callback_ = callback;
    user_data_ = user_data;
}

Tclvar_float::Tclvar_float(const char* name, float initial_value, Tclvar_float_callback callback, void* user_data)
    : value_(initial_value), last_(initial_value), callback_(callback), user_data_(user_data)
{
    if (float_registry.count >= Tclvar_registry_limit) {
        std::fprintf(stderr, "Tclvar_float::Tclvar_float(): Can't link to %s\n", name);
        std::fprintf(stderr, "                          (Out of storage)\n");
        return;
    }
    name_ = copy_text(name);
    if (name_ == nullptr) {
        std::fprintf(stderr, "Tclvar_float::Tclvar_float(): Out of memory\n");
        return;
    }
    float_registry.add(this);
    if (attached_interp != nullptr &&
        Tcl_TraceVar(attached_interp, name_, trace_flags, Tclvar_access::floatTrace, this) != TCL_OK) {
        std::fprintf(stderr, "Tclvar_float::Tclvar_float(): Tcl_TraceVar(%s) failed: %s\n", name_,
                     Tcl_GetStringResult(attached_interp));
    }
}

// Follows the order of ~Tclvar_int: remove the trace while the name exists, free the name, then
// leave the registry.
Tclvar_float::~Tclvar_float()
{
    if (name_ == nullptr) {
        std::fprintf(stderr, "Tclvar_float::~Tclvar_float(): Internal error -- not in list\n");
        return;
    }
    if (attached_interp != nullptr) {
        Tcl_UntraceVar(attached_interp, name_, trace_flags, Tclvar_access::floatTrace, this);
    }
    delete[] name_;
    name_ = nullptr;
    if (!float_registry.remove(this)) {
        std::fprintf(stderr, "Tclvar_float::~Tclvar_float(): Internal error -- not in list\n");
    }
}

Tclvar_float& Tclvar_float::operator=(float new_value)
{
    value_ = new_value;
    return *this;
}

void Tclvar_float::setCallback(Tclvar_float_callback callback, void* user_data)
{
    callback_ = callback;
    user_data_ = user_data;
}

// Returns 0, or -1 at the first object that fails; the interpreter then stays attached, as do the
// objects handled before it.
int Tclvar_init(Tcl_Interp* interp)
{
    if (interp == nullptr) {
        return -1;
    }
    // Set before the loops because attachInt and attachFloat take the interpreter from here.
    attached_interp = interp;
    for (int i = 0; i < int_registry.count; ++i) {
        if (Tclvar_access::attachInt(int_registry.items[i]) != 0) {
            return -1;
        }
    }
    for (int i = 0; i < float_registry.count; ++i) {
        if (Tclvar_access::attachFloat(float_registry.items[i]) != 0) {
            return -1;
        }
    }
    // Widgets come after the int and float passes, so those variables already hold their values
    // when a widget is built. A button or scale without a widget path is skipped.
    for (int i = 0; i < button_registry.count; ++i) {
        Tclvar_int_with_button* button = button_registry.items[i];
        if (button->widgetPath() != nullptr && button->buildWidget(interp) != 0) {
            return -1;
        }
    }
    for (int i = 0; i < scale_registry.count; ++i) {
        Tclvar_float_with_scale* scale = scale_registry.items[i];
        if (scale->widgetPath() != nullptr && scale->buildWidget(interp) != 0) {
            return -1;
        }
    }
    for (int i = 0; i < selector_registry.count; ++i) {
        if (Tclvar_access::attachSelector(selector_registry.items[i]) != 0) {
            return -1;
        }
    }
    return 0;
}

// Makes a single pass and returns, so the program has to call it repeatedly. A float assigned by
// an int's callback is still written in the same pass; an int assigned by a float's callback waits
// for the next call.
int Tclvar_mainloop()
{
    if (attached_interp == nullptr) {
        return -1;
    }
    // Indices, not iterators: a callback run by a write may construct or destroy linked objects.
    for (int i = 0; i < int_registry.count; ++i) {
        Tclvar_access::pollInt(int_registry.items[i]);
    }
    for (int i = 0; i < float_registry.count; ++i) {
        Tclvar_access::pollFloat(float_registry.items[i]);
    }
    for (int i = 0; i < selector_registry.count; ++i) {
        Tclvar_access::pollSelector(selector_registry.items[i]);
    }
    return 0;
}

// Leaves the Tcl variables and the registries as they are, so a later Tclvar_init can attach the
// same objects again. Call it before deleting the interpreter, because polls and destructors pass
// the stored pointer to Tcl.
void Tclvar_detach()
{
    if (attached_interp == nullptr) {
        return;
    }
    for (int i = 0; i < int_registry.count; ++i) {
        Tclvar_int* object = int_registry.items[i];
        Tcl_UntraceVar(attached_interp, object->name(), trace_flags, Tclvar_access::intTrace, object);
    }
    for (int i = 0; i < float_registry.count; ++i) {
        Tclvar_float* object = float_registry.items[i];
        Tcl_UntraceVar(attached_interp, object->name(), trace_flags, Tclvar_access::floatTrace, object);
    }
    for (int i = 0; i < selector_registry.count; ++i) {
        Tclvar_access::detachSelector(selector_registry.items[i]);
    }
    // Cleared last, since the calls above need it; from here on destructors skip the removal of
    // traces.
    attached_interp = nullptr;
}

Tcl_Interp* Tclvar_interpreter() { return attached_interp; }
