// Small helpers for tests that drive a real Tcl interpreter.
#ifndef ORVISK_TESTS_TCL_SUPPORT_H
#define ORVISK_TESTS_TCL_SUPPORT_H

#include <gtest/gtest.h>
#include <tcl.h>

#include <string>
#include <vector>

// Change callbacks that record every value they receive, as text.
struct Recorder {
    std::vector<std::string> calls;
};

inline void record_int(int value, void* user_data)
{
    static_cast<Recorder*>(user_data)->calls.push_back(std::to_string(value));
}

inline void record_text(const char* value, void* user_data)
{
    static_cast<Recorder*>(user_data)->calls.push_back(value);
}

// Evaluates a script at global level; a failure fails the test with Tcl's message.
inline std::string tcl_eval(Tcl_Interp* interp, const std::string& script)
{
    const int status = Tcl_EvalEx(interp, script.c_str(), -1, TCL_EVAL_GLOBAL);
    const std::string result = Tcl_GetStringResult(interp);
    EXPECT_EQ(status, TCL_OK) << script << "\n  -> " << result;
    return result;
}

// The global variable's text, or "<unset>".
inline std::string tcl_get(Tcl_Interp* interp, const char* name)
{
    const char* value = Tcl_GetVar(interp, name, TCL_GLOBAL_ONLY);
    return value != nullptr ? value : "<unset>";
}

inline void tcl_set(Tcl_Interp* interp, const char* name, const std::string& value)
{
    Tcl_SetVar(interp, name, value.c_str(), TCL_GLOBAL_ONLY);
}

// Runs a piece of code and returns what it printed to standard error.
template <class F>
std::string captured_stderr(F&& action)
{
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

#endif
