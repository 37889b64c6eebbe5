// Module state shared by Tclvar.cpp and Tclvar_widgets.cpp (not for use outside tclvar/).
#ifndef ORVISK_TCLVAR_INTERNAL_H
#define ORVISK_TCLVAR_INTERNAL_H

#include <initializer_list>

#include "Tclvar.h"
#include "Tclvar_widgets.h"

namespace tclvar_detail {

// Non-owning pointers in registration order (until a removal moves the last entry into the gap).
// A plain aggregate without constructors: objects of static storage are zero-initialised before
// any constructor of any translation unit runs, so static linked variables elsewhere can
// register from their own constructors whatever the initialisation order of the files.
template <class T>
struct Registry {
    T* items[Tclvar_registry_limit + 1];
    int count;

    bool add(T* object)
    {
        if (count >= Tclvar_registry_limit) {
            return false;
        }
        items[count++] = object;
        return true;
    }
    bool remove(T* object)
    {
        for (int i = 0; i < count; ++i) {
            if (items[i] == object) {
                items[i] = items[--count];
                items[count] = nullptr;
                return true;
            }
        }
        return false;
    }
};

extern Registry<Tclvar_int> int_registry;
extern Registry<Tclvar_float> float_registry;
extern Registry<Tclvar_int_with_button> button_registry;
extern Registry<Tclvar_float_with_scale> scale_registry;
extern Registry<Tclvar_selector> selector_registry;
extern Tcl_Interp* attached_interp;

constexpr int trace_flags = TCL_GLOBAL_ONLY | TCL_TRACE_WRITES;

// Heap copy of a text, or null when out of memory; release with delete[].
char* copy_text(const char* text);
// Heap copy of the concatenation of two texts.
char* join_text(const char* first, const char* second);
// Copies at most Tclvar_text_limit bytes into a buffer of Tclvar_text_limit + 2 bytes, cutting
// before a UTF-8 continuation byte so that no character is split.
void copy_limited(char* destination, const char* source);

// Evaluates a command made of the given words at global level. Each word is list-quoted, so it
// arrives as exactly one argument whatever characters it holds. On failure prints
// "Tcl_Eval(%s) failed: %s\n" (the command text, the interpreter result) and returns -1.
int eval_words(Tcl_Interp* interp, std::initializer_list<const char*> words);

// "%g" of a float widened to double, as both the poll and the slider widgets write floats.
void format_float(char* buffer, std::size_t size, float value);

}  // namespace tclvar_detail

// Reaches the private fields of the linked classes from the trace procedures, Tclvar_init, the
// poll and Tclvar_detach.
struct Tclvar_access {
    static char* intTrace(ClientData client_data, Tcl_Interp* interp, const char*, const char*, int flags);
    static char* floatTrace(ClientData client_data, Tcl_Interp* interp, const char*, const char*, int flags);
    static char* selectorTrace(ClientData client_data, Tcl_Interp* interp, const char*, const char*, int flags);
    static int attachInt(Tclvar_int* object);
    static int attachFloat(Tclvar_float* object);
    static int attachSelector(Tclvar_selector* selector);
    static void pollInt(Tclvar_int* object);
    static void pollFloat(Tclvar_float* object);
    static void pollSelector(Tclvar_selector* selector);
    static void detachSelector(Tclvar_selector* selector);
};

#endif
