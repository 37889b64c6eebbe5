# The Orvisk control window: file dialogs, the normalised volume range, the progress of a
# matching run and Quit. The program adds its own widgets below these (check buttons, sliders,
# the template menu) and runs the procedures
#     ask_user_for_data_filename, ask_user_for_save_template_filename,
#     track_progress, done_tracking_progress
# It talks to the program only through the linked global variables data_filename,
# template_filename, save_template_filename, savefilename, save, save_cancel, quit,
# min_norm_volume, max_norm_volume, min_area_nm2, max_area_nm2, min_volume_nm3, max_volume_nm3,
# max_rms_nm, split_prominence, scale_min, scale_max, scale_step, threshold_nm, comp_id,
# comp_count, temp_id and temp_count.
#
# Dialogs go through ::orvisk::choose_open_file, ::orvisk::choose_save_file and
# ::orvisk::show_message so that they can be replaced (tests do).
#
# Once the program has built its widgets it runs ::orvisk::controls_attached, which words them
# and adds the read-outs; after each data file it runs ::orvisk::data_loaded with the path. The
# program keeps these variables of this namespace up to date:
#     status           file, lattice, sample spacing, objects found and kept
#     cursor           position and height under the mouse in an image window
#     flat_range       lowest and highest levelled height (the colour bar)

package require Tk 8.6

namespace eval ::orvisk {
    # Directory the next file dialog starts in.
    variable directory [pwd]
    # Texts shown in the normalised volume fields.
    variable volume_shown
    array set volume_shown {min_norm_volume {} max_norm_volume {} min_area_nm2 {} max_area_nm2 {}
        min_volume_nm3 {} max_volume_nm3 {} max_rms_nm {} split_prominence {}
        scale_min {} scale_max {} scale_step {}}
    # Progress texts.
    variable progress_text
    array set progress_text {objects {} templates {}}
    variable busy 0
    # Data files opened in this session, newest first.
    variable recent {}
    # Read-outs written by the program.
    variable status {}
    variable cursor {}
    variable flat_range {}
    # Tooltip texts per widget.
    variable tooltips
    array set tooltips {}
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
# script runs: one {label {pattern ...}} pair per family of formats. The dialogs
# offer "All supported files" first, then one entry per family, then "All files".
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
    return [list [list "All supported files" $all] {*}$types [list "All files" *]]
}

# New templates are written as KVLA grids.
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

proc ::orvisk::open_recent {path} {
    variable busy
    if {$busy} {
        return
    }
    remember_directory $path
    set ::data_filename $path
}

# Run by the program after each data file it loaded.
proc ::orvisk::data_loaded {path} {
    variable recent
    set recent [lrange [linsert [lsearch -all -inline -not -exact $recent $path] 0 $path] 0 7]
    wm title . "Orvisk \u2014 [file tail $path]"
    if {![winfo exists .menubar.file.recent]} {
        return
    }
    .menubar.file.recent delete 0 end
    foreach file $recent {
        .menubar.file.recent add command -label $file -command [list ::orvisk::open_recent $file]
    }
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
    foreach entry {0 1 2 3} {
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
    menu .menubar.file.recent
    .menubar.file add cascade -label "Recent files" -underline 0 -menu .menubar.file.recent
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
    tooltip .volume "Objects whose volume, scaled so that the smallest object is 0 and the\
        largest 1, lies outside this range are dropped (dark red in Flattened). Each change\
        re-runs the segmentation."

    ttk::labelframe .limits -text "Size limits and match limit (0 = none)" -padding {6 2 6 6}
    foreach {var text row column} {min_area_nm2 "Area from (nm\u00b2)" 0 0
            max_area_nm2 "to" 0 2 min_volume_nm3 "Volume from (nm\u00b3)" 1 0
            max_volume_nm3 "to" 1 2 max_rms_nm "Match RMS up to (nm)" 2 0
            split_prominence "Split peaks by (nm)" 2 2 scale_min "Template sizes from" 3 0
            scale_max "to" 3 2 scale_step "in steps of" 4 0} {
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

# ---- Tooltips -----------------------------------------------------------------------------------

proc ::orvisk::tooltip {widget text} {
    variable tooltips
    set tooltips($widget) [regsub -all {\s+} $text " "]
    bind $widget <Enter> [list after 500 [list ::orvisk::show_tooltip $widget]]
    bind $widget <Leave> [list ::orvisk::hide_tooltip]
    bind $widget <ButtonPress> [list ::orvisk::hide_tooltip]
}

proc ::orvisk::show_tooltip {widget} {
    variable tooltips
    if {![winfo exists $widget]
            || [winfo containing {*}[winfo pointerxy .]] ni [list $widget {*}[winfo children $widget]]} {
        return
    }
    hide_tooltip
    toplevel .tooltip -background black -borderwidth 1
    wm overrideredirect .tooltip 1
    label .tooltip.text -text $tooltips($widget) -justify left -wraplength 360 \
        -background "#ffffe0" -padx 4 -pady 2
    pack .tooltip.text
    wm geometry .tooltip +[expr {[winfo pointerx .] + 12}]+[expr {[winfo pointery .] + 16}]
}

proc ::orvisk::hide_tooltip {} {
    foreach id [after info] {
        if {[string match "::orvisk::show_tooltip *" [lindex [after info $id] 0]]} {
            after cancel $id
        }
    }
    destroy .tooltip
}

# ---- The program's widgets and the read-outs --------------------------------------------------

# Words, units and tooltips of the widgets the program builds for its settings.
proc ::orvisk::controls_attached {} {
    set words [subst -nocommands -novariables {
        substrate_fit {Scan-line correction}
            {Removes the offset of every scan line before levelling (de-line filter). Off:
            levels the raw data. Cheap: the corrected image is made once per file.}
        median_filter {Median filter 3\u00d73}
            {Replaces each height by the median of its 3\u00d73 neighbourhood before
            thresholding, which removes single-pixel noise; volumes are still summed from the
            unfiltered heights. Costs one more pass over the image per change.}
        show_labels {Number the objects (Best Fit)}
            {Writes each kept object's number, the report's Object_ID, next to it in the Best Fit
            window. Costs nothing in the analysis.}
        show_scale_bar {Scale bar (data and Flattened)}
            {Draws a scale bar in nm in the lower-left corner of the data and Flattened windows
            (images of at least 100 \u00d7 50 samples).}
        height_threshold {Height threshold (fraction of range)}
            {Heights above this fraction of the levelled height range count as objects; the
            same threshold in nm is shown beside the value. Each change re-runs the
            segmentation.}
        dilation {Dilation (pixels)}
            {Grows every object by this many pixels; objects that then touch are removed.
            Each pixel costs one more pass over the image.}
        angle_step {Angle step (\u00b0)}
            {Rotation step of the template fit. Halving it doubles the time of a matching
            run.}
        frame {Movie frame}
            {The frame of a movie (.asd) shown and analysed. In the image windows the left and
            right arrow keys, or ',' and '.', step one frame; Home and End go to the first and
            last. Each change reads the frame and re-runs the analysis.}
        pixel_step {Offset step (data pixels)}
            {Offset step of the template fit. Halving it makes a matching run up to four times
            slower.}
        template_preview {Template preview}
            {The template shown in the preview window. A right click lets you type a name.}
        connectivity {Connectivity (4 sides, 8 with corners)}
            {4: samples of an object touch by a side. 8: a touch at a corner joins them too, so
            a diagonal line is one object. Each change re-runs the segmentation.}
        threshold_direction {Objects (above or pits below)}
            {above: objects stand above the threshold. below: pits and holes below it are the
            objects, their depths counted as positive heights.}
        split {Split touching objects}
            {watershed: an object with two peaks that each stand out by the split prominence
            (nm, in the limits above) over the valley between them becomes two objects.}
        score {Fits ranked by}
            {sum: the summed squared height difference, which favours small templates.
            normalised: a score from 0 (perfect) to 1 that does not grow with the template's
            size; recommended, with the template sizes above (e.g. 0.85 to 1.15 in steps of 0.05).}
        no_match {No match}
            {auto: an object that no template explains (normalised score above 0.175) gets
            no Match in the object table and counts for no class.}
    }]
    foreach {name text tip} $words {
        if {[winfo exists .${name}label]} {
            # A slider or the template menu: a label above the widget.
            .${name}label configure -text $text
            tooltip .${name}label $tip
            tooltip .$name $tip
        } elseif {[winfo exists .$name]} {
            .$name configure -text $text
            tooltip .$name $tip
        }
    }
    trace add variable ::threshold_mode write ::orvisk::word_height_threshold
    word_height_threshold
    if {[winfo exists .height_threshold.value]} {
        # The program writes the height it thresholds at (in nm, whatever the threshold
        # mode) into threshold_nm after every analysis run.
        ttk::label .height_threshold.nm -width 12 -anchor e -textvariable ::threshold_nm
        pack .height_threshold.nm -side right -before .height_threshold.scale
    }

    ttk::frame .readouts -padding {6 4 6 6}
    canvas .readouts.colours -height 14 -width 300 -highlightthickness 0
    ttk::label .readouts.low -width 10 -anchor w
    ttk::label .readouts.high -width 10 -anchor e
    ttk::label .readouts.legend -text "objects grey; dark blue below threshold; blue at the\
        border or removed; dark red outside the volume range" -wraplength 420 -justify left
    ttk::label .readouts.status -textvariable ::orvisk::status -anchor w
    ttk::label .readouts.cursor -textvariable ::orvisk::cursor -anchor w
    grid .readouts.low .readouts.colours .readouts.high -sticky ew
    grid .readouts.legend - - -sticky w
    grid .readouts.status - - -sticky w -pady {4 0}
    grid .readouts.cursor - - -sticky w
    grid columnconfigure .readouts 1 -weight 1
    pack .readouts -fill x -side bottom
    tooltip .readouts.colours "Heights of the Flattened window from black (lowest) to white\
        (highest) in nm."
    bind .readouts.colours <Configure> ::orvisk::draw_colour_bar
    trace add variable ::orvisk::flat_range write ::orvisk::draw_colour_bar
    draw_colour_bar
}

# Run by the program after each data file: the frame slider spans a movie's frames, one frame
# a step, and stands still for an image.
proc ::orvisk::movie_frames {count} {
    if {![winfo exists .frame.scale]} return
    if {$count >= 1} {
        floatscale_range .frame 1 $count 1
        .framelabel configure -text "Movie frame (1 to $count)"
    } else {
        floatscale_range .frame 1 1 1
        .framelabel configure -text "Movie frame (not a movie)"
    }
    set state [expr {$count > 1 ? "!disabled" : "disabled"}]
    .frame.scale state $state
    .frame.value state $state
}

# The height threshold's label names the unit its value is read in, which the threshold
# mode decides.
proc ::orvisk::word_height_threshold {args} {
    if {![winfo exists .height_thresholdlabel]} return
    set units {
        fraction {fraction of range}
        nm {nm above the levelled zero}
        sigma {standard deviations above the mean}
        otsu {not read: Otsu's split}
    }
    set mode [expr {[info exists ::threshold_mode] ? $::threshold_mode : "fraction"}]
    if {![dict exists $units $mode]} {set mode fraction}
    .height_thresholdlabel configure -text "Height threshold ([dict get $units $mode])"
}

proc ::orvisk::draw_colour_bar {args} {
    variable flat_range
    set c .readouts.colours
    if {![winfo exists $c]} {
        return
    }
    $c delete all
    set width [expr {max([winfo width $c], [winfo reqwidth $c])}]
    set steps 64
    for {set i 0} {$i < $steps} {incr i} {
        set grey [expr {int(255.0 * $i / ($steps - 1))}]
        set colour [format "#%02x%02x%02x" $grey $grey $grey]
        $c create rectangle [expr {$width * $i / $steps}] 0 [expr {$width * ($i + 1) / $steps}] 14 \
            -fill $colour -outline $colour
    }
    if {[llength $flat_range] == 2} {
        lassign $flat_range low high
        .readouts.low configure -text "[format %.3g $low] nm"
        .readouts.high configure -text "[format %.3g $high] nm"
    }
}

::orvisk::build
