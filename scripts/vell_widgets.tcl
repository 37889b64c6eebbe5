# Widget library of the Orvisk control window.
#
#   floatscale path min max length vertical showvalue var
#       A slider for the global float variable var, kept within [min, max], with a field that
#       shows the value and accepts a typed one. length is the slider length in pixels, vertical
#       is 0 for a horizontal slider, showvalue is 1 to show the value field. Dragging writes
#       values rounded to a step of about one pixel, so the variable holds short numbers.
#   floatscale_range path min max ?step?
#       Gives a floatscale a new range (and a step; default about one pixel, as when built).
#   newvalue_dialogue var
#       A small dialogue for typing a new text into the global variable var (bound to a right
#       click on the program's menubuttons).
#
# Values from outside (typed text, variable contents) are only ever stored and shown; they are
# never evaluated as Tcl code.

package require Tk 8.6

namespace eval ::vell {
    # Per slider path: {min max var step digits}, the slider position and the shown text.
    variable spec
    variable position
    variable shown
    # Text being edited in the new-value dialogue.
    variable newvalue ""
}

# One look for the ttk widgets and for the classic widgets that the program creates (check
# buttons, labels, the template menubutton and its menu).
proc ::vell::apply_theme {} {
    if {"clam" in [ttk::style theme names]} {
        ttk::style theme use clam
    }
    set background [ttk::style lookup . -background]
    set active [ttk::style lookup TButton -background active]
    if {$active eq ""} {
        set active $background
    }
    . configure -background $background
    option add *background $background
    option add *highlightBackground $background
    option add *activeBackground $active
    option add *Checkbutton.selectColor white
    option add *Menu.tearOff 0
    option add *Menu.relief flat
    option add *Menubutton.anchor w
    option add *Menubutton.padX 6
    option add *Label.padX 2
}

# Bind scripts pass through %-substitution; a literal % must be doubled.
proc ::vell::bind_script {args} {
    return [string map {% %%} [list {*}$args]]
}

# Step of about one pixel of slider travel, rounded down to a power of ten.
proc ::vell::step_for {min max length} {
    set span [expr {abs(double($max) - double($min))}]
    if {$span <= 0.0 || $length <= 0} {
        return 1.0
    }
    return [expr {pow(10.0, floor(log10($span / $length)))}]
}

proc ::vell::clamp {value min max} {
    if {$value < $min} {
        return $min
    }
    if {$value > $max} {
        return $max
    }
    return $value
}

proc floatscale {path min max length vertical showvalue var} {
    set step [::vell::step_for $min $max $length]
    set digits [expr {max(0, -int(round(log10($step))))}]
    set ::vell::spec($path) [list $min $max $var $step $digits]
    set orient [expr {$vertical ? "vertical" : "horizontal"}]

    ttk::frame $path -padding {6 0 6 4}
    ttk::scale $path.scale -orient $orient -length $length -from $min -to $max \
        -variable ::vell::position($path) -command [list ::vell::slid $path]
    foreach {key direction} {Left -1 Down -1 Right 1 Up 1} {
        bind $path.scale <$key> "[::vell::bind_script ::vell::nudge $path $direction]; break"
    }
    if {$showvalue} {
        ttk::entry $path.value -width 8 -justify right -textvariable ::vell::shown($path)
        foreach event {<Return> <KP_Enter> <FocusOut>} {
            bind $path.value $event [::vell::bind_script ::vell::typed $path]
        }
        bind $path.value <Escape> [::vell::bind_script ::vell::show $path]
        pack $path.value -side right -padx {6 0}
    }
    pack $path.scale -side left -fill x -expand 1

    trace add variable ::$var write [list ::vell::written $path]
    bind $path <Destroy> [::vell::bind_script ::vell::forget $path]
    ::vell::show $path
    return $path
}

# Shows the variable's current value in the slider and the field.
proc ::vell::show {path} {
    variable spec
    variable position
    variable shown
    lassign $spec($path) min max var
    if {![info exists ::$var]} {
        set shown($path) ""
        return
    }
    set value [set ::$var]
    if {[string is double -strict $value]} {
        set position($path) [clamp $value $min $max]
        set shown($path) [format %g $value]
    } else {
        set shown($path) $value
    }
}

proc ::vell::written {path args} {
    if {[info exists ::vell::spec($path)]} {
        show $path
    }
}

# Stores a value in the variable unless it already holds that number.
proc ::vell::store {path value} {
    variable spec
    lassign $spec($path) min max var step digits
    set value [clamp $value $min $max]
    set text [format %.*f $digits $value]
    if {[string first . $text] >= 0} {
        set text [string trimright [string trimright $text 0] .]
    }
    if {[info exists ::$var] && [string is double -strict [set ::$var]]
            && [set ::$var] == $text} {
        return
    }
    set ::$var $text
}

# Called by the slider with its new position.
proc ::vell::slid {path position} {
    variable spec
    lassign $spec($path) min max var step
    store $path [expr {round(double($position) / $step) * $step}]
}

# Arrow keys move by ten steps.
proc ::vell::nudge {path direction} {
    variable spec
    variable position
    lassign $spec($path) min max var step
    set here [expr {[info exists position($path)] ? $position($path) : $min}]
    set target [expr {(round($here / $step) + 10 * $direction) * $step}]
    if {$min > $max} {
        set target [expr {(round($here / $step) - 10 * $direction) * $step}]
    }
    store $path $target
}

# Accepts a typed number (kept within the slider's range); anything else is refused.
proc ::vell::typed {path} {
    variable shown
    set text [string trim $shown($path)]
    if {[string is double -strict $text]} {
        store $path $text
    } else {
        bell
    }
    show $path
}

proc floatscale_range {path min max {step {}}} {
    lassign $::vell::spec($path) - - var
    if {$step eq ""} {
        set step [::vell::step_for $min $max [winfo reqwidth $path.scale]]
    }
    set digits [expr {max(0, -int(round(log10($step))))}]
    set ::vell::spec($path) [list $min $max $var $step $digits]
    $path.scale configure -from $min -to $max
    ::vell::show $path
}

proc ::vell::forget {path} {
    variable spec
    if {![info exists spec($path)]} {
        return
    }
    set var [lindex $spec($path) 2]
    trace remove variable ::$var write [list ::vell::written $path]
    unset -nocomplain spec($path) ::vell::position($path) ::vell::shown($path)
}

proc newvalue_dialogue {var} {
    set w .vell_newvalue
    destroy $w
    toplevel $w
    wm title $w "Set $var"
    wm transient $w .
    wm resizable $w 1 0
    set ::vell::newvalue [expr {[info exists ::$var] ? [set ::$var] : ""}]
    ttk::frame $w.f -padding 10
    ttk::label $w.f.prompt -text "New value of $var:"
    ttk::entry $w.f.entry -width 40 -textvariable ::vell::newvalue
    ttk::frame $w.f.buttons
    ttk::button $w.f.buttons.ok -text OK -default active \
        -command [list ::vell::newvalue_done $w $var 1]
    ttk::button $w.f.buttons.cancel -text Cancel \
        -command [list ::vell::newvalue_done $w $var 0]
    pack $w.f.buttons.cancel $w.f.buttons.ok -side right -padx {6 0}
    pack $w.f.prompt -anchor w
    pack $w.f.entry -fill x -pady 6
    pack $w.f.buttons -fill x
    pack $w.f -fill both -expand 1
    bind $w <Return> [::vell::bind_script $w.f.buttons.ok invoke]
    bind $w <KP_Enter> [::vell::bind_script $w.f.buttons.ok invoke]
    bind $w <Escape> [::vell::bind_script $w.f.buttons.cancel invoke]
    wm protocol $w WM_DELETE_WINDOW [list $w.f.buttons.cancel invoke]
    $w.f.entry selection range 0 end
    $w.f.entry icursor end
    focus $w.f.entry
    return $w
}

proc ::vell::newvalue_done {w var accept} {
    if {$accept} {
        set ::$var $::vell::newvalue
    }
    destroy $w
}

::vell::apply_theme
