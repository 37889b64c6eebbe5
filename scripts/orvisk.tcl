# The Orvisk control window: file dialogs, the normalised volume range, the progress of a
# matching run and Quit. The program adds its own widgets below these (check buttons, sliders,
# the template menu) and runs the procedures
#     ask_user_for_data_filename, ask_user_for_save_template_filename,
#     track_progress, done_tracking_progress
# It talks to the program only through the linked global variables data_filename,
# template_filename, save_template_filename, savefilename, save, save_cancel, quit,
# min_norm_volume, max_norm_volume, min_area_nm2, max_area_nm2, min_volume_nm3, max_volume_nm3,
# max_rms_nm, threshold_nm, comp_id, comp_count, temp_id and temp_count.
#
# Dialogs go through ::orvisk::choose_open_file, ::orvisk::choose_save_file and
# ::orvisk::show_message so that they can be replaced (tests do).

package require Tk 8.6

namespace eval ::orvisk {
    # Directory the next file dialog starts in.
    variable directory [pwd]
    # Texts shown in the normalised volume fields.
    variable volume_shown
    array set volume_shown {min_norm_volume {} max_norm_volume {} min_area_nm2 {} max_area_nm2 {}
        min_volume_nm3 {} max_volume_nm3 {} max_rms_nm {}}
    # Progress texts.
    variable progress_text
    array set progress_text {objects {} templates {}}
    variable busy 0
    # Families of height files for the file dialogs, set by the program from
    # its format table before this script runs.
    variable height_formats
}

# Lower- and upper-case glob patterns for a list of extensions (the X11 dialog is case-sensitive).
proc ::orvisk::patterns {extensions} {
    set result {}
    foreach extension $extensions {
        foreach variant [list $extension [string toupper $extension]] {
            if {$variant ni $result} {
                lappend result $variant
            }
        }
    }
    return $result
}

# The program sets ::orvisk::height_formats from its format table before this
# script runs: one {label {pattern ...}} pair per family of formats.
proc ::orvisk::height_file_types {} {
    variable height_formats
    set all {}
    set types {}
    foreach family $height_formats {
        lassign $family name extensions
        set patterns [patterns $extensions]
        lappend all {*}$patterns
        lappend types [list $name $patterns]
    }
    return [list [list "All height files" $all] {*}$types [list "All files" *]]
}

proc ::orvisk::template_file_types {} {
    return [list [list "KVLA template grids" [patterns {.kvla}]] [list "All files" *]]
}

proc ::orvisk::report_file_types {} {
    return [list [list "CSV reports" [patterns {.csv}]] [list "All files" *]]
}

# The dialogs. Each returns "" (or an empty list) when the user cancels.
proc ::orvisk::choose_open_file {title types multiple} {
    variable directory
    return [tk_getOpenFile -parent . -title $title -filetypes $types -multiple $multiple \
        -initialdir $directory]
}

proc ::orvisk::choose_save_file {title types extension initial} {
    variable directory
    return [tk_getSaveFile -parent . -title $title -filetypes $types \
        -defaultextension $extension -initialfile $initial -initialdir $directory]
}

proc ::orvisk::show_message {icon title text} {
    tk_messageBox -parent . -type ok -icon $icon -title $title -message $text
}

# template-1.kvla, template-2.kvla, ...: the first name not yet taken in the dialog's directory,
# so that cutting several objects in a row does not offer to overwrite the previous one.
proc ::orvisk::unused_template_name {} {
    variable directory
    for {set n 1} {[file exists [file join $directory template-$n.kvla]]} {incr n} {}
    return template-$n.kvla
}

proc ::orvisk::remember_directory {path} {
    variable directory
    set directory [file dirname $path]
}

# ---- Contract procedures ------------------------------------------------------------------------

# Offers the open dialog. Cancelling leaves the window up: File > Open data... tries again and
# Quit ends the program.
proc ask_user_for_data_filename {} {
    ::orvisk::open_data
}

# Asks for the path of a new template; sets save_template_filename, or quit to 1 on cancel.
proc ask_user_for_save_template_filename {} {
    set path [::orvisk::choose_save_file "Save template" [::orvisk::template_file_types] \
        .kvla [::orvisk::unused_template_name]]
    if {$path eq ""} {
        set ::quit 1
        return
    }
    # The program keeps at most 127 bytes of this path: a longer one would be cut and the
    # template written somewhere else.
    if {[string length [encoding convertto utf-8 $path]] > 127} {
        ::orvisk::show_message error "Path too long" \
            "The template path must be at most 127 bytes long:\n$path"
        set ::quit 1
        return
    }
    ::orvisk::remember_directory $path
    set ::save_template_filename $path
}

proc track_progress {} {
    ::orvisk::set_busy 1
    ::orvisk::update_progress
    pack .progress -fill x -padx 6 -pady {4 6} -side bottom
}

proc done_tracking_progress {} {
    pack forget .progress
    ::orvisk::set_busy 0
}

# ---- Actions ------------------------------------------------------------------------------------

proc ::orvisk::open_data {} {
    set path [choose_open_file "Open data" [height_file_types] 0]
    if {$path eq ""} {
        return
    }
    remember_directory $path
    set ::data_filename $path
}

proc ::orvisk::load_templates {} {
    set paths [choose_open_file "Load templates" [height_file_types] 1]
    foreach path $paths {
        remember_directory $path
        set ::template_filename $path
    }
}

proc ::orvisk::save_report {} {
    variable busy
    if {$busy} {
        return
    }
    set path [choose_save_file "Save report" [report_file_types] .csv report.csv]
    if {$path eq ""} {
        return
    }
    remember_directory $path
    set ::save_cancel 0
    set ::save 1
    # The program runs the matching while this write is being made.
    set ::savefilename $path
}

proc ::orvisk::cancel_run {} {
    set ::save_cancel 1
}

proc ::orvisk::quit {} {
    set ::quit 1
}

# File actions stay disabled while a run is writing its report.
proc ::orvisk::set_busy {flag} {
    variable busy
    set busy $flag
    set state [expr {$flag ? "disabled" : "normal"}]
    foreach button {.actions.open .actions.templates .actions.save} {
        $button state [expr {$flag ? "disabled" : "!disabled"}]
    }
    foreach entry {0 1 2} {
        .menubar.file entryconfigure $entry -state $state
    }
}

# ---- Normalised volume range --------------------------------------------------------------------

proc ::orvisk::show_volume {var args} {
    variable volume_shown
    if {[info exists ::$var]} {
        set value [set ::$var]
        if {[string is double -strict $value]} {
            set value [format %g $value]
        }
        set volume_shown($var) $value
    }
}

proc ::orvisk::commit_volume {var} {
    variable volume_shown
    set text [string trim $volume_shown($var)]
    if {[string is double -strict $text]} {
        if {![info exists ::$var] || ![string is double -strict [set ::$var]]
                || [set ::$var] != $text} {
            set ::$var $text
        }
    } else {
        bell
    }
    show_volume $var
}

# ---- Threshold height ---------------------------------------------------------------------------

# The program writes the height it thresholds at into threshold_nm after every analysis run; it is
# shown beside the height threshold's slider once the program has built that slider.
proc ::orvisk::show_threshold_height {args} {
    if {[winfo exists .height_threshold] && ![winfo exists .height_threshold.nm]} {
        ttk::label .height_threshold.nm -textvariable ::threshold_nm -width 12 -anchor e
        pack .height_threshold.nm -side right
    }
}
trace add variable ::threshold_nm write ::orvisk::show_threshold_height

# ---- Progress -----------------------------------------------------------------------------------

proc ::orvisk::counter {var} {
    if {[info exists ::$var] && [string is integer -strict [set ::$var]]} {
        return [set ::$var]
    }
    return 0
}

proc ::orvisk::update_progress {args} {
    variable progress_text
    if {![winfo exists .progress]} {
        return
    }
    foreach {row id count} {objects comp_id comp_count templates temp_id temp_count} {
        set done [counter $id]
        set total [counter $count]
        set maximum [expr {max($total, 1)}]
        .progress.$row configure -maximum $maximum -value [expr {min($done, $maximum)}]
        set progress_text($row) "$done of $total"
    }
}

# ---- The window ---------------------------------------------------------------------------------

proc ::orvisk::build {} {
    wm title . Orvisk
    wm protocol . WM_DELETE_WINDOW ::orvisk::quit

    menu .menubar
    menu .menubar.file
    .menubar add cascade -label File -underline 0 -menu .menubar.file
    .menubar.file add command -label "Open data\u2026" -underline 0 -accelerator Ctrl+O \
        -command ::orvisk::open_data
    .menubar.file add command -label "Load templates\u2026" -underline 0 -accelerator Ctrl+T \
        -command ::orvisk::load_templates
    .menubar.file add command -label "Save report\u2026" -underline 0 -accelerator Ctrl+S \
        -command ::orvisk::save_report
    .menubar.file add separator
    .menubar.file add command -label Quit -underline 0 -accelerator Ctrl+Q \
        -command ::orvisk::quit
    . configure -menu .menubar
    bind . <Control-o> {.menubar.file invoke 0}
    bind . <Control-t> {.menubar.file invoke 1}
    bind . <Control-s> {.menubar.file invoke 2}
    bind . <Control-q> ::orvisk::quit

    ttk::frame .actions -padding {6 6 6 2}
    ttk::button .actions.open -text "Open data\u2026" -command ::orvisk::open_data
    ttk::button .actions.templates -text "Load templates\u2026" -command ::orvisk::load_templates
    ttk::button .actions.save -text "Save report\u2026" -command ::orvisk::save_report
    ttk::button .actions.quit -text Quit -command ::orvisk::quit
    grid .actions.open .actions.templates .actions.save .actions.quit -padx 2 -sticky ew
    grid columnconfigure .actions {0 1 2 3} -weight 1 -uniform actions
    pack .actions -fill x

    ttk::labelframe .volume -text "Normalised volume range (0 = smallest object, 1 = largest)" \
        -padding {6 2 6 6}
    foreach {var text} {min_norm_volume Minimum max_norm_volume Maximum} {
        set field .volume.[string range $var 0 2]
        ttk::label ${field}_label -text $text
        ttk::spinbox $field -from 0 -to 1 -increment 0.05 -width 8 -justify right \
            -textvariable ::orvisk::volume_shown($var) \
            -command [list ::orvisk::commit_volume $var]
        foreach event {<Return> <KP_Enter> <FocusOut>} {
            bind $field $event [string map {% %%} [list ::orvisk::commit_volume $var]]
        }
        trace add variable ::$var write [list ::orvisk::show_volume $var]
        ::orvisk::show_volume $var
    }
    grid .volume.min_label .volume.min .volume.max_label .volume.max -padx 4 -sticky w
    grid columnconfigure .volume {1 3} -weight 1
    pack .volume -fill x -padx 6 -pady 4

    ttk::labelframe .limits -text "Size limits and match limit (0 = none)" -padding {6 2 6 6}
    foreach {var text row column} {min_area_nm2 "Area from (nm\u00b2)" 0 0
            max_area_nm2 "to" 0 2 min_volume_nm3 "Volume from (nm\u00b3)" 1 0
            max_volume_nm3 "to" 1 2 max_rms_nm "Match RMS up to (nm)" 2 0} {
        set field .limits.$var
        ttk::label ${field}_label -text $text
        ttk::entry $field -width 9 -justify right -textvariable ::orvisk::volume_shown($var)
        foreach event {<Return> <KP_Enter> <FocusOut>} {
            bind $field $event [string map {% %%} [list ::orvisk::commit_volume $var]]
        }
        trace add variable ::$var write [list ::orvisk::show_volume $var]
        ::orvisk::show_volume $var
        grid ${field}_label -row $row -column $column -padx 4 -sticky w
        grid $field -row $row -column [expr {$column + 1}] -padx 4 -sticky w
    }
    pack .limits -fill x -padx 6 -pady 4

    # Shown only during a matching run (track_progress), at the bottom of the window.
    ttk::labelframe .progress -text "Matching" -padding {6 2 6 6}
    foreach {row text} {objects Object templates Template} {
        ttk::label .progress.${row}_label -text $text
        ttk::progressbar .progress.$row -mode determinate -length 220
        ttk::label .progress.${row}_count -width 12 -anchor e \
            -textvariable ::orvisk::progress_text($row)
        grid .progress.${row}_label .progress.$row .progress.${row}_count -padx 4 -pady 1 -sticky ew
    }
    ttk::button .progress.cancel -text Cancel -command ::orvisk::cancel_run
    grid .progress.cancel -row 0 -column 3 -rowspan 2 -padx {8 0}
    grid columnconfigure .progress 1 -weight 1
    foreach var {comp_id comp_count temp_id temp_count} {
        trace add variable ::$var write ::orvisk::update_progress
    }
}

::orvisk::build
